// The documented reference of the operating-file kinds, taken at its word: a file of each kind is
// built from its row and its field tables alone and read by the service's own readers, and its
// example answers are what the service serves for the files they describe, so the reference
// cannot drift from the code.

#include "FileParser.h"
#include "FilesAnswer.h"
#include "OperatingFile.h"
#include "String.h"
#include "TableCells.h"
#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const std::string kReference =
    Utils::combinePath(Utils::getPathFromFilepath(__FILE__), "../../docs/operating-files.md");
const std::string kVersion = "20260102030405";

// One row of the table: the kind and the cells after it, trimmed.
struct Row
{
    std::string kind, name, fileId, headerBytes, version, count, recordBytes;
};

std::vector<Row> referenceRows()
{
    std::ifstream reference(kReference);
    std::string line;
    while (std::getline(reference, line) && line != "## Building an operating file by hand")
    {
    }
    std::vector<Row> rows;
    while (std::getline(reference, line) && line.rfind("#", 0) != 0)
    {
        if (line.rfind("| FA", 0) != 0)
            continue;
        const std::vector<std::string> row = tableCells(line);
        if (row.size() >= 7)
            rows.push_back({row[0], row[1], row[2], row[3], row[4], row[5], row[6]});
    }
    return rows;
}

std::vector<int> numbers(const std::string& text)
{
    std::vector<int> found;
    for (const std::string& piece : String::tokenizeV(text, ","))
    {
        if (!piece.empty() && std::isdigit(static_cast<unsigned char>(String::trim(piece)[0])))
            found.push_back(static_cast<int>(String::toInteger(String::trim(piece), 10)));
    }
    return found;
}

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

void put(Bytes& bytes, size_t offset, const Bytes& value)
{
    if (bytes.size() < offset + value.size())
        bytes.resize(offset + value.size(), 0);
    std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

Bytes bigEndian(uint64_t value, int width)
{
    Bytes bytes(static_cast<size_t>(width));
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
    return bytes;
}

// The header with the versionId where the row puts it, in the row's encoding.
Bytes header(const Row& row)
{
    Bytes bytes(static_cast<size_t>(numbers(row.headerBytes).at(0)), 0);
    const std::vector<int> field = numbers(row.version);
    if (field.size() == 2 && row.version.find("bytes shown as hex") != std::string::npos)
        put(bytes, field[0], String::fromHex(kVersion));
    else if (field.size() == 2 && row.version.find("text") != std::string::npos)
        put(bytes, field[0], Bytes(kVersion.begin(), kVersion.end()));
    return bytes;
}

// Two records of that size, each beginning with its own mark ("R1", "R2"); the count where the
// row puts it.
Bytes counted(const Row& row, Bytes bytes, int size)
{
    const std::vector<int> count = numbers(row.count);
    if (count.size() == 2)
        put(bytes, count[0], bigEndian(2, count[1]));
    for (const char* mark : {"R1", "R2"})
    {
        Bytes record(static_cast<size_t>(size), 0);
        put(record, 0, Bytes(mark, mark + 2));
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

// Four sections, each of one record of the sizes the row gives, its count in its own header.
Bytes sectioned(const Row& row, Bytes bytes)
{
    const std::vector<int> count = numbers(row.count);
    for (int size : numbers(row.recordBytes))
    {
        Bytes section(12, 0);
        put(section, count.at(0), bigEndian(1, count.at(1)));
        section.resize(section.size() + static_cast<size_t>(size), 0);
        bytes.insert(bytes.end(), section.begin(), section.end());
    }
    return bytes;
}

// A file of the row: its name inside the archive and the size of its records.
struct Form
{
    std::string name;
    int recordBytes;
};

// The row's file, and a file of the other record form that its record cell names ("5, or 8 in a
// file named `FA307.300111`").
std::vector<Form> formsOf(const Row& row)
{
    std::vector<Form> forms = {
        {replaced(replaced(replaced(row.name, "`", ""), "<any>", "000001"), "<versionId>", kVersion),
         numbers(row.recordBytes).at(0)}};
    const std::string named = " in a file named `";
    const size_t at = row.recordBytes.find(named);
    if (at != std::string::npos)
    {
        const size_t begin = at + named.size();
        forms.push_back({row.recordBytes.substr(begin, row.recordBytes.find('`', begin) - begin),
                         std::stoi(row.recordBytes.substr(row.recordBytes.rfind("or ", at) + 3))});
    }
    return forms;
}

} // namespace

TEST(OperatingFilesReferenceTest, AFileOfEveryKindBuiltFromItsRowIsReadAsTheRowSays)
{
    const std::vector<Row> rows = referenceRows();
    std::vector<std::string> kinds;
    for (const Row& row : rows)
        kinds.push_back(row.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"FA307", "FA308", "FA605", "FA606", "FA607", "FA612", "FA701",
                                               "FA790"}));
    TempDir dir("reference-reference");
    std::vector<std::string> names;
    for (const Row& row : rows)
    {
        for (const Form& form : formsOf(row))
        {
            const std::string& name = form.name;
            names.push_back(name);
            SCOPED_TRACE(name);
            const bool sections = row.kind == "FA701";
            const Bytes content =
                sections ? sectioned(row, header(row)) : counted(row, header(row), form.recordBytes);
            const std::shared_ptr<OperatingFile> file = Backend::FileParser::parse(dir.write(name, content));
            ASSERT_TRUE(file);

            EXPECT_EQ(file->fileId(), row.fileId == "the whole file name" ? name : row.kind);
            EXPECT_EQ(file->versionId(), kVersion);
            const nlohmann::ordered_json json = file->toJson();
            if (sections)
            {
                for (const char* section : {"FA702", "FA703", "FA704", "FA706"})
                    EXPECT_EQ(json.value(section, nlohmann::ordered_json::array()).size(), 1u) << section;
                continue;
            }
            // Two records of the form's size: a blacklist read with the size of its other form would
            // find another number of records.
            ASSERT_EQ(json.value("data", nlohmann::ordered_json::array()).size(), 2u) << json.dump();
            // A blacklist's records run to the end; a counted kind's second record starts where the
            // row's size says.
            if (row.count.rfind("none", 0) != 0)
            {
                EXPECT_EQ(json["data"][1].begin().value(), "R2") << json.dump();
            }
        }
    }
    // Both record forms of the blacklists are in the table.
    EXPECT_EQ(std::count(names.begin(), names.end(), "FA307.300111"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "FA308.300111"), 1);
}

