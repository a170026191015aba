// The README's reference of the operating-file kinds, taken at its word: a file of each kind is
// built from its row alone and read by the service's own readers, so the reference cannot drift
// from the code.

#include "FileParser.h"
#include "OperatingFile.h"
#include "String.h"
#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const std::string kReadme = Utils::combinePath(Utils::getPathFromFilepath(__FILE__), "../../README.md");
const std::string kVersion = "20260102030405";

// One row of the table: the kind and the cells after it, trimmed.
struct Row
{
    std::string kind, name, fileId, headerBytes, version, count, recordBytes;
};

std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> found;
    std::stringstream in(line.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|'))
        found.push_back(String::trim(cell));
    return found;
}

std::vector<Row> referenceRows()
{
    std::ifstream readme(kReadme);
    std::string line;
    while (std::getline(readme, line) && line != "#### Building an operating file by hand")
    {
    }
    std::vector<Row> rows;
    while (std::getline(readme, line) && line.rfind("####", 0) != 0)
    {
        if (line.rfind("| FA", 0) != 0)
            continue;
        const std::vector<std::string> row = cells(line);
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

// Two records of the row's size, each beginning with its own mark ("R1", "R2"); the count where
// the row puts it.
Bytes counted(const Row& row, Bytes bytes)
{
    const std::vector<int> count = numbers(row.count);
    if (count.size() == 2)
        put(bytes, count[0], bigEndian(2, count[1]));
    const int size = numbers(row.recordBytes).at(0);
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

} // namespace

TEST(ReadmeReferenceTest, AFileOfEveryKindBuiltFromItsRowIsReadAsTheRowSays)
{
    const std::vector<Row> rows = referenceRows();
    std::vector<std::string> kinds;
    for (const Row& row : rows)
        kinds.push_back(row.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"FA307", "FA308", "FA605", "FA606", "FA607", "FA612", "FA701",
                                               "FA790"}));
    TempDir dir("readme-reference");
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.kind);
        const std::string name =
            replaced(replaced(replaced(row.name, "`", ""), "<any>", "000001"), "<versionId>", kVersion);
        const bool sections = row.kind == "FA701";
        const Bytes content = sections ? sectioned(row, header(row)) : counted(row, header(row));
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
        ASSERT_EQ(json.value("data", nlohmann::ordered_json::array()).size(), 2u) << json.dump();
        // A blacklist's records run to the end; a counted kind's second record starts where the
        // row's size says.
        if (row.count.rfind("none", 0) != 0)
            EXPECT_EQ(json["data"][1].begin().value(), "R2") << json.dump();
    }
}
