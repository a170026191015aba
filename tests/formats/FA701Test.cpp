/*
 * Checks how FileParser reads an FA701 file: a 24-byte header, then four sections in a fixed
 * order. Each section is a 12-byte section header with a record count, followed by fixed-size
 * records: products (194 bytes), card issuers (115), card media (120) and product names (332). The
 * helpers below build these records field by field and check their sizes. The tests cover JSON and
 * golden reports, which JSON keys appear, files cut inside a section, counts larger than the
 * records present, record objects used on their own, and the header reader.
 */
#include "FA701.h"
#include "FA702.h"
#include "FA703.h"
#include "FA704.h"
#include "FA706.h"
#include "FileParser.h"
#include "FormatFixture.h"

#include <unistd.h>

namespace
{

using namespace FormatFixture;

Bytes header()
{
    // A five-character message id, the version and revision characters, the 14-character apply
    // date and three more bytes: 24 bytes in all.
    return concat({text("MM701", 5), {'1', '3'}, text("20261201000000", 14), {0xEE, 0xEE, 0xEE}});
}

// A 12-byte section header (5-character code, 4-byte count, three filler bytes) followed by the
// given records. The count is written as given and is not taken from the records.
Bytes section(const char* code, uint64_t count, const std::vector<Bytes>& records = {})
{
    Bytes bytes = concat({text(code, 5), number(count, 4), {0xEE, 0xEE, 0xEE}});
    for (const Bytes& record : records)
        bytes = concat({bytes, record});
    return bytes;
}

// A product; `flags` are the characters of benefitProduct, passAnonymousCard, titPassMenuDisplay,
// titPassReplace, acimPassMenuDisplay and groupPass.
Bytes product(const char* prefix, uint8_t controlCode, const char* flags, Bytes zones, uint64_t price)
{
    // Exactly six bytes are taken, so a zero byte among the flags is kept, as in the second
    // product of the golden case.
    const Bytes flag = Bytes(flags, flags + 6);
    const Bytes bytes = concat({text(prefix, 7),
                                text("Velta Issuer", 20),
                                text("0150", 4),
                                number(250, 4),
                                text("0075", 4),
                                number(100, 4),
                                number(5000, 4),
                                {controlCode},
                                text("R01", 3),
                                text("A01", 3),
                                text("G01", 3),
                                text("D01", 3),
                                text("M", 1),
                                text("Monthly pass", 40),
                                text("D", 1),
                                text("030", 3),
                                text("00090", 5),
                                text("01", 2),
                                text("060", 3),
                                text("012", 3),
                                number(price, 4),
                                text("Z", 1),
                                text("003", 3),
                                text("001", 3),
                                text("003", 3),
                                text("20261201000000", 14),
                                text("SL01", 4),
                                text("TT000001", 8),
                                text("U", 1),
                                text("0120", 4),
                                {flag[0]},
                                text("010", 3),
                                {flag[1]},
                                {flag[2]},
                                {flag[3]},
                                zones,
                                {flag[4]},
                                {0x05},
                                {0x06},
                                {flag[5]},
                                {0x02},
                                {0x09},
                                {0x14},
                                Bytes(14, 0xEE),
                                {0xEE}});
    // Each builder checks its own record length, so a change to a field width shows up here before
    // any parsing result does.
    EXPECT_EQ(bytes.size(), 194u);
    return bytes;
}

Bytes issuer(const char* prefix, uint8_t controlCode, uint64_t maxBalance)
{
    const Bytes bytes = concat({text(prefix, 7),
                                text("Card Issuer One", 20),
                                text("0100", 4),
                                number(11, 4),
                                text("0200", 4),
                                number(22, 4),
                                number(33, 4),
                                text("0300", 4),
                                {controlCode},
                                number(44, 4),
                                number(55, 4),
                                number(66, 4),
                                number(77, 4),
                                number(maxBalance, 4),
                                number(88, 4),
                                text("20261202", 8),
                                text("024", 3),
                                Bytes(27, 0xEE),
                                {0xEE}});
    EXPECT_EQ(bytes.size(), 115u);
    return bytes;
}

Bytes medium(const char* id, const std::string& name, uint8_t saleControl, uint8_t anonReduced)
{
    const Bytes bytes = concat({text(id, 3),
                                text(name, 100),
                                number(1250, 4),
                                text("20261203", 8),
                                text("B", 1),
                                {saleControl},
                                {anonReduced},
                                {0xEE},
                                {0xEE}});
    EXPECT_EQ(bytes.size(), 120u);
    return bytes;
}

Bytes productName(const char* agency, uint8_t use)
{
    const Bytes bytes = concat({text(agency, 3),
                                text("M", 1),
                                text("Monthly", 40),
                                text("NC00000001", 10),
                                text("G01", 3),
                                text("City passes", 40),
                                text("NC00000002", 10),
                                text("D01", 3),
                                text("Adult monthly", 40),
                                text("NC00000003", 10),
                                text("Monthly adult pass", 40),
                                text("Monthly adult pass valid on every line of the city network", 100),
                                {use},
                                Bytes(30, 0xEE),
                                {0xEE}});
    EXPECT_EQ(bytes.size(), 332u);
    return bytes;
}

const char* const kName = "FA701.20260101.20261201";

using FA701Test = Files;

TEST_F(FA701Test, FilesGiveTheirJsonAndGoldenReport)
{
    struct Case
    {
        const char* golden;
        Bytes content;
    };
    // The second product's flags are a six-byte std::string: "N0 Y", a zero byte, then "1". The
    // string lives until the end of the full expression, so its c_str() stays valid while
    // product() copies six bytes. A price of 0xFFFFFFFF is the largest 4-byte value.
    const Case cases[] = {
        // Every field distinct; true flags from Y, y and 1, false ones from N, 0, a blank and a zero
        // byte; control bytes printed as two hex digits; a 100-character product name printed whole.
        {"FA701",
         concat({header(),
                 section("FA702", 2,
                         {product("6543210", 10, "Yy1N0 ", {0x0A, 0x1F}, 45000),
                          product("6543211", 0x1F,
                                  std::string("N0 Y\0"
                                              "1",
                                              6)
                                      .c_str(),
                                  {0x00, 0x00}, 0xFFFFFFFF)}),
                 section("FA703", 2, {issuer("1111111", 0x1F, 100000), issuer("2222222", 0x00, 0xFFFFFFFF)}),
                 section("FA704", 2,
                         {medium("001", std::string(100, 'P'), 1, 0), medium("002", "Student card", 0, 1)}),
                 section("FA706", 2, {productName("A01", 'Y'), productName("A02", 'N')})})},
        {"FA701.empty", concat({header(), section("FA702", 0), section("FA703", 0), section("FA704", 0),
                                section("FA706", 0)})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.golden);
        expectGoldenForms(Backend::FileParser::parse(make(kName, c.content)), c.golden);
    }
}

TEST_F(FA701Test, JsonHasAKeyForEachSectionWithRecordsWhateverTheSectionCodes)
{
    const char* const codes[] = {"FA702", "FA703", "FA704", "FA706"};
    for (int mask = 0; mask < 16; ++mask)
    {
        SCOPED_TRACE(mask);
        // Bit i of mask says whether section i gets one record, so the 16 masks cover every subset
        // of the four sections.
        const auto has = [mask](int i) { return (mask & (1 << i)) != 0; };
        // Every section is labelled ZZZZZ: the codes in the file are not compared, each section is
        // read by its place. A section without records has no record bytes either.
        Bytes file = header();
        // The issuer's prefix "2" fills a 7-character field, and the check below expects it back
        // as "2".
        const Bytes records[] = {product("1", 1, "YYYYYY", {1, 2}, 3), issuer("2", 2, 3),
                                 medium("3", "card", 1, 1), productName("4", 'Y')};
        // These keys are in every FA701 JSON; a section code is added only when its section has a
        // record.
        std::vector<std::string> expected = {"fileId",   "description", "versionId",
                                             "filename", "path",        "applyDate"};
        for (int i = 0; i < 4; ++i)
        {
            // Passing has(i) as the count gives 0 or 1, which matches the records appended.
            file = concat({file, section("ZZZZZ", has(i),
                                         has(i) ? std::vector<Bytes>{records[i]} : std::vector<Bytes>{})});
            if (has(i))
                expected.push_back(codes[i]);
        }

        const auto fa701 = Backend::FileParser::parseFA701(make(kName, file));

        ASSERT_NE(fa701, nullptr);
        std::vector<std::string> keys;
        const auto json = fa701->toJson();
        for (const auto& member : json.items())
            keys.push_back(member.key());
        // The keys are compared as a sequence, so their order in the JSON counts as well.
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(fa701->fa702.count, has(0) ? 1u : 0u);
        EXPECT_EQ(fa701->fa703.count, has(1) ? 1u : 0u);
        EXPECT_EQ(fa701->fa704.count, has(2) ? 1u : 0u);
        EXPECT_EQ(fa701->fa706.count, has(3) ? 1u : 0u);
        if (has(1))
        {
            EXPECT_EQ(json["FA703"][0]["cardPrefix"], "2");
        }
    }
}

TEST_F(FA701Test, FileCutWithinTheCardIssuersKeepsTheIssuersItHoldsAndEndsTheSections)
{
    Bytes content = concat({header(), section("FA702", 1, {product("1", 1, "YYYYYY", {1, 2}, 3)}),
                            section("FA703", 3, {issuer("1111111", 1, 2), issuer("2222222", 3, 4)})});
    // Header 24 + product section 206 + issuer section 12 + two issuers 230 = 472 bytes, and
    // cutting 100 leaves 372. The issuers start at byte 242, so the first one is whole (242 to
    // 357) and the second has only its first 15 bytes.
    content.resize(content.size() - 100);

    const auto file = Backend::FileParser::parseFA701(make(kName, content));

    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fa702.count, 1u);
    // The third issuer announced does not begin in the file and is not made up.
    ASSERT_EQ(file->fa703.count, 2u);
    const auto json = file->toJson();
    ASSERT_EQ(json["FA703"].size(), 2u);
    EXPECT_EQ(json["FA703"][0]["cardPrefix"], "1111111");
    // Fifteen bytes of the second issuer are in the file: its prefix and eight bytes of its name.
    EXPECT_EQ(json["FA703"][1]["cardPrefix"], "2222222");
    EXPECT_EQ(json["FA703"][1]["issuerName"], "Card Iss");
    // Fields past the end of the file come out as zero.
    EXPECT_EQ(json["FA703"][1]["reloadFeeAmount"], 0u);
    EXPECT_EQ(file->fa704.count, 0u);
    EXPECT_EQ(file->fa706.count, 0u);
    EXPECT_FALSE(json.contains("FA704"));
}