namespace
{

using Json = nlohmann::ordered_json;

// One row of a field table: where the field lies, how it is written, the key that serves it
// (empty when none does) and whether it holds the number of records.
struct FieldRow
{
    int offset = 0;
    int length = 0;
    std::string encoding;
    std::string key;
    bool count = false;
};

struct FieldTable
{
    int bytes = 0;
    std::vector<FieldRow> rows;
};

// The reference's part on building files by hand: its field tables by caption, and its example
// answers in order.
struct Reference
{
    std::map<std::string, FieldTable> tables;
    std::vector<Json> examples;
};

// The key of a "JSON key" cell: the name in its first backticks, unless the cell says "none".
std::string keyOf(const std::string& cell)
{
    if (cell.empty() || cell[0] != '`')
        return "";
    return cell.substr(1, cell.find('`', 1) - 1);
}

// The size that a caption such as "**FA605 record** (fare set), 24 bytes:" gives.
int captionBytes(const std::string& line)
{
    const size_t end = line.find(" bytes");
    if (end == std::string::npos)
        return 0;
    const size_t begin = line.find_last_not_of("0123456789", end - 1) + 1;
    return std::stoi(line.substr(begin, end - begin));
}

Reference fieldReference()
{
    std::ifstream reference(kReference);
    std::string line;
    while (std::getline(reference, line) && line != "## Building an operating file by hand")
    {
    }
    Reference found;
    std::string caption;
    std::string example;
    bool inExample = false;
    while (std::getline(reference, line) && line.rfind("## ", 0) != 0)
    {
        if (inExample && line == "```")
        {
            found.examples.push_back(Json::parse(example));
            inExample = false;
        }
        else if (inExample)
            example += line + "\n";
        else if (line == "```json")
        {
            inExample = true;
            example.clear();
        }
        else if (line.rfind("**", 0) == 0)
        {
            caption = line.substr(2, line.find("**", 2) - 2);
            found.tables[caption].bytes = captionBytes(line);
        }
        else if (!caption.empty() && line.size() > 2 && line[0] == '|' &&
                 std::isdigit(static_cast<unsigned char>(line[2])))
        {
            const std::vector<std::string> cell = tableCells(line);
            found.tables[caption].rows.push_back(
                {std::stoi(cell.at(0)), std::stoi(cell.at(1)), cell.at(2), keyOf(cell.at(3)),
                 cell.at(3).find("the number of records") != std::string::npos});
        }
    }
    return found;
}

// The tables a file of that name is made of: its header, then per block an optional section
// header and the records that the answer serves under the block's array.
struct Block
{
    std::string sectionHeader;
    std::string record;
    std::string array;
};

struct Plan
{
    std::string header;
    std::vector<Block> blocks;
};

Plan planOf(const std::string& name)
{
    const std::string kind = name.substr(0, 5);
    if (kind == "FA307" || kind == "FA308")
        return {"FA307 and FA308 header",
                {{"",
                  name.substr(6) == "300111" ? "FA307 and FA308 record of a `<code>.300111` file"
                                             : "FA307 and FA308 record",
                  "data"}}};
    if (kind == "FA701")
    {
        Plan plan{"FA701 header", {}};
        for (const char* section : {"FA702", "FA703", "FA704", "FA706"})
            plan.blocks.push_back({"FA701 section header", std::string(section) + " record", section});
        return plan;
    }
    if (kind == "FA790")
        return {"FA790 header", {{"", "FA790 record", "data"}}};
    return {"FA605, FA606, FA607 and FA612 header", {{"", kind + " record", "data"}}};
}

const FieldTable& tableOf(const Reference& reference, const std::string& caption)
{
    static const FieldTable none;
    const auto found = reference.tables.find(caption);
    if (found != reference.tables.end())
        return found->second;
    ADD_FAILURE() << "the reference has no table \"" << caption << "\"";
    return none;
}

Bytes littleEndian(uint64_t value, int width)
{
    Bytes bytes = bigEndian(value, width);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// The bytes of one field that serve the value, written as the row's encoding says; a field
// that serves nothing (or no value) is filled with '#', which no reader may take.
Bytes encode(const FieldRow& row, const Json& value)
{
    const auto length = static_cast<size_t>(row.length);
    if (value.is_null() || row.encoding == "char" || row.encoding == "reserved")
        return Bytes(length, '#');
    if (row.encoding == "text" || row.encoding == "UTF-8 text")
    {
        const std::string text = value.get<std::string>();
        EXPECT_LE(text.size(), length) << row.key;
        Bytes bytes(text.begin(), text.end());
        bytes.resize(length, ' ');
        return bytes;
    }
    if (row.encoding == "integer")
        return bigEndian(value.get<uint64_t>(), row.length);
    if (row.encoding == "integer LE")
        return littleEndian(std::stoull(value.get<std::string>()), row.length);
    if (row.encoding == "hex")
        return String::fromHex(value.get<std::string>());
    if (row.encoding == "flag")
        return Bytes(1, value.get<bool>() ? 'Y' : 'N');
    if (row.encoding == "flag bit 0x80")
        return Bytes(1, value.get<bool>() ? 0x80 : 0x00);
    ADD_FAILURE() << "an encoding that the reference does not explain: " << row.encoding;
    return Bytes(length, 0);
}

// The bytes of one header or record whose keyed fields take their values from the object.
Bytes fill(const FieldTable& table, const Json& values, uint64_t count)
{
    Bytes bytes;
    for (const FieldRow& row : table.rows)
    {
        EXPECT_EQ(row.offset, static_cast<int>(bytes.size())) << row.key;
        const Json value = row.count ? Json(count) : row.key.empty() ? Json() : values.value(row.key, Json());
        const Bytes field = encode(row, value);
        bytes.insert(bytes.end(), field.begin(), field.end());
    }
    return bytes;
}

// The file that serves the answer: its header from the answer's keys, its records from the
// objects of the answer's arrays.
Bytes fileOf(const Reference& reference, const Json& answer)
{
    const Plan plan = planOf(answer["filename"]);
    const auto records = [&](const Block& block) { return answer.value(block.array, Json::array()); };
    Bytes bytes = fill(tableOf(reference, plan.header), answer, records(plan.blocks.front()).size());
    for (const Block& block : plan.blocks)
    {
        const Json objects = records(block);
        if (!block.sectionHeader.empty())
        {
            const Bytes head = fill(tableOf(reference, block.sectionHeader), Json::object(), objects.size());
            bytes.insert(bytes.end(), head.begin(), head.end());
        }
        for (const Json& object : objects)
        {
            const Bytes record = fill(tableOf(reference, block.record), object, objects.size());
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
    }
    return bytes;
}

// A value for every keyed field of the table that fills the field's whole width, different from
// its neighbours' (n counts the fields of the file), so a field placed one byte off reads wrong.
Json sample(const FieldRow& row, int n)
{
    const auto length = static_cast<size_t>(row.length);
    if (row.encoding == "text")
        return std::string(length, static_cast<char>('A' + n % 26));
    if (row.encoding == "UTF-8 text")
    {
        std::string text;
        while (text.size() + 2 <= length)
            text += "\xC3\xBC";
        return text + std::string(length - text.size(), 'x');
    }
    if (row.encoding == "integer" || row.encoding == "integer LE")
    {
        uint64_t value = 0;
        for (size_t i = 0; i < length; ++i)
            value = value << 8 | static_cast<uint64_t>(1 + (n + static_cast<int>(i)) % 0x7F);
        if (row.encoding == "integer")
            return value;
        return String::format("%09llu", static_cast<unsigned long long>(value));
    }
    if (row.encoding == "hex")
    {
        std::string digits;
        for (size_t i = 0; i < length; ++i)
            digits += String::format("%02X", 0xA0 | ((n + static_cast<int>(i)) & 0x0F));
        return digits;
    }
    if (row.encoding == "flag" || row.encoding == "flag bit 0x80")
        return n % 2 == 0;
    return Json();
}

// Samples for the keyed fields of a header or record, n counting on over the whole file.
Json samples(const FieldTable& table, int& n, uint64_t count)
{
    Json values = Json::object();
    for (const FieldRow& row : table.rows)
    {
        ++n;
        if (row.count && !row.key.empty())
            values[row.key] = count;
        else if (!row.key.empty() && !row.count)
            values[row.key] = sample(row, n);
    }
    return values;
}

// What a file of that name is to serve when every field holds a sample: two records a block.
Json sampleAnswer(const Reference& reference, const std::string& name)
{
    const Plan plan = planOf(name);
    int n = 0;
    Json answer = samples(tableOf(reference, plan.header), n, 2);
    answer["filename"] = name;
    for (const Block& block : plan.blocks)
    {
        for (int i = 0; i < 2; ++i)
            answer[block.array].push_back(samples(tableOf(reference, block.record), n, 2));
    }
    return answer;
}

// Each value of the expected object, recursively, is served as given.
void expectServed(const Json& expected, const Json& served, const std::string& where)
{
    if (expected.is_object())
    {
        for (const auto& member : expected.items())
        {
            if (served.is_object() && served.contains(member.key()))
                expectServed(member.value(), served[member.key()], where + "/" + member.key());
            else
                ADD_FAILURE() << "not served: " << where << "/" << member.key();
        }
    }
    else if (expected.is_array())
    {
        ASSERT_TRUE(served.is_array()) << where;
        ASSERT_EQ(served.size(), expected.size()) << where;
        for (size_t i = 0; i < expected.size(); ++i)
            expectServed(expected[i], served[i], where + "/" + std::to_string(i));
    }
    else
        EXPECT_EQ(served, expected) << where;
}

// The plain answer that the service serves for the file.
Json served(const TempDir& dir, const std::string& name, const Bytes& content)
{
    const std::shared_ptr<OperatingFile> file = Backend::FileParser::parse(dir.write(name, content));
    if (!file)
    {
        ADD_FAILURE() << "not read: " << name;
        return Json();
    }
    return Json::parse(Backend::FilesAnswer::plain(*file));
}

const std::vector<std::string> kTables = {"FA307 and FA308 header",
                                          "FA307 and FA308 record",
                                          "FA307 and FA308 record of a `<code>.300111` file",
                                          "FA605, FA606, FA607 and FA612 header",
                                          "FA605 record",
                                          "FA606 record",
                                          "FA607 record",
                                          "FA612 record",
                                          "FA701 header",
                                          "FA701 section header",
                                          "FA702 record",
                                          "FA703 record",
                                          "FA704 record",
                                          "FA706 record",
                                          "FA790 header",
                                          "FA790 record"};

} // namespace

TEST(OperatingFilesReferenceTest, EveryFieldTableCoversItsBytesWithoutGapOrOverlap)
{
    const Reference reference = fieldReference();
    for (const std::string& caption : kTables)
    {
        SCOPED_TRACE(caption);
        const FieldTable& table = tableOf(reference, caption);
        int next = 0;
        for (const FieldRow& row : table.rows)
        {
            EXPECT_EQ(row.offset, next) << row.key;
            next = row.offset + row.length;
        }
        EXPECT_EQ(next, table.bytes);
        EXPECT_GT(table.bytes, 0);
    }
}

TEST(OperatingFilesReferenceTest, EveryFieldOfEveryKindBuiltFromItsTableIsServedUnderItsKey)
{
    const Reference reference = fieldReference();
    TempDir dir("reference-fields");
    for (const std::string name :
         {"FA307.000001", "FA307.300111", "FA308.000001", "FA308.300111", "FA605.000001", "FA606.000001",
          "FA607.000001", "FA612.000001", "FA701.000001", "FA790.20261201"})
    {
        SCOPED_TRACE(name);
        const Json expected = sampleAnswer(reference, name);
        expectServed(expected, served(dir, name, fileOf(reference, expected)), "");
    }
}

TEST(OperatingFilesReferenceTest, EachExampleAnswerIsWhatItsFileServes)
{
    const Reference reference = fieldReference();
    std::vector<std::string> kinds;
    TempDir dir("reference-examples");
    for (const Json& example : reference.examples)
    {
        const std::string name = example.value("filename", "");
        kinds.push_back(name.substr(0, 5));
        SCOPED_TRACE(name);
        Json answer = served(dir, name, fileOf(reference, example));
        ASSERT_TRUE(answer.is_object());
        // The folder of the unpacked copy is the service's own choice.
        answer["path"] = example["path"];
        EXPECT_EQ(answer, example) << answer.dump();
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"FA307", "FA308", "FA605", "FA606", "FA607", "FA612", "FA701",
                                               "FA790"}));
}

