#include "Mqtt.h"

#include "Helpers.h"
#include "Utils.h"

#include <string_view>
#include <vector>

// GCC 12 reports uninitialised members inside <regex> when building with sanitizers; the
// warning is a known false positive of the library's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace
{

const std::string kRequestMarker = "/request/";
const std::string kResponseMarker = "/response/";

// Where a call topic (the base already stripped) splits into command and id: the last
// "/request/" or "/response/" with at least one character before it and one after it.
// A line break anywhere makes the topic plain, as '.' of an ECMAScript pattern would.
struct RpcSplit
{
    size_t marker = std::string::npos;
    size_t id = std::string::npos;

    bool found() const { return marker != std::string::npos; }
};

RpcSplit splitRpc(const std::string& topic)
{
    RpcSplit split;
    if (topic.size() < 2 || topic.find_first_of("\r\n") != std::string::npos)
        return split;
    for (size_t pos = topic.size() - 1; pos >= 1; --pos)
    {
        if (topic[pos] != '/')
            continue;
        for (const std::string* marker : {&kRequestMarker, &kResponseMarker})
        {
            if (topic.compare(pos, marker->size(), *marker) == 0 && pos + marker->size() < topic.size())
            {
                split.marker = pos;
                split.id = pos + marker->size();
                return split;
            }
        }
    }
    return split;
}

// The levels of a topic or filter, empty ones included.
std::vector<std::string_view> levelsOf(const std::string& text)
{
    std::vector<std::string_view> levels;
    size_t from = 0;
    for (size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', from))
    {
        levels.emplace_back(text.data() + from, slash - from);
        from = slash + 1;
    }
    levels.emplace_back(text.data() + from, text.size() - from);
    return levels;
}

} // namespace

namespace MQTT
{

Message::Message() = default;

Message::Message(std::string topic, const std::string& payload, int qos, bool retained,
                 const std::string& base)
    : m_topic(std::move(topic)), m_qos(qos), m_retained(retained), m_base(base)
{
    if (payload.size() > MaxPayloadBytes)
        m_arrivedBytes = payload.size();
    else
        setPayload(payload);
}

void Message::setPayload(const std::string& payload)
{
    m_payload = payload;
    m_arrivedBytes = payload.size();
    m_json = Helpers::parseJson(payload);
    if (m_json.is_discarded())
        m_json = nlohmann::json();
}

void Message::setPayload(const nlohmann::json& json)
{
    m_json = json;
    m_payload = json.dump();
    m_arrivedBytes = m_payload.size();
}

bool Message::hasBaseTopic() const
{
    return !m_base.empty() && m_topic.compare(0, m_base.size(), m_base) == 0;
}

std::string Message::regexExtract(const std::string& text, const std::string& pattern, int group)
{
    std::smatch match;
    if (!std::regex_match(text, match, std::regex(pattern, std::regex::ECMAScript)))
        return std::string();
    if (group < 0 || static_cast<size_t>(group) >= match.size() || !match[group].matched)
        return std::string();
    return match[group].str();
}

bool Message::matchesFilter(const std::string& filter, const std::string& topic)
{
    // Wildcards at the first level do not take the broker's own topics ("$SYS/...").
    if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#'))
        return false;
    const std::vector<std::string_view> wanted = levelsOf(filter);
    const std::vector<std::string_view> given = levelsOf(topic);
    for (size_t i = 0; i < wanted.size(); ++i)
    {
        // "#" takes the rest, none included: "a/#" takes "a" too.
        if (wanted[i] == "#")
            return true;
        if (i >= given.size() || (wanted[i] != "+" && wanted[i] != given[i]))
            return false;
    }
    return wanted.size() == given.size();
}

std::string Message::strippedTopic() const
{
    if (!hasBaseTopic())
        return m_topic;
    if (m_topic.size() == m_base.size())
        return std::string();
    // The base ends at a level: "a/b" is not the base of "a/bc/info/get".
    if (m_topic[m_base.size()] != '/')
        return m_topic;
    return m_topic.substr(m_base.size() + 1);
}

std::string Message::rpcId() const
{
    const std::string topic = strippedTopic();
    const RpcSplit split = splitRpc(topic);
    return split.found() ? topic.substr(split.id) : std::string();
}

bool Message::isRpcRequest() const
{
    return isRpc() && m_topic.find(kRequestMarker) != std::string::npos;
}

bool Message::isRpcResponse() const
{
    return isRpc() && m_topic.find(kResponseMarker) != std::string::npos;
}

std::string Message::command() const
{
    std::string topic = strippedTopic();
    const RpcSplit split = splitRpc(topic);
    if (split.found())
        topic.resize(split.marker);
    return topic;
}

std::string Message::rpcRespTopic(const Message& message)
{
    const std::string id = message.rpcId();
    if (id.empty())
        return Utils::combinePath(message.base(), message.command());
    return replyTopic(message.base(), message.command(), id);
}

std::string Message::replyTopic(const std::string& base, const std::string& command, const std::string& id)
{
    const std::string reply = command + "/response/" + id;
    return base.empty() ? reply : base + "/" + reply;
}

Message Message::makeError(const Message& message, const std::string& text)
{
    Message error;
    error.setBase(message.base());
    if (message.isRpc())
    {
        error.setTopic(rpcRespTopic(message));
        error.setPayload(nlohmann::json{{"completed", false}, {"error", text}});
    }
    else
    {
        error.setTopic("error");
        error.setPayload(text);
    }
    return error;
}

} // namespace MQTT
