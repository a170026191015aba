/*
 * Checks how MQTT::Message splits a topic into a command and an RPC id, builds reply and error
 * messages, parses payloads as JSON, caps payload size and matches topic filters. Each message is
 * built from a topic, payload, QoS, retained flag and base. The base is cut off first, and the
 * rest is split at the last request or response marker that has text after it. The parser is
 * checked against two regular expressions, on a fixed table, on 3000 seeded random topics and on
 * topics of the largest MQTT length.
 */
#include "Mqtt.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace
{

const std::string kBase = "norva/veltamc";

// The topic grammar written as the regular expressions it follows, used as the oracle of
// the hand-written parser.
const std::string kIdPattern = ".+/(request|response)/(.+)";
// Group 1 is everything before the same marker the id pattern picks. It is read only when an id
// was found.
const std::string kCommandPattern = "(.+)/(request|response)/.+";

// A topic equal to the base becomes "". An empty base, or a topic that does not start with the
// base followed by '/', is returned unchanged. With base "norva/veltamc",
// "norva/veltamcX/info/get" differs at its 14th character and stays whole.
std::string strip(const std::string& topic, const std::string& base)
{
    if (topic == base)
        return std::string();
    // compare clamps the length to what the topic holds, so a topic shorter than the base plus '/'
    // just compares unequal.
    if (base.empty() || topic.compare(0, base.size() + 1, base + "/") != 0)
        return topic;
    return topic.substr(base.size() + 1);
}

// The message's id must equal group 2 of the id pattern on the stripped topic. Its command must be
// the whole stripped topic when there is no id, and group 1 of the command pattern otherwise. An
// empty id means plain; this holds because the id group is .+ and never matches empty.
void expectSameAsPatterns(const std::string& topic, const std::string& base)
{
    const MQTT::Message message(topic, "", 0, false, base);
    const std::string stripped = strip(topic, base);
    const std::string id = MQTT::Message::regexExtract(stripped, kIdPattern, 2);
    EXPECT_EQ(message.rpcId(), id);
    EXPECT_EQ(message.command(),
              id.empty() ? stripped : MQTT::Message::regexExtract(stripped, kCommandPattern, 1));
}

} // namespace

TEST(MqttMessageTest, ParsesTopics)
{
    struct Case
    {
        const char* topic;
        const char* base;
        const char* command;
        const char* id;
        bool request;
        bool response;
        const char* replyTopic;
    };
    // For a request or a response, the reply topic keeps the command and the id and uses the
    // marker "response". It has the base and a '/' in front when the base is not empty.
    // "other/base/send/request/3" under "norva/veltamc" gives
    // "norva/veltamc/other/base/send/response/3", and "send/request/5" with no base gives
    // "send/response/5". A topic that holds both markers is expected to be both a request and a
    // response.
    const Case cases[] = {
        {"norva/veltamc/send/request/42", "norva/veltamc", "send", "42", true, false,
         "norva/veltamc/send/response/42"},
        {"norva/veltamc/files/list/get/request/a7", "norva/veltamc", "files/list/get", "a7", true, false,
         "norva/veltamc/files/list/get/response/a7"},
        {"norva/veltamc/files/list/get", "norva/veltamc", "files/list/get", "", false, false,
         "norva/veltamc/files/list/get"},
        {"norva/veltamc/send/request/", "norva/veltamc", "send/request/", "", false, false,
         "norva/veltamc/send/request/"},
        {"norva/veltamc/x/request/1/2", "norva/veltamc", "x", "1/2", true, false,
         "norva/veltamc/x/response/1/2"},
        {"norva/veltamc/x/response/9", "norva/veltamc", "x", "9", false, true, "norva/veltamc/x/response/9"},
        {"other/base/send/request/3", "norva/veltamc", "other/base/send", "3", true, false,
         "norva/veltamc/other/base/send/response/3"},
        {"send/request/5", "", "send", "5", true, false, "send/response/5"},
        // The base is split off only at a '/'.
        {"norva/veltamcX/info/get", "norva/veltamc", "norva/veltamcX/info/get", "", false, false,
         "norva/veltamc/norva/veltamcX/info/get"},
        {"norva/veltamc-config/set", "norva/veltamc", "norva/veltamc-config/set", "", false, false,
         "norva/veltamc/norva/veltamc-config/set"},
        // The last marker with something after it wins.
        {"norva/veltamc/a/request/b/response/c", "norva/veltamc", "a/request/b", "c", true, true,
         "norva/veltamc/a/request/b/response/c"},
        {"norva/veltamc/a/request/b/response/", "norva/veltamc", "a", "b/response/", true, true,
         "norva/veltamc/a/response/b/response/"},
        // Nothing before the marker: plain.
        {"norva/veltamc//request/1", "norva/veltamc", "/request/1", "", false, false,
         "norva/veltamc/request/1"},
        {"norva/veltamc", "norva/veltamc", "", "", false, false, "norva/veltamc"},
        // An empty level stays in the reply: dropped, it would give another call's reply topic.
        {"norva/veltamc//info/get/request/y", "norva/veltamc", "/info/get", "y", true, false,
         "norva/veltamc//info/get/response/y"},
        {"norva/veltamc/info/get//request/y", "norva/veltamc", "info/get/", "y", true, false,
         "norva/veltamc/info/get//response/y"},
        {"/info/get/request/y", "", "/info/get", "y", true, false, "/info/get/response/y"},
        // A line break makes the topic plain.
        {"norva/veltamc/send/request/4\n2", "norva/veltamc", "send/request/4\n2", "", false, false,
         "norva/veltamc/send/request/4\n2"},
        {"norva/veltamc/se\rnd/request/42", "norva/veltamc", "se\rnd/request/42", "", false, false,
         "norva/veltamc/se\rnd/request/42"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.topic);
        const MQTT::Message message(c.topic, "{}", 1, false, c.base);
        EXPECT_EQ(message.command(), c.command);
        EXPECT_EQ(message.rpcId(), c.id);
        EXPECT_EQ(message.isRpc(), c.request || c.response);
        EXPECT_EQ(message.isRpcRequest(), c.request);
        EXPECT_EQ(message.isRpcResponse(), c.response);
        EXPECT_EQ(MQTT::Message::rpcRespTopic(message), c.replyTopic);
        // Each fixed case is also run past the regex oracle, so the table and the oracle must
        // agree.
        expectSameAsPatterns(c.topic, c.base);
    }
}