namespace
{

// The reference's table of the keys of each kind's answer: the kinds of a row and its keys, in order.
std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> keyOrders()
{
    std::ifstream reference(kReference);
    std::string line;
    while (std::getline(reference, line) && line != "| Kind | Keys of a plain answer, in order |")
    {
    }
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> rows;
    while (std::getline(reference, line) && line.rfind("|", 0) == 0)
    {
        const std::vector<std::string> cell = tableCells(line);
        if (cell.size() < 2 || cell[0].rfind("FA", 0) != 0)
            continue;
        std::vector<std::string> kinds;
        for (const std::string& kind : String::tokenizeV(cell[0], ","))
            kinds.push_back(String::trim(kind));
        std::vector<std::string> keys;
        for (const std::string& key : String::tokenizeV(cell[1], ","))
            keys.push_back(keyOf(String::trim(key)));
        rows.emplace_back(kinds, keys);
    }
    return rows;
}

// The name of a file of the kind, as the examples name them.
std::string nameOfKind(const std::string& kind)
{
    return kind == "FA790" ? "FA790.20261201" : kind + ".000001";
}

} // namespace

TEST(OperatingFilesReferenceTest, EveryKindServesItsKeysInTheOrderTheReferenceLists)
{
    const Reference reference = fieldReference();
    const auto rows = keyOrders();
    std::vector<std::string> kinds;
    TempDir dir("reference-keys");
    for (const auto& row : rows)
    {
        for (const std::string& kind : row.first)
        {
            kinds.push_back(kind);
            SCOPED_TRACE(kind);
            const std::string name = nameOfKind(kind);
            const Json answer = served(dir, name, fileOf(reference, sampleAnswer(reference, name)));
            std::vector<std::string> keys;
            for (const auto& member : answer.items())
                keys.push_back(member.key());
            EXPECT_EQ(keys, row.second);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"FA307", "FA308", "FA605", "FA606", "FA607", "FA612", "FA701",
                                               "FA790"}));
}

