#include "FA605.h"
#include "FA606.h"
#include "FA607.h"
#include "FA612.h"
#include "FA701.h"
#include "FA790.h"
#include "FileExporter.h"
#include "FileParser.h"
#include "FormatFixture.h"

#include <sstream>

namespace
{

using namespace FormatFixture;

// The common header: message id, the four characters 1 2 E C, create date, device id, version id,
// adoption date, the record count and a byte that is not read.
Bytes header(const char* code, uint64_t count)
{
    return concat({text(code, 5),
                   {'1', '2', 'E', 'C'},
                   text("20261201080000", 14),
                   text("DEV000001", 9),
                   text("20261214000001", 14),
                   text("20261215000000", 14),
                   number(count, 2),
                   {0xEE}});
}

// A name whose second field (the version) differs from the header's version id.
std::string nameOf(const char* code)
{
    return std::string(code) + ".20260101000009.20261216.20261202.1F2E";
}

Bytes fare(const char* id, const char* group, const char* detail, const char* discount, const char* begin,
           const char* end, uint64_t price)
{
    return concat({text(id, 5),
                   text(group, 3),
                   text(detail, 3),
                   text(discount, 2),
                   text(begin, 3),
                   text(end, 3),
                   number(price, 4),
                   {0x5A}});
}

Bytes profile(const char* code, const char* group, const char* identification, const std::string& name,
              const std::string& groupName, Bytes ages)
{
    return concat({text(code, 3),
                   text(group, 3),
                   text(identification, 1),
                   text(name, 40),
                   text(groupName, 100),
                   ages,
                   {0x5A}});
}

// The sixteen texts of a discount detail, each blank-padded to its width.
Bytes discount(const std::vector<std::string>& fields)
{
    const size_t widths[] = {3, 50, 10, 3, 50, 10, 2, 2, 3, 2, 2, 60, 40, 1, 1, 1};
    Bytes bytes;
    for (size_t i = 0; i < fields.size(); ++i)
        bytes = concat({bytes, text(fields[i], widths[i])});
    return concat({bytes, {0x5A}});
}

Bytes station(const std::vector<std::string>& fields, uint8_t last)
{
    const size_t widths[] = {3, 1, 2, 3, 5, 100, 100, 40, 6, 3, 3, 9, 2};
    Bytes bytes;
    for (size_t i = 0; i < fields.size(); ++i)
        bytes = concat({bytes, text(fields[i], widths[i])});
    return concat({bytes, {last}});
}

// The sixteenth line of a report is its column header.
std::string columnHeader(const std::string& report)
{
    std::istringstream lines(report);
    std::string line;
    for (int i = 0; i < 16 && std::getline(lines, line); ++i)
    {
    }
    return line;
}

using HeaderRecordsTest = Files;

TEST_F(HeaderRecordsTest, KindsGiveTheirJsonAndGoldenReport)
{
    struct Case
    {
        const char* golden;
        const char* code;
        Bytes content;
        size_t columnHeaderLength;
    };
    const Case cases[] = {
        // A blank-padded id comes out trimmed; the largest price is unsigned; the file ends five
        // bytes into the third fare, which keeps its id and nothing else.
        {"FA605", "FA605",
         concat({header("FA605", 3), fare("A1", "G01", "D01", "10", "S01", "S09", 1500),
                 fare("B2222", "G02", "D02", "20", "S02", "S08", 0xFFFFFFFF), text("C3333", 5)}),
         112},
        {"FA605.empty", "FA605", header("FA605", 0), 112},
        // Ages are binary: 00 12, 00 41, 00 FF, and two blanks, 20 20. A 40-character name widens its
        // row; names in UTF-8 and in ISO-8859-9 go through the charset conversion.
        {"FA606", "FA606",
         concat({header("FA606", 3),
                 profile("P01", "G01", "A", "Adult", "General public", number(0x00120041, 4)),
                 profile("P02", "G02", "S", std::string(40, 'N'), "Senior citizens", number(0x004100FF, 4)),
                 profile("P03", "G03", "C", "\xC3\x87ocuk \xC3\xB6\xC4\x9Frenci",
                         "\xDE\x65hir i\xE7i \xF6\xF0renci indirimi", {0x20, 0x20, 0x00, 0x07})}),
         146},
        // Bytes 128 to 136 hold 100500665: discount 10, rate 050, ages 06 and 65, all text; the
        // RFU text is in the JSON form only; a 50-character name fills its column, a longer UTF-8
        // one shifts the row.
        {"FA607", "FA607",
         concat(
             {header("FA607", 2),
              discount({"D01", std::string(50, 'M'), "NM00000001", "T01", "Student detail", "NM00000002",
                        "01", "10", "050", "06", "65", "Valid on weekdays", "reserved text", "Y", "N", "1"}),
              discount({"D02", "\xC3\x96\xC4\x9Fretmen " + std::string(44, 'x'), "NM00000003", "T02",
                        "Teacher", "NM00000004", "02", "20", "100", "18", "99", "", "", "N", "Y", "0"})}),
         381},
        // An address longer than its column and a long English name shift the row; the station name
        // is written whole at its end; byte 277 holds anything.
        {"FA612", "FA612",
         concat(
             {header("FA612", 2),
              station({"R01", "1", "T1", "A01", "S0001", "Merkez", "Central", "10.0.0.1", "L00001", "Z01",
                       "G01", "DEV000101", "F1"},
                      0x5A),
              station({"R02", "2", "T2", "A02", "S0002", std::string(100, 'S'), std::string(35, 'E'),
                       "fe80:0000:0000:0000:0202:b3ff:fe1e:8329", "L00002", "Z02", "G02", "DEV000102", "F2"},
                      0x00)}),
         209},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.golden);
        const std::shared_ptr<OperatingFile> file =
            Backend::FileParser::parse(make(nameOf(c.code), c.content));

        expectGoldenForms(file, c.golden);
        EXPECT_EQ(columnHeader(contents(Utils::combinePath(kGolden, std::string(c.golden) + ".txt"))).size(),
                  c.columnHeaderLength);
    }
}