TEST_F(FA701Test, CountIsBoundedByTheRecordsThatBeginInTheFile)
{
    struct Case
    {
        const char* name;
        uint64_t count;
        size_t bytesAfterHeader; // of card issuer records, 115 bytes each
        size_t records;
    };
    // The first case holds one whole issuer and 10 bytes of the next, so 2 records begin in the
    // file. In the last case the count is 1, so the second issuer's bytes are read as what follows
    // the issuer section rather than as an issuer; the product names still have no record.
    const Case cases[] = {
        {"largest count, one issuer and ten bytes", 0xFFFFFFFF, 125, 2},
        {"largest count, nothing after the header", 0xFFFFFFFF, 0, 0},
        {"16-bit count, nothing after the header", 65535, 0, 0},
        {"count below the issuers in the file: the rest is read as card media", 1, 230, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes records;
        // Whole issuers are appended until the length is reached, and then the tail is cut to the
        // exact byte count.
        while (records.size() < c.bytesAfterHeader)
            records = concat({records, issuer("1234567", 1, 2)});
        records.resize(c.bytesAfterHeader);
        const Bytes content = concat({header(), section("FA702", 0), section("FA703", c.count), records});

        const auto file = Backend::FileParser::parseFA701(make(kName, content));

        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->fa703.count, c.records);
        const auto json = file->toJson();
        // value() returns an empty array when the FA703 key is absent, so a case without issuers
        // checks nothing here.
        for (const auto& issuer : json.value("FA703", nlohmann::ordered_json::array()))
            EXPECT_EQ(issuer["cardPrefix"], "1234567");
        EXPECT_EQ(file->fa706.count, 0u);
    }
}