TEST(MqttMessageTest, ParserAgreesWithTheTopicPatterns)
{
    // The pieces make markers, doubled slashes, empty levels, marker words without slashes and
    // line breaks meet in many orders.
    const char* const pieces[] = {"a",       "b7",        "/",  "/request/", "/response/",
                                  "request", "response/", "\n", "\r",        "//"};
    // With this seed, every run with the same standard library builds the same 3000 topics, so a
    // failure comes back. SCOPED_TRACE prints the failing topic.
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> pick(0, sizeof(pieces) / sizeof(pieces[0]) - 1);
    std::uniform_int_distribution<int> length(0, 8);
    for (int round = 0; round < 3000; ++round)
    {
        std::string topic;
        for (int n = length(random); n > 0; --n)
            topic += pieces[pick(random)];
        SCOPED_TRACE(topic);
        expectSameAsPatterns(topic, "");
        // Each topic is checked once bare and once under kBase, which also covers cutting off the
        // base.
        expectSameAsPatterns(kBase + "/" + topic, kBase);
    }
}

TEST(MqttMessageTest, HandlesTheLongestTopic)
{
    // An MQTT topic may be 65,535 bytes long; a backtracking pattern runs out of stack far
    // below that.
    const std::string suffix = "/request/77";
    // Sized so that the whole topic is exactly 65,535 bytes: 65535 - 13 (base) - 1 ('/') - 11
    // (suffix) = 65510 letters.
    const std::string command(65535 - kBase.size() - 1 - suffix.size(), 'c');
    const MQTT::Message call(kBase + "/" + command + suffix, "", 0, false, kBase);
    ASSERT_EQ(call.topic().size(), 65535u);
    EXPECT_EQ(call.rpcId(), "77");
    EXPECT_EQ(call.command(), command);

    // The slashes every 100 bytes give many levels but no marker. The topic does not start with
    // kBase, so the command is the whole topic.
    std::string plainTopic(65535, 'p');
    for (size_t i = 100; i < plainTopic.size(); i += 100)
        plainTopic[i] = '/';
    const MQTT::Message plain(plainTopic, "", 0, false, kBase);
    EXPECT_FALSE(plain.isRpc());
    EXPECT_EQ(plain.command(), plainTopic);

    std::string markers;
    // This stops at 7281 copies, or 65,529 bytes. The last "/request/" has nothing after it, so
    // the marker before it is taken and the final copy becomes the id.
    while (markers.size() + 9 <= 65535)
        markers += "/request/";
    const MQTT::Message manyMarkers(markers, "", 0, false, "");
    EXPECT_EQ(manyMarkers.rpcId(), "/request/");
}

