#include "CardBlacklist.h"

#include "Field.h"
#include "FileExporter.h"
#include "Layout.h"
#include "Log.h"
#include "String.h"

#include <cstring>

namespace Backend
{

namespace
{

constexpr Field kHeader[] = {
    {"identifier", Kind::Int, 4},
    {"logicVersion", Kind::Int, 1},
    {"version", Kind::Hex, 7},
    {nullptr, Kind::Zero, 20},
};

// Entries of a file named "<code>.300111": the card id as 14 hex digits.
constexpr Field kCardIdRecord[] = {
    {"cardId", Kind::Hex, 7},
    {"flag", Kind::Int, 1},
};

// Entries of every other file: the card number, written as at least 9 decimal digits.
constexpr Field kCardNumberRecord[] = {
    {"cardNumber", Kind::IntLE, 4},
    {"flag", Kind::Int, 1},
};

constexpr uint64_t kBlacklistedBit = 0x80;

// The least digits of a card's text: card ids are 14 hex digits, card numbers at least 9 decimal
// digits.
constexpr size_t kCardIdDigits = 14;
constexpr size_t kCardNumberDigits = 9;

// The offset of field i in a record layout.
constexpr int offsetOf(const Field* layout, int i)
{
    return i == 0 ? 0 : offsetOf(layout, i - 1) + layout[i - 1].size();
}

// The entries of a copy read one at a time by the kinds of their layout (ChunkReader): an entry is
// two small values, and a million of them must not cost a JSON value each.
class CardReader
{
public:
    CardReader(File& copy, bool cardIds, const RecordExtent& records)
        : m_layout(cardIds ? kCardIdRecord : kCardNumberRecord), m_cardIds(cardIds),
          m_chunks((OperatingFile::skipTo(copy, records.offset), copy),
                   cardIds ? layoutSize(kCardIdRecord) : layoutSize(kCardNumberRecord), records.count)
    {
    }

    // Writes the next entry's card id into the text (at most 20 characters) and returns its
    // length; blacklisted is set from its flag byte.
    size_t next(char* text, bool& blacklisted)
    {
        const Field& id = m_layout[0];
        const Field& flag = m_layout[1];
        const int offset = m_chunks.next();
        const Buffer& chunk = m_chunks.chunk();
        const auto card = static_cast<uint64_t>(chunk.readInt(offset, id.width, id.kind == Kind::IntLE));
        const auto flags = static_cast<uint64_t>(chunk.readInt(offset + offsetOf(m_layout, 1), flag.width));
        blacklisted = (flags & kBlacklistedBit) != 0;
        return cardText(card, text);
    }

private:
    // Written by hand: a blacklist's answer writes millions of them.
    size_t cardText(uint64_t card, char* text) const
    {
        char digits[20];
        size_t count = 0;
        const unsigned base = m_cardIds ? 16 : 10;
        do
        {
            digits[count++] = "0123456789ABCDEF"[card % base];
            card /= base;
        } while (card != 0);
        const size_t width = m_cardIds ? kCardIdDigits : kCardNumberDigits;
        size_t length = 0;
        for (; length + count < width; ++length)
            text[length] = '0';
        while (count > 0)
            text[length++] = digits[--count];
        return length;
    }