// "A short file is served as far as it goes": a count of 3 with 1 record present serves 1, and a
// record that the end cuts is served with its missing bytes as zero bytes.
TEST(OperatingFilesReferenceTest, AShortFileServesTheRecordsThatBeginInIt)
{
    const Reference reference = fieldReference();
    TempDir dir("reference-short");
    for (const std::string kind : {"FA605", "FA606", "FA607", "FA612", "FA790"})
    {
        SCOPED_TRACE(kind);
        const std::string name = nameOfKind(kind);
        Json answer = sampleAnswer(reference, name);
        const Json record = answer["data"][0];
        answer["data"] = Json::array({record});
        Bytes whole = fileOf(reference, answer);
        // The header announces 3 records.
        const std::string header = kind == "FA790" ? "FA790 header" : "FA605, FA606, FA607 and FA612 header";
        for (const FieldRow& row : tableOf(reference, header).rows)
        {
            if (row.count)
                put(whole, static_cast<size_t>(row.offset), bigEndian(3, row.length));
        }

        const Json one = served(dir, name, whole);
        ASSERT_EQ(one.value("data", Json::array()).size(), 1u) << one.dump();
        expectServed(record, one["data"][0], "one record");

        // One byte of a second record: a record of zero bytes, its texts empty.
        Bytes cut = whole;
        cut.push_back(0);
        const Json two = served(dir, name, cut);
        ASSERT_EQ(two.value("data", Json::array()).size(), 2u) << two.dump();
        for (const auto& member : two["data"][1].items())
        {
            if (member.value().is_string())
            {
                EXPECT_EQ(member.value(), "") << member.key();
            }
            else
            {
                EXPECT_EQ(member.value(), 0) << member.key();
            }
        }
    }
}