TEST(MqttMessageTest, ParsesThePayloadWhenItIsJson)
{
    struct Case
    {
        const char* payload;
        nlohmann::json expected;
    };
    // Only text that is wholly one JSON value is parsed. Trailing text and comments give null,
    // while a quoted string or a bare number is accepted. The payload text is kept in every case.
    const Case cases[] = {
        {"", nullptr},
        {"debug", nullptr},
        {"\"debug\"", "debug"},
        {"{\"b\":1,\"a\":[true]}", {{"a", {true}}, {"b", 1}}},
        {"{\"a\":1} x", nullptr},
        {"/* note */ 1", nullptr},
        {"42", 42},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.payload);
        MQTT::Message message(kBase + "/config/set", c.payload, 0, false, kBase);
        EXPECT_EQ(message.payload(), c.payload);
        EXPECT_EQ(message.json(), c.expected);
        message.setPayload(std::string("{}"));
        message.setPayload(c.payload);
        EXPECT_EQ(message.json(), c.expected);
    }
}

TEST(MqttMessageTest, PayloadNestedTooDeepIsKeptAsTextOnly)
{
    const size_t depth = 100000;
    const std::string payload = std::string(depth, '[') + std::string(depth, ']');
    MQTT::Message message(kBase + "/config/set", payload, 0, false, kBase);
    EXPECT_EQ(message.payload(), payload);
    EXPECT_TRUE(message.json().is_null());
}

TEST(MqttMessageTest, APayloadOverOneMebibyteIsNeitherKeptNorParsed)
{
    // A JSON string of exactly MaxPayloadBytes bytes: two quotes around MaxPayloadBytes - 2
    // letters. The one extra byte in `over` crosses the limit.
    const std::string fits = "\"" + std::string(MQTT::Message::MaxPayloadBytes - 2, 'a') + "\"";
    const std::string over = fits + " ";
    const MQTT::Message kept(kBase + "/send", fits, 0, false, kBase);
    EXPECT_FALSE(kept.oversized());
    // arrivedBytes reports the size received, also for the oversized message below, whose payload
    // is dropped.
    EXPECT_EQ(kept.arrivedBytes(), MQTT::Message::MaxPayloadBytes);
    EXPECT_EQ(kept.payload().size(), MQTT::Message::MaxPayloadBytes);
    EXPECT_TRUE(kept.json().is_string());

    const MQTT::Message dropped(kBase + "/send/request/7", over, 1, true, kBase);
    EXPECT_TRUE(dropped.oversized());
    EXPECT_EQ(dropped.arrivedBytes(), MQTT::Message::MaxPayloadBytes + 1);
    EXPECT_EQ(dropped.payload(), "");
    EXPECT_TRUE(dropped.json().is_null());
    // Its topic is whole, so that it can still be answered.
    EXPECT_EQ(dropped.command(), "send");
    EXPECT_EQ(dropped.rpcId(), "7");
}

// '+' matches exactly one level, and that level may be empty. '#' also matches the parent level
// itself. A filter that starts with a wildcard does not match a topic that starts with '$'.
// "b/+/request/+" fails on "b/x/response/request/" because the topic has five levels and the
// filter has four.
TEST(MqttMessageTest, MatchesTopicFiltersLevelByLevel)
{
    const struct
    {
        const char* filter;
        const char* topic;
        bool matches;
    } cases[] = {
        {"b/files/get", "b/files/get", true},
        {"b/files/get", "b/files/ge", false},
        {"b/files/get", "b/files/get/", false},
        {"b/+/request/+", "b/x/request/1", true},
        {"b/+/request/+", "b/x/request/", true},
        {"b/+/request/+", "b//request/1", true},
        {"b/+/request/+", "b/x/response/request/", false},
        {"b/+/+/request/+", "b/x/response/request/", true},
        {"b/+/+/request/+", "b/x/request/request/", true},
        {"b/+/request/+", "b/x/y/request/1", false},
        {"b/+/+/+/request/+", "b/info/get//request/y", true},
        {"b/#", "b", true},
        {"b/#", "b/x/y", true},
        {"#", "b/x", true},
        {"+", "b/x", false},
        {"+/+", "/x", true},
        {"+/x", "$SYS/x", false},
        {"#", "$SYS/x", false},
        {"$SYS/#", "$SYS/x", true},
        {"b/files/+", "b/files/get", true},
        {"b/info", "b/info/get", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.filter) + " " + c.topic);
        EXPECT_EQ(MQTT::Message::matchesFilter(c.filter, c.topic), c.matches);
    }
}

