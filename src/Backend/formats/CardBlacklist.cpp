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

// The offset of field i in a record layout.
constexpr int offsetOf(const Field* layout, int i)
{
    return i == 0 ? 0 : offsetOf(layout, i - 1) + layout[i - 1].size();
}

// One entry at the offset, read straight from the chunk by the kinds of its layout into the packed
// list: an entry is two small values, and a million of them must not cost a JSON value each.
void readRecord(const Buffer& chunk, int offset, const Field* layout, CardRecords& records)
{
    const Field& id = layout[0];
    const Field& flag = layout[1];
    const auto card = static_cast<uint64_t>(chunk.readInt(offset, id.width, id.kind == Kind::IntLE));
    const auto flags = static_cast<uint64_t>(chunk.readInt(offset + offsetOf(layout, 1), flag.width));
    records.push_back(card, (flags & kBlacklistedBit) != 0);
}

// One card's JSON object, its keys in insertion order or sorted, composed in place and written
// at once.
void writeCard(JsonText& out, const CardRecords& records, size_t i, bool sortedKeys)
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
        if (records.blacklisted(i))
            put("true", 4);
        else
            put("false", 5);
    };
    char id[24];
    const size_t idLength = records.cardId(i, id);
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

    const bool cardIds = prefix() == "300111";
    const Field* layout = cardIds ? kCardIdRecord : kCardNumberRecord;
    const int size = cardIds ? layoutSize(kCardIdRecord) : layoutSize(kCardNumberRecord);
    // Every entry up to the end; a last, partial entry is completed with zero bytes.
    const auto entries = static_cast<uint64_t>((remaining() + size - 1) / size);
    records = CardRecords(cardIds);
    records.reserve(entries);
    readInChunks(*this, size, entries,
                 [&](const Buffer& chunk, int offset) { readRecord(chunk, offset, layout, records); });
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
    nlohmann::ordered_json json = jsonHead();
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    data.get_ref<nlohmann::ordered_json::array_t&>().reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i)
        data.push_back({{"cardId", records.cardId(i)}, {"blacklisted", records.blacklisted(i)}});
    json["data"] = std::move(data);
    return json;
}

std::vector<JsonText::Written> CardBlacklist::writtenMembers() const
{
    return {{"data", [this](JsonText& text, bool sortedKeys)
             {
                 text.append("[");
                 for (size_t i = 0; i < records.size(); ++i)
                 {
                     if (i > 0)
                         text.append(",");
                     writeCard(text, records, i, sortedKeys);
                 }
                 text.append("]");
             }}};
}

bool CardBlacklist::writeReport(const std::string& path) const
{
    Log::info("[FileExporter] Exporting %s to : %s", m_code, String::printableName(path).c_str());
    std::ofstream out = FileExporter::openFile(path);
    if (!out)
        return false;
    FileExporter::writeTitle(out, {
                                      String::format(" Name             : %s", m_code),
                                      String::format(" Description      : %s", description.c_str()),
                                      String::format(" BL Identifier    : %08X", identifier),
                                      String::format(" BL Logic Version : %X", logicVersion),
                                      String::format(" BL Version       : %s", version.c_str()),
                                  });
    const auto head = FileExporter::measured(
        String::format("| %-*s | %-*s | %-*s |", 3, "#", 14, "cardId", 14, "blacklisted"));
    FileExporter::writeTable(
        out, head, records.size(),
        [this](size_t i)
        {
            return String::format("| %3d | %-*s | %-*s |", static_cast<int>(i + 1), 14,
                                  records.cardId(i).c_str(), 14, records.blacklisted(i) ? "YES" : "NO");
        },
        "| Total Entries : ");
    return FileExporter::finish(out);
}

} // namespace Backend