    const Field* m_layout;
    bool m_cardIds;
    ChunkReader m_chunks;
};

// The least bytes of one card's JSON object (writeCard).
uint64_t leastCardBytes(bool cardIds)
{
    return JsonText::leastObject(
        {{"cardId", 2 + (cardIds ? kCardIdDigits : kCardNumberDigits)}, {"blacklisted", 4}});
}

// One card's JSON object, its keys in insertion order or sorted, composed in place and written
// at once.
void writeCard(JsonText& out, const char* id, size_t idLength, bool blacklisted, bool sortedKeys)
{
    char text[80];
    size_t length = 0;
    const auto put = [&](const char* part, size_t size)
    {
        std::memcpy(text + length, part, size);
        length += size;
    };
    const auto putFlag = [&]
    {
        if (blacklisted)
            put("true", 4);
        else
            put("false", 5);
    };
    if (sortedKeys)
    {
        put("{\"blacklisted\":", 15);
        putFlag();
        put(",\"cardId\":\"", 11);
        put(id, idLength);
        put("\"}", 2);
    }
    else
    {
        put("{\"cardId\":\"", 11);
        put(id, idLength);
        put("\",\"blacklisted\":", 16);
        putFlag();
        put("}", 1);
    }
    out.append(text, length);
}

} // namespace

CardBlacklist::CardBlacklist(const std::string& path, const char* code, const std::string& description)
    : OperatingFile(path, description), m_code(code)
{
}

std::string CardBlacklist::fileId() const
{
    return filename();
}

std::string CardBlacklist::versionId() const
{
    return version;
}

std::string CardBlacklist::prefix() const
{
    const std::string name = filename();
    const size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

void CardBlacklist::load()
{
    const Buffer header = File::read(layoutSize(kHeader));
    identifier = static_cast<uint32_t>(popField(header, kHeader[0]).get<uint64_t>());
    logicVersion = static_cast<uint8_t>(popField(header, kHeader[1]).get<uint64_t>());
    version = popField(header, kHeader[2]).get<std::string>();

    m_cardIds = prefix() == "300111";
    const int size = m_cardIds ? layoutSize(kCardIdRecord) : layoutSize(kCardNumberRecord);
    // Every entry up to the end; a last, partial entry is completed with zero bytes.
    records = {consumed(), static_cast<uint64_t>((remaining() + size - 1) / size)};
}

nlohmann::ordered_json CardBlacklist::jsonHead() const
{
    nlohmann::ordered_json json = OperatingFile::toJson();
    json["blIndentifer"] = identifier;
    json["blLogicVersion"] = logicVersion;
    json["blVersion"] = version;
    return json;
}

nlohmann::ordered_json CardBlacklist::toJson() const
{
    return jsonWithRecords();
}

std::vector<JsonText::Written> CardBlacklist::writtenMembers(File& copy) const
{
    return {{"data",
             [this, &copy](JsonText& text, bool sortedKeys)
             {
                 CardReader cards(copy, m_cardIds, records);
                 text.append("[");
                 for (uint64_t i = 0; i < records.count; ++i)
                 {
                     if (i > 0)
                         text.append(",");
                     char id[24];
                     bool blacklisted = false;
                     const size_t length = cards.next(id, blacklisted);
                     writeCard(text, id, length, blacklisted, sortedKeys);
                 }
                 text.append("]");
             },
             JsonText::leastArray(records.count, leastCardBytes(m_cardIds))}};
}

bool CardBlacklist::writeReport(const std::string& path) const
{
    Log::info("[FileExporter] Exporting %s to : %s", m_code, String::printableName(path).c_str());
    return FileExporter::writeFromCopy(
        path, *this,
        [this](std::ostream& out, File& copy)
        {
            FileExporter::writeTitle(out, {
                                              String::format(" Name             : %s", m_code),
                                              String::format(" Description      : %s", description.c_str()),
                                              String::format(" BL Identifier    : %08X", identifier),
                                              String::format(" BL Logic Version : %X", logicVersion),
                                              String::format(" BL Version       : %s", version.c_str()),
                                          });
            const auto head = FileExporter::measured(
                String::format("| %-*s | %-*s | %-*s |", 3, "#", 14, "cardId", 14, "blacklisted"));
            CardReader cards(copy, m_cardIds, records);
            FileExporter::writeTable(
                out, head, records.count,
                [&](size_t i)
                {
                    char id[24];
                    bool blacklisted = false;
                    const size_t length = cards.next(id, blacklisted);
                    return String::format("| %3d | %-*s | %-*s |", static_cast<int>(i + 1), 14,
                                          std::string(id, length).c_str(), 14, blacklisted ? "YES" : "NO");
                },
                "| Total Entries : ");
        });
}

} // namespace Backend