TEST(MqttMessageTest, JsonPayloadBecomesCompactSortedText)
{
    MQTT::Message message;
    message.setPayload(nlohmann::json{{"b", 1}, {"a", 2}});
    EXPECT_EQ(message.payload(), "{\"a\":2,\"b\":1}");
    EXPECT_EQ(message.json()["a"], 2);
}

TEST(MqttMessageTest, DefaultsAndSetters)
{
    MQTT::Message message;
    EXPECT_EQ(message.topic(), "");
    EXPECT_EQ(message.payload(), "");
    EXPECT_EQ(message.base(), "");
    EXPECT_EQ(message.qos(), 0);
    EXPECT_FALSE(message.retained());
    EXPECT_TRUE(message.json().is_null());
    EXPECT_FALSE(message.hasBaseTopic());

    message.setTopic(kBase + "/status");
    message.setBase(kBase);
    message.setQos(2);
    message.setRetained(true);
    const MQTT::Message copy = message;
    EXPECT_EQ(copy.topic(), "norva/veltamc/status");
    EXPECT_EQ(copy.qos(), 2);
    EXPECT_TRUE(copy.retained());
    EXPECT_TRUE(copy.hasBaseTopic());
    EXPECT_FALSE(MQTT::Message("other/status", "", 0, false, kBase).hasBaseTopic());
}

TEST(MqttMessageTest, MakesErrorReplies)
{
    const MQTT::Message call(kBase + "/send/request/42", "{}", 1, true, kBase);
    // For an RPC request, the error goes to the reply topic as JSON with completed false. It is
    // sent at QoS 0 and not retained, whatever the call's own QoS and flag.
    const MQTT::Message callError = MQTT::Message::makeError(call, "bad");
    EXPECT_EQ(callError.topic(), "norva/veltamc/send/response/42");
    EXPECT_EQ(callError.payload(), "{\"completed\":false,\"error\":\"bad\"}");
    EXPECT_EQ(callError.base(), kBase);
    EXPECT_EQ(callError.qos(), 0);
    EXPECT_FALSE(callError.retained());

    const MQTT::Message plain(kBase + "/send", "{}", 1, true, kBase);
    // A plain message gets its error on topic "error" with the text as payload. That text is
    // parsed as JSON only when it is JSON, as the "[1]" case shows.
    const MQTT::Message plainError = MQTT::Message::makeError(plain, "bad");
    EXPECT_EQ(plainError.topic(), "error");
    EXPECT_EQ(plainError.payload(), "bad");
    EXPECT_TRUE(plainError.json().is_null());
    EXPECT_EQ(plainError.base(), kBase);
    EXPECT_EQ(MQTT::Message::makeError(plain, "[1]").json(), nlohmann::json({1}));
}

TEST(MqttMessageTest, RegexExtractTakesOneGroupOfAWholeMatch)
{
    struct Case
    {
        const char* text;
        const char* pattern;
        int group;
        const char* expected;
    };
    // The pattern must match the whole text, so " tail" defeats the match. A negative group, a
    // group out of range, or an optional group that took no part gives "".
    const Case cases[] = {
        {"x/request/1", "(.+)/(request|response)/(.+)", 1, "x"},
        {"x/request/1", "(.+)/(request|response)/(.+)", 0, "x/request/1"},
        {"x/request/1", "(.+)/(request|response)/(.+)", 4, ""},
        {"x/request/1", "(.+)/(request|response)/(.+)", -1, ""},
        {"x/request/1 tail", "(.+)/request/(\\d)", 1, ""},
        {"ab", "a(x)?b", 1, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.pattern) + " group " + std::to_string(c.group));
        EXPECT_EQ(MQTT::Message::regexExtract(c.text, c.pattern, c.group), c.expected);
    }
}