TEST_F(FA701Test, RecordsOpenNoFileEvenWhenOneOfTheirNameExists)
{
    // On glibc, getcwd(nullptr, 0) returns an allocated copy of the path; it is freed below once
    // the test is back in that folder.
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Creates files named after each record code in the working folder, so that opening a file by
    // its code would succeed there.
    for (const char* code : {"FA702", "FA703", "FA704", "FA706"})
        make(code, {'x'});

    // The records are built while those files exist, and each must still report no open file and
    // an empty version.
    const Backend::FA702 product;
    const Backend::FA703 issuer;
    const Backend::FA704 medium;
    const Backend::FA706 name;

    // The old working folder is restored before the checks.
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
    const std::pair<const OperatingFile*, const char*> records[] = {
        {&product, "Regional Product IDs"},
        {&issuer, "Card Issuer List"},
        {&medium, "Regional Card Product IDs"},
        {&name, "Product Names"},
    };
    for (const auto& record : records)
    {
        SCOPED_TRACE(record.second);
        EXPECT_FALSE(record.first->isOpen());
        EXPECT_EQ(record.first->description, record.second);
        EXPECT_EQ(record.first->versionId(), "");
        EXPECT_FALSE(record.first->toJson().contains("fileId"));
    }
    EXPECT_EQ(product.fileId(), "FA702");
    EXPECT_EQ(name.fileId(), "FA706");
    // The JSON form of an empty record still has every key.
    EXPECT_EQ(product.toJson().size(), 43u);
    EXPECT_EQ(product.toJson()["psccsAllowedZones"], "");
    EXPECT_EQ(issuer.toJson().size(), 17u);
    EXPECT_EQ(medium.toJson().size(), 7u);
    EXPECT_EQ(name.toJson().size(), 13u);
}

