/*
 * Builds the message for a request code from its shape and the request's JSON. encode() picks the
 * binary, list or XML path, and every message starts with the code as its id, version "1" and
 * revision "0". Binary payloads, list headers and list records all go through encodeObject. It has
 * an ObjectReader turn each layout field's member into a JSON value, then appends that value with
 * pushField and records the bytes of sensitive fields. An ObjectReader serves one object and
 * caches the identity block it derives, so the three identity fields of that object share one
 * computation. XML requests skip the layouts and copy listed members into items.
 */
#include "RequestEncoder.h"

#include "Helpers.h"
#include "String.h"
#include "XMLMessage.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace Backend
{
namespace
{

using nlohmann::json;

// The width of the two hash fields in the layouts; both hashes are padded to it only after the
// required check.
constexpr int kHashWidth = 80;
// The width of the changeNumber fields in the layouts; a shorter number is padded in front to it.
constexpr int kChangeNumberWidth = 20;

// The cardholder identity: the personal number and PIN never travel, only their hashes.
struct Identity
{
    // The "encAmka" member, or sixteen '0' characters, the default handed to Helpers::getStr.
    std::string encAmka;
    std::string hashedAmka;
    std::string hashedAmkaPin;

    // Any key other than "encAmka" and "hashedAmka" yields the PIN hash; the layouts use only
    // these three keys.
    const std::string& byKey(const std::string& key) const
    {
        if (key == "encAmka")
            return encAmka;
        return key == "hashedAmka" ? hashedAmka : hashedAmkaPin;
    }
};

// Converting a floating-point value outside the 64-bit range (or NaN) is undefined, so it is
// refused; integers keep their low bytes.
const json& inRange(const json& value, const char* key)
{
    // The bounds are -2^63 inclusive and 2^63 exclusive, and NaN fails both comparisons, so it is
    // refused too: 1e19 throws, 9e18 passes. The value itself is returned so the call can be
    // chained.
    if (value.is_number_float())
    {
        const double real = value.get<double>();
        if (!(real >= -0x1p63 && real < 0x1p63))
            throw std::runtime_error(std::string("JSON number out of the 64-bit integer range : ") + key);
    }
    return value;
}

// The field kinds whose writers take an integer, and so would convert a floating-point member.
bool integerKind(Kind kind)
{
    return kind == Kind::Int || kind == Kind::IntLE || kind == Kind::Dec || kind == Kind::Char;
}

// A number, its fraction cut toward zero, or a boolean as 1 or 0.
long numberOrBoolean(const json& value, const char* key)
{
    // true gives 1, 3.9 gives 3 and -3.9 gives -3; a string or null throws a type error before any
    // range check.
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (!value.is_number())
        throwJsonTypeError("number", value);
    if (inRange(value, key).is_number_float())
        return static_cast<long>(value.get<double>());
    return value.get<long>();
}

// The member's text when the object holds it as a JSON string; any other kind counts as absent.
const std::string* stringMember(const json& object, const char* key)
{
    // The pointer refers into the object and is valid only while the object lives. A member
    // holding a number or null counts as absent, so its hash is computed instead.
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A supplied "hashedAmka" or "hashedAmkaPin" string wins over the hash of "amka", or of "amka"
// followed by "pin". Each hash is chosen on its own, so one can be supplied and the other
// computed.
Identity identityOf(const json& object, bool required)
{
    const std::string amka = Helpers::getStr(object, "amka", "");
    const std::string pin = Helpers::getStr(object, "pin", "");
    const std::string* hashedAmka = stringMember(object, "hashedAmka");
    const std::string* hashedAmkaPin = stringMember(object, "hashedAmkaPin");

    Identity identity;
    identity.encAmka = Helpers::getStr(object, "encAmka", std::string(16, '0'));
    identity.hashedAmka = hashedAmka ? *hashedAmka : Helpers::sha256sum(amka);
    identity.hashedAmkaPin = hashedAmkaPin ? *hashedAmkaPin : Helpers::sha256sum(amka + pin);
    // Runs before padding, so it catches an empty hash string supplied in the request.
    if (required && (identity.hashedAmka.empty() || identity.hashedAmkaPin.empty()))
        throw std::runtime_error("Field missing : 'amka', 'pin' or 'hashedAmka', 'hashedAmkaPin");
    Helpers::zeroPadBack(identity.hashedAmka, kHashWidth);
    Helpers::zeroPadBack(identity.hashedAmkaPin, kHashWidth);
    return identity;
}

// Reads the fields of one object (the request, or one element of "data") as the JSON values
// that the shared field writers take.
class ObjectReader
{
public:
    // Keeps a reference, so the object must outlive the reader; recordCount is what Count fields
    // write.
    ObjectReader(const json& object, std::size_t recordCount) : m_object(object), m_recordCount(recordCount)
    {
    }

    // Marker, Count and Identity fields need no member of their own. Every other non-Zero field
    // looks up its member, which throws when the member is absent or null.
    json read(const RequestField& request)
    {
        const Field& field = request.field;
        switch (request.conversion)
        {
        case Conversion::Marker:
            return field.name;
        case Conversion::Count:
            return m_recordCount;
        // The flags of the first identity field read decide whether the block is required; each
        // layout gives its three identity fields the same flags.
        case Conversion::Identity:
            // The block is one computation over several members; its three fields share it.
            if (!m_identity)
                m_identity = identityOf(m_object, request.flags & IdentityRequired);
            return m_identity->byKey(field.name);
        default:
            break;
        }
        // Zero fields carry no name, so they are answered with null before the member lookup,
        // which a null name could not serve.
        if (field.kind == Kind::Zero)
            return nullptr;
        return convert(request, RequestEncoder::member(m_object, field.name));
    }

private:
    // Decimal and HexDigits take request.digits: issuedStatus 7 with 2 digits gives "07", and
    // trnsctnType 26 with 2 digits gives "1a". NoDashes turns "12-34" into "1234".
    static json convert(const RequestField& request, const json& member)
    {
        const Field& field = request.field;
        switch (request.conversion)
        {
        case Conversion::Cipher:
            return Helpers::encrypt(jsonText(member));
        case Conversion::NoDashes:
            return String::erase(jsonText(member), '-');
        case Conversion::Decimal:
            return String::fromInteger(numberOrBoolean(member, field.name), 10, request.digits, '0');
        case Conversion::HexDigits:
            return String::fromInteger(numberOrBoolean(member, field.name), 16, request.digits, '0');
        case Conversion::ChangeNumber:
        {
            std::string text = jsonText(member);
            Helpers::zeroPadFront(text, kChangeNumberWidth);
            return text;
        }
        default:
            // The field's writer checks the member's type; only an integer writer converts a
            // floating-point value, so only there is its range checked first.
            return integerKind(field.kind) ? inRange(member, field.name) : member;
        }
    }

    const json& m_object;
    std::size_t m_recordCount;
    // Filled by the first identity field read and reused by the other identity fields of the same
    // object.
    std::optional<Identity> m_identity;
};

// The offset is taken before the push, so the recorded range starts at the field's first byte and
// spans its fixed width.
void write(const Field& field, const json& value, Message& message)
{
    Buffer& payload = message.payload();
    const std::size_t offset = payload.size();
    pushField(payload, field, value);
    if (field.sensitive())
        message.addSensitiveRange(offset, static_cast<std::size_t>(field.size()));
}

// Fields marked ReadEarly are read first, in wire order; the others are read as they are written.
void encodeObject(RequestLayout layout, const json& object, std::size_t recordCount, Message& message)
{
    // One reader per object, so each list record gets its own identity cache.
    ObjectReader reader(object, recordCount);
    // Holds each field's converted value by position, so an early field keeps its value until its
    // turn to be written.
    std::vector<json> values(layout.count);
    // First pass: only early fields, so their conversion errors are raised before anything of the
    // object is written.
    for (std::size_t i = 0; i < layout.count; ++i)
    {
        if (layout.fields[i].flags & ReadEarly)
            values[i] = reader.read(layout.fields[i]);
    }
    // Second pass: reads the remaining fields and writes every field in wire order. A throw here
    // leaves a partly written payload, but the message is then dropped with the exception and
    // never returned.
    for (std::size_t i = 0; i < layout.count; ++i)
    {
        const RequestField& field = layout.fields[i];
        if (!(field.flags & ReadEarly))
            values[i] = reader.read(field);
        write(field.field, values[i], message);
    }
}

// A template, so XML requests get an XMLMessage with the same id, version and revision.
template <typename T>
std::shared_ptr<T> newMessage(const char* code)
{
    auto message = std::make_shared<T>();
    message->setId(code);
    message->setVer("1");
    message->setRev("0");
    return message;
}

} // namespace

// A non-object counts as lacking the member; the returned reference points into the object.
const json& RequestEncoder::member(const json& object, const std::string& key)
{
    const auto it = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || it == object.end())
        throw std::runtime_error("JSON attribute not found : " + key);
    if (it->is_null())
        throw std::runtime_error("JSON attribute cannot be null : " + key);
    return *it;
}

// Any form other than List and Xml takes the binary path.
std::shared_ptr<Message> RequestEncoder::encode(const RequestShape& shape, const json& request)
{
    switch (shape.form)
    {
    case RequestShape::List:
        return encodeList(shape.code, shape.header, shape.record, request);
    case RequestShape::Xml:
        return encodeXml(shape.code, shape.items, shape.itemCount, request);
    default:
        return encode(shape.code, shape.header, request);
    }
}

// The record count is 0 here; no binary layout has a Count field.
std::shared_ptr<Message> RequestEncoder::encode(const char* code, RequestLayout layout, const json& request)
{
    auto message = newMessage<Message>(code);
    encodeObject(layout, request, 0, *message);
    return message;
}

std::shared_ptr<Message> RequestEncoder::encodeList(const char* code, RequestLayout header,
                                                    RequestLayout record, const json& request)
{
    // The size check runs before any message is made. For R0322, 10 records give 59 + 10 × 240 =
    // 2459 bytes.
    const json& data = member(request, "data");
    if (!data.is_array())
        throw std::runtime_error("'data' field must be an array");
    const std::size_t size = header.size() + data.size() * record.size();
    if (size > Message::MaxPayload)
        throw std::runtime_error(
            String::format("'data' holds too many records (%zu) : the payload of %zu bytes "
                           "exceeds the limit of %zu",
                           data.size(), size, Message::MaxPayload));

    auto message = newMessage<Message>(code);
    // The header's Count field writes the number of elements. Each element must be an object
    // holding its record's members, since member() treats anything else as lacking them.
    encodeObject(header, request, data.size(), *message);
    for (const json& element : data)
        encodeObject(record, element, data.size(), *message);
    return message;
}

std::shared_ptr<Message> RequestEncoder::encodeXml(const char* code, const char* const* members,
                                                   std::size_t count, const json& request)
{
    // The three destination ids are read before "data", so a missing one is reported first.
    auto message = newMessage<XMLMessage>(code);
    message->setAgencyId(jsonText(member(request, "agencyId")));
    message->setStationId(jsonText(member(request, "stationId")));
    message->setDeviceId(jsonText(member(request, "deviceId")));
    // An array gives its elements, an object its member values in key order, anything else itself.
    for (const json& element : member(request, "data"))
    {
        json item = json::object();
        // Members are copied as they stand, without the conversions of the binary path; a missing
        // or null one throws, and an empty "data" yields no items.
        for (std::size_t i = 0; i < count; ++i)
            item[members[i]] = member(element, members[i]);
        message->multiInfo().push_back(std::move(item));
    }
    return message;
}

} // namespace Backend
