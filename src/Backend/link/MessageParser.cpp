/*
 * Decodes reply payloads into JSON by walking a per-code ReplyLayouts table. parse finds the
 * handler of the reply code, and each handler runs decode with its layout. decode reads every row
 * with popField, applies the row's hook (hash, decrypt, key-set unpadding, trim) and puts named
 * values at the top level or under data[i]. sensitiveRanges walks the same layout over a copy of a
 * payload and reports the byte spans of fields flagged Sensitive.
 */
#include "MessageParser.h"

#include "Field.h"
#include "Helpers.h"
#include "ReplyLayouts.h"
#include "String.h"

#include <cstdint>

namespace Backend
{

namespace
{

using ordered_json = nlohmann::ordered_json;
using namespace ReplyLayouts;

// Walks a layout over a payload from its cursor. visit(row, width, record) reads one field and
// gives its value when it is an integer; the walk takes record counts and lengths from them.
// Records stop at the count or at the end of the payload, whichever comes first, so a huge
// count costs no more than the payload holds.
template <typename Visit>
void walk(const Buffer& payload, const Layout& layout, Visit&& visit)
{
    // The value returned for the previous row: a Length row uses it as its width. For example, an
    // Int row that reads 12 makes the next Length row 12 bytes wide.
    long last = 0;
    long records = 0;
    const auto rows = [&](const Row* table, size_t count, long record)
    {
        for (size_t i = 0; i < count; ++i)
        {
            const Row& r = table[i];
            const int width = r.hook == Hook::Length ? static_cast<int>(last) : r.field.size();
            last = visit(r, width, record);
            if (r.hook == Hook::Count)
                records = static_cast<int32_t>(last);
        }
    };
    // Header rows run once with record -1, so their values go where their own item says.
    rows(layout.rows, layout.rowCount, -1);
    // A layout without a record table ignores the count. With a count of 1000 but 3 records of
    // payload, the loop stops once the payload is used up.
    for (long record = 0; layout.record != nullptr && record < records && payload.remaining() > 0; ++record)
        rows(layout.record, layout.recordRows, record);
}

// The state a record carries from one field to a later one.
struct KeySet
{
    // Set by the Algorithm and KeyCount rows and read by a later Unpad row in the same decode.
    // That row order must hold in a layout, and the values are not reset between records.
    int algorithm = 0;
    int keyCount = 0;
};

long asNumber(const ordered_json& value)
{
    // A string, or an integer too large for long, counts as 0, so used as a Count it yields no
    // records.
    return value.is_number_integer() ? value.get<long>() : 0;
}

// Applies a row's hook to its value and sets it, with any member the hook adds, on the target.
void setMember(ordered_json& target, const Row& r, ordered_json value, KeySet& keySet)
{
    switch (r.hook)
    {
    case Hook::Password:
    {
        const std::string cipher = value.get<std::string>();
        target[r.field.name] = value;
        // The plain password is dropped: only the salted hash leaves the decoder.
        const std::vector<std::string> hashed =
            cipher.empty() ? std::vector<std::string>{"", "", ""} : Helpers::convertOperatorPassword(cipher);
        // An empty cipher gives empty hash and salt without calling the converter.
        target[PasswordHash] = hashed.at(0);
        target[PasswordSalt] = hashed.at(1);
        return;
    }
    case Hook::Decrypt:
    {
        const std::string cipher = value.get<std::string>();
        // An empty cipher stays empty and is not passed to decrypt.
        value = cipher.empty() ? "" : Helpers::decrypt(cipher);
        break;
    }
    case Hook::Algorithm:
        // Parsed as hex: "0A" gives 10.
        keySet.algorithm = static_cast<int>(String::toInteger(value.get<std::string>(), 16));
        break;
    case Hook::KeyCount:
        keySet.keyCount = static_cast<int>(String::toInteger(value.get<std::string>(), 16));
        break;
    case Hook::Unpad:
        value = Helpers::removePadding(keySet.algorithm, keySet.keyCount, value.get<std::string>());
        break;
    case Hook::Trim:
        value = String::trim(value.get<std::string>());
        break;
    default:
        break;
    }
    target[r.field.name] = std::move(value);
}

ordered_json decode(const Message& message, const Layout& layout)
{
    const Buffer& payload = message.payload();
    ordered_json params;
    KeySet keySet;
    walk(payload, layout,
         [&](const Row& r, int width, long record)
         {
             // A copy, so that the Length width does not change the shared layout table.
             Field field = r.field;
             field.width = width;
             ordered_json value = popField(payload, field);
             // The number is taken before value is moved into the target.
             const long number = asNumber(value);
             // Unnamed rows are read only to move the cursor.
             if (field.name != nullptr)
             {
                 // Record rows use their record index, and other rows use their fixed item. A
                 // negative item puts the value at the top level. An index such as 2 makes
                 // params["data"] an array, filled with nulls up to that index.
                 const long item = record >= 0 ? record : r.item;
                 setMember(item >= 0 ? params["data"][static_cast<size_t>(item)] : params, r,
                           std::move(value), keySet);
             }
             return number;
         });
    // The same {"messageId", "params"} shape as parse gives for a known code.
    return {{"messageId", message.id()}, {"params", std::move(params)}};
}

ordered_json decode(const std::shared_ptr<Message>& message, const Layout& layout)
{
    return decode(*message, layout);
}

} // namespace

// Keyed by reply code. Several codes share one decoder, as the one-line handlers below show.
const MessageParser::HandlerMap MessageParser::m_handlers = {
    {"R2005", &MessageParser::parseR2005}, {"R2010", &MessageParser::parseR2010},
    {"R2016", &MessageParser::parseR2016}, {"R2035", &MessageParser::parseR2035},
    {"R2036", &MessageParser::parseR2036}, {"R2038", &MessageParser::parseR2038},
    {"R2040", &MessageParser::parseR2040}, {"R2100", &MessageParser::parseR2100},
    {"R2110", &MessageParser::parseR2110}, {"R2112", &MessageParser::parseR2112},
    {"R2120", &MessageParser::parseR2120}, {"R2140", &MessageParser::parseR2140},
    {"R2141", &MessageParser::parseR2141}, {"R2142", &MessageParser::parseR2142},
    {"R2143", &MessageParser::parseR2143}, {"R2153", &MessageParser::parseR2153},
    {"R2321", &MessageParser::parseR2321}, {"R2322", &MessageParser::parseR2322},
    {"R2323", &MessageParser::parseR2323}, {"R2324", &MessageParser::parseR2324},
    {"R2327", &MessageParser::parseR2327}, {"R2331", &MessageParser::parseR2331},
    {"R2507", &MessageParser::parseR2507}, {"R2508", &MessageParser::parseR2508},
    {"R2515", &MessageParser::parseR2515}, {"R2517", &MessageParser::parseR2517},
    {"R2519", &MessageParser::parseR2519}, {"R4010", &MessageParser::parseR4010},
    {"R4020", &MessageParser::parseR4020}, {"MMxxx", &MessageParser::parseMMxxx},
};

ordered_json MessageParser::parse(std::shared_ptr<Message> message)
{
    const auto it = m_handlers.find(message->id());
    // An unknown code gives only messageId, with no "params" member.
    if (it == m_handlers.end())
        return {{"messageId", message->id()}};
    return it->second(message);
}

std::vector<ByteRange> MessageParser::sensitiveRanges(const std::string& code, const Buffer& payload)
{
    std::vector<ByteRange> ranges;
    const Layout* layout = layoutOf(code);
    // A code without a layout gives no ranges.
    if (layout == nullptr)
        return ranges;
    // A new Buffer over the same bytes, so the walk does not move the cursor of payload.
    const Buffer copy(payload.data());
    walk(copy, *layout,
         [&](const Row& r, int width, long)
         {
             // The byte offset of the row within the payload, measured before the read.
             const size_t at = copy.size() - copy.remaining();
             // Only Int rows yield a number here. Every other kind is skipped by its width and
             // yields 0, which as a count or length means no records or zero bytes.
             const long number = r.field.kind == Kind::Int ? copy.popInt(width) : (copy.popVec(width), 0L);
             // A range is added only when bytes were actually consumed. For example, a Sensitive
             // 8-byte Hex field at offset 17 gives {17, 8}, and one cut by the end of the payload
             // gives the shorter span.
             if (r.field.sensitive() && copy.size() - copy.remaining() > at)
                 ranges.push_back({at, copy.size() - copy.remaining() - at});
             return number;
         });
    return ranges;
}

// clang-format off
ordered_json MessageParser::parseR2005(std::shared_ptr<Message> message) { return decode(message, R2005); }
ordered_json MessageParser::parseR2010(std::shared_ptr<Message> message) { return decode(message, R2010); }
ordered_json MessageParser::parseR2016(std::shared_ptr<Message> message) { return decode(message, R2016); }
// R2035 is decoded with R2036's layout. R2040, R2110, R2112, R2120 and R2324 go through R2038's
// layout, and R2322 through R2321's.
ordered_json MessageParser::parseR2035(std::shared_ptr<Message> message) { return parseR2036(message); }
ordered_json MessageParser::parseR2036(std::shared_ptr<Message> message) { return decode(message, R2036); }
ordered_json MessageParser::parseR2038(std::shared_ptr<Message> message) { return decode(message, R2038); }
ordered_json MessageParser::parseR2040(std::shared_ptr<Message> message) { return parseR2038(message); }
ordered_json MessageParser::parseR2100(std::shared_ptr<Message> message) { return decode(message, R2100); }
ordered_json MessageParser::parseR2110(std::shared_ptr<Message> message) { return parseR2038(message); }
ordered_json MessageParser::parseR2112(std::shared_ptr<Message> message) { return parseR2038(message); }
ordered_json MessageParser::parseR2120(std::shared_ptr<Message> message) { return parseR2038(message); }
ordered_json MessageParser::parseR2140(std::shared_ptr<Message> message) { return decode(message, R2140); }
ordered_json MessageParser::parseR2141(std::shared_ptr<Message> message) { return decode(message, R2141); }
ordered_json MessageParser::parseR2142(std::shared_ptr<Message> message) { return decode(message, R2142); }
ordered_json MessageParser::parseR2143(std::shared_ptr<Message> message) { return decode(message, R2143); }
ordered_json MessageParser::parseR2153(std::shared_ptr<Message> message) { return decode(message, R2153); }
ordered_json MessageParser::parseR2321(std::shared_ptr<Message> message) { return decode(message, R2321); }
ordered_json MessageParser::parseR2322(std::shared_ptr<Message> message) { return parseR2321(message); }
ordered_json MessageParser::parseR2323(std::shared_ptr<Message> message) { return decode(message, R2323); }
ordered_json MessageParser::parseR2324(std::shared_ptr<Message> message) { return parseR2038(message); }
ordered_json MessageParser::parseR2327(std::shared_ptr<Message> message) { return decode(message, R2327); }
ordered_json MessageParser::parseR2331(std::shared_ptr<Message> message) { return decode(message, R2331); }
ordered_json MessageParser::parseR2507(std::shared_ptr<Message> message) { return decode(message, R2507); }
ordered_json MessageParser::parseR2508(std::shared_ptr<Message> message) { return decode(message, R2508); }
ordered_json MessageParser::parseR2515(std::shared_ptr<Message> message) { return decode(message, R2515); }
ordered_json MessageParser::parseR2517(std::shared_ptr<Message> message) { return decode(message, R2517); }
ordered_json MessageParser::parseR2519(std::shared_ptr<Message> message) { return decode(message, R2519); }
ordered_json MessageParser::parseR4010(std::shared_ptr<Message> message) { return decode(message, R4010); }
ordered_json MessageParser::parseR4020(std::shared_ptr<Message> message) { return decode(message, R4020); }
ordered_json MessageParser::parseMMxxx(std::shared_ptr<Message> message) { return decode(message, MMxxx); }
// clang-format on

} // namespace Backend