TEST_F(FA701Test, HeaderFieldsAreKeptAndVersionIsTheApplyDate)
{
    const auto file = Backend::FileParser::parseFA701(make(kName, header()));

    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->messageId, "MM701");
    // Version and revision are kept as single characters.
    EXPECT_EQ(file->messageVer, '1');
    EXPECT_EQ(file->messageRev, '3');
    EXPECT_EQ(file->versionId(), "20261201000000");
    EXPECT_EQ(file->toJson()["versionId"], "20261201000000");
}

TEST_F(FA701Test, HeaderReaderTakesTheNext24BytesOfTheOpenFile)
{
    struct Case
    {
        const char* name;
        Bytes content;
        Backend::FA701::Header expected;
        int64_t left;
    };
    // After a whole header, the 12 bytes of an empty section remain. A header cut at 12 bytes
    // gives the id, both characters and the first five date characters, "20261". An empty file
    // gives empty text and zero characters. Nothing remains in either short case.
    const Case cases[] = {
        {"whole header and a section after it",
         concat({header(), section("FA702", 0)}),
         {"MM701", '1', '3', "20261201000000"},
         12},
        {"header cut in its apply date", cut(header(), 12), {"MM701", '1', '3', "20261"}, 0},
        {"empty file", {}, {"", 0, 0, ""}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The file is opened here, so the reader is tested on an open file at its current
        // position.
        File file(make(kName, c.content), File::Read);
        ASSERT_TRUE(file.isOpen());

        const Backend::FA701::Header header = Backend::FileParser::readFA701Header(file);

        EXPECT_EQ(header.messageId, c.expected.messageId);
        EXPECT_EQ(header.messageVer, c.expected.messageVer);
        EXPECT_EQ(header.messageRev, c.expected.messageRev);
        EXPECT_EQ(header.applyDate, c.expected.applyDate);
        // remaining() shows the reader used 24 bytes, or every byte when the file has fewer.
        EXPECT_EQ(file.remaining(), c.left);
    }
}

} // namespace
