#include "JsonText.h"

#include "Helpers.h"

void JsonText::append(const char* bytes, size_t count)
{
    if (m_text)
        m_text->append(bytes, count);
    m_size += count;
}

void JsonText::append(const nlohmann::ordered_json& value, bool sortedKeys)
{
    append(sortedKeys ? Helpers::compact(nlohmann::json(value)) : Helpers::compact(value));
}

void JsonText::appendObject(const nlohmann::ordered_json& members, const std::string& key,
                            const std::function<void(JsonText&)>& writeValue, bool sortedKeys)
{
    if (sortedKeys)
        appendMembers(nlohmann::json(members), key, writeValue, false);
    else
        appendMembers(members, key, writeValue, true);
}

template <class Json>
void JsonText::appendMembers(const Json& members, const std::string& key,
                             const std::function<void(JsonText&)>& writeValue, bool keyLast)
{
    bool first = true;
    bool written = false;
    auto separate = [&]
    {
        append(first ? "{" : ",");
        first = false;
    };
    auto writeKeyed = [&]
    {
        separate();
        append(Helpers::compact(Json(key)));
        append(":");
        writeValue(*this);
        written = true;
    };
    for (const auto& member : members.items())
    {
        if (!keyLast && !written && key < member.key())
            writeKeyed();
        separate();
        append(Helpers::compact(Json(member.key())));
        append(":");
        append(Helpers::compact(member.value()));
    }
    if (!written)
        writeKeyed();
    append("}");
}