TEST_F(HeaderRecordsTest, CountIsBoundedByTheRecordsThatBeginInTheFile)
{
    // A whole fare and ten bytes of a second one: its id, group and detail are there, the rest is not.
    const Bytes fares =
        concat({fare("A1111", "G01", "D01", "10", "S01", "S09", 250), text("B2222G02D02", 11)});
    struct Case
    {
        const char* name;
        const char* code;
        Bytes content;
        uint32_t count;
        size_t records;
    };
    const Case cases[] = {
        {"largest count over a whole and a cut record", "FA605", concat({header("FA605", 0xFFFF), fares}),
         0xFFFF, 2},
        {"count above the records, nothing after the header", "FA605", header("FA605", 3), 3, 0},
        {"count below the records in the file", "FA605", concat({header("FA605", 1), fares}), 1, 1},
        {"largest count in a 62-byte station file", "FA612", cut(header("FA612", 0xFFFF), 62), 0xFFFF, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = Backend::FileParser::parse(make(nameOf(c.code), c.content));

        ASSERT_NE(file, nullptr);
        const auto json = file->toJson();
        EXPECT_EQ(json.contains("data") ? json["data"].size() : 0u, c.records);
        if (const auto fares = std::dynamic_pointer_cast<Backend::FA605>(file))
        {
            EXPECT_EQ(fares->header.recordCount, c.count);
            ASSERT_EQ(fares->records.count, c.records);
            if (c.records == 2)
            {
                const auto& fare = json["data"][1];
                EXPECT_EQ(fare["fareSetId"], "B2222");
                EXPECT_EQ(fare["prodDetailId"], "D02");
                EXPECT_EQ(fare["discntCd"], "");
                EXPECT_EQ(fare["salePrc"], 0u);
            }
        }
    }
}

TEST_F(HeaderRecordsTest, FileShorterThanItsHeaderHasNoRecords)
{
    Bytes content = header("FA606", 5);
    content.resize(40);

    const auto file = Backend::FileParser::parseFA606(make(nameOf("FA606"), content));

    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->header.deviceId, "DEV000001");
    EXPECT_EQ(file->header.versionId, "20261214");
    EXPECT_EQ(file->header.adptDate, "");
    EXPECT_EQ(file->header.recordCount, 0u);
    EXPECT_EQ(file->records.count, 0u);
    EXPECT_FALSE(file->toJson().contains("data"));
}

TEST_F(HeaderRecordsTest, VersionIsTheHeadersWhileTheDateFunctionsReadTheName)
{
    const auto file = Backend::FileParser::parse(make(nameOf("FA612"), header("FA612", 0)));

    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileId(), "FA612");
    EXPECT_EQ(file->versionId(), "20261214000001");
    EXPECT_EQ(file->createDate(), "20261202");
    EXPECT_EQ(file->adoptionDate(), "20261216");
    const auto json = file->toJson();
    EXPECT_EQ(json["versionId"], "20261214000001");
    EXPECT_EQ(json["createDate"], "20261201080000");
    EXPECT_EQ(json["adptDate"], "20261215000000");
}

TEST_F(HeaderRecordsTest, ReportNeedsTheCodeAsTheWholeFileId)
{
    // The path holds the code, so the file is read; its fileId is more than the code, so no report.
    const auto file = Backend::FileParser::parse(make("FA607x.1", header("FA607", 0)));
    const std::string report = Utils::combinePath(dir, "report.txt");

    ASSERT_NE(std::dynamic_pointer_cast<Backend::FA607>(file), nullptr);
    EXPECT_FALSE(Backend::FileExporter::exportTo(report, file));
    EXPECT_FALSE(Utils::fileExists(report));
}

TEST_F(HeaderRecordsTest, ReportIntoAMissingFolderFails)
{
    const auto file = Backend::FileParser::parseFA605(make(nameOf("FA605"), header("FA605", 0)));

    EXPECT_FALSE(Backend::FileExporter::exportFA605(Utils::combinePath(dir, "missing/report.txt"), file));
}

TEST_F(HeaderRecordsTest, KindIsTheFirstCodeOfTheOrderFoundInThePath)
{
    using Parsed = std::shared_ptr<OperatingFile>;
    const std::pair<const char*, bool (*)(const Parsed&)> cases[] = {
        {"FA605.files/FA790.1",
         [](const Parsed& f) { return !!std::dynamic_pointer_cast<Backend::FA790>(f); }},
        {"FA790.files/FA701.1",
         [](const Parsed& f) { return !!std::dynamic_pointer_cast<Backend::FA701>(f); }},
        {"FA606.FA605", [](const Parsed& f) { return !!std::dynamic_pointer_cast<Backend::FA605>(f); }},
        {"FA607.FA606", [](const Parsed& f) { return !!std::dynamic_pointer_cast<Backend::FA606>(f); }},
        {"FA612.FA607", [](const Parsed& f) { return !!std::dynamic_pointer_cast<Backend::FA607>(f); }},
        {"FA612.1", [](const Parsed& f) { return !!std::dynamic_pointer_cast<Backend::FA612>(f); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        const std::string path = Utils::combinePath(dir, c.first);
        Utils::makePath(Utils::getPathFromFilepath(path));

        EXPECT_TRUE(c.second(Backend::FileParser::parse(make(c.first, {}))));
    }
}

} // namespace
