/*
 * Checks that FileParser reads FA307 and FA308 card blacklist files into the right class. The
 * tests expect the right JSON, an exported report equal to its golden copy, a prefix taken from
 * the file name, and a record range rather than loaded entries. make() writes each file into the
 * fixture's temporary folder as a 32-byte header followed by entry bytes.
 */
#include "FA307.h"
#include "FA308.h"
#include "FileExporter.h"
#include "FileParser.h"
#include "FormatFixture.h"

#include "LogCapture.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{

using FormatFixture::Bytes;
using FormatFixture::kGolden;

// Header: identifier 0x01020304, logic version 0x0A, version 20261201123456, then 20 bytes that
// are not read.
Bytes header()
{
    // The first four bytes, 0x01020304, give the identifier 16909060 seen in the JSON, and the
    // fifth gives logic version 10. The next seven bytes appear digit for digit as the version
    // "20261201123456".
    Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x20, 0x26, 0x12, 0x01, 0x12, 0x34, 0x56};
    // The padding runs up to byte 32, where entries start; a later test expects records.offset to
    // be 32.
    bytes.resize(32, 0xEE);
    return bytes;
}

// Appends b to a; `a` is taken by value so that it can be extended and returned.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The temporary folder, file writer and JSON form of the shared format fixture.
class BlacklistTest : public FormatFixture::Files
{
};

TEST_F(BlacklistTest, FilesGiveTheirJsonAndGoldenReport)
{
    struct Case
    {
        const char* name; // file name, and the name of its golden report
        Bytes content;
        const char* json;
    };
    // FA307 entries are 8 bytes: a 7-byte card id printed in hex, then a flag of which only bit 7
    // counts, so 0x80 is true and 0x7F false. The trailing {0x12, 0x34} is filled with zeros to
    // "12340000000000". FA308 entries are 5 bytes. 0x39 0x30 0x00 0x00 read little-endian is
    // 12345, padded to "000012345", while 0xFFFFFFFF keeps all ten digits. A file with no bytes
    // gives a zero identifier, version and logic version.
    const Case cases[] = {
        // 8-byte entries: card id as hex; the flag's bit 7 alone counts; a last entry of two bytes is
        // completed with zeros.
        {"FA307.300111",
         header() + Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
                          0x00, 0x7F, 0x12, 0x34},
         R"({"fileId":"FA307.300111","description":"Card Blacklist","versionId":"20261201123456",)"
         R"("filename":"FA307.300111","blIndentifer":16909060,"blLogicVersion":10,"blVersion":"20261201123456",)"
         R"("data":[{"cardId":"01020304050607","blacklisted":true},{"cardId":"AABBCCDDEEFF00","blacklisted":false},)"
         R"({"cardId":"12340000000000","blacklisted":false}]})"},
        // 5-byte entries: little-endian card numbers, at least nine digits.
        {"FA308.000001",
         header() +
             Bytes{0x01, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x39, 0x30, 0x00, 0x00, 0x7F},
         R"({"fileId":"FA308.000001","description":"Variable Card Blacklist","versionId":"20261201123456",)"
         R"("filename":"FA308.000001","blIndentifer":16909060,"blLogicVersion":10,"blVersion":"20261201123456",)"
         R"("data":[{"cardId":"000000001","blacklisted":true},{"cardId":"4294967295","blacklisted":true},)"
         R"({"cardId":"000012345","blacklisted":false}]})"},
        // A name that goes on after "300111" has 5-byte entries.
        {"FA307.300111.1", header() + Bytes{0x01, 0x00, 0x00, 0x00, 0xFF},
         R"({"fileId":"FA307.300111.1","description":"Card Blacklist","versionId":"20261201123456",)"
         R"("filename":"FA307.300111.1","blIndentifer":16909060,"blLogicVersion":10,"blVersion":"20261201123456",)"
         R"("data":[{"cardId":"000000001","blacklisted":true}]})"},
        // A header and nothing else.
        {"FA307.empty", header(),
         R"({"fileId":"FA307.empty","description":"Card Blacklist","versionId":"20261201123456",)"
         R"("filename":"FA307.empty","blIndentifer":16909060,"blLogicVersion":10,"blVersion":"20261201123456",)"
         R"("data":[]})"},
        // No bytes at all.
        {"FA308.zero",
         {},
         R"({"fileId":"FA308.zero","description":"Variable Card Blacklist","versionId":"00000000000000",)"
         R"("filename":"FA308.zero","blIndentifer":0,"blLogicVersion":0,"blVersion":"00000000000000",)"
         R"("data":[]})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = make(c.name, c.content);

        const std::shared_ptr<OperatingFile> file = Backend::FileParser::parse(path);

        ASSERT_NE(file, nullptr);
        // The parsed object is expected to have no file open.
        EXPECT_FALSE(file->isOpen());
        EXPECT_EQ(jsonOf(*file).dump(), c.json);
        expectAnswersOfJsonForm(file);
        // The report is exported beside the input and compared with the golden report of the same
        // name.
        const std::string report = Utils::combinePath(dir, std::string(c.name) + ".txt");
        EXPECT_TRUE(Backend::FileExporter::exportTo(report, file));
        EXPECT_EQ(FormatFixture::contents(report),
                  FormatFixture::contents(Utils::combinePath(kGolden, std::string(c.name) + ".txt")));
    }
}

TEST_F(BlacklistTest, EachCodeHasItsOwnClass)
{
    const auto fa307 = Backend::FileParser::parse(make("FA307.1", header()));
    const auto fa308 = Backend::FileParser::parse(make("FA308.1", header()));

    EXPECT_NE(std::dynamic_pointer_cast<Backend::FA307>(fa307), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<Backend::FA308>(fa307), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<Backend::FA308>(fa308), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<Backend::FA307>(fa308), nullptr);
    EXPECT_EQ(fa307->toString(), "FA307.1 (Card Blacklist)");
}

// Only the file name counts, so the dot in the folder "a.b" is ignored. A name without a dot is
// its own prefix.
TEST_F(BlacklistTest, PrefixIsTheFileNameAfterItsFirstDot)
{
    const std::pair<const char*, const char*> cases[] = {
        {"FA307.300111", "300111"},
        {"FA307.300111.1", "300111.1"},
        {"FA307", "FA307"},
        {"a.b/FA307.300111", "300111"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(Backend::FA307(Utils::combinePath(dir, c.first)).prefix(), c.second);
    }
}

// The object keeps where the entries lie, not the entries: every entry up to the end, a last
// partial one included, counted from the end of the header.
TEST_F(BlacklistTest, EntriesAreCountedWhereTheyLieInTheCopy)
{
    // FA307 holds 2 entries in 16 bytes and 3 in 17, the last one partial. FA308 holds 3 in 15
    // bytes, and a single byte still counts as 1.
    const struct
    {
        const char* name;
        Bytes content;
        uint64_t count;
    } cases[] = {
        {"FA307.300111", header() + Bytes(16, 0x80), 2},
        {"FA307.300111", header() + Bytes(17, 0x80), 3},
        {"FA308.000001", header() + Bytes(15, 0x80), 3},
        {"FA308.000001", header() + Bytes(1, 0x80), 1},
        {"FA307.none", header(), 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.content.size()) + " bytes");
        const auto file = std::dynamic_pointer_cast<Backend::CardBlacklist>(
            Backend::FileParser::parse(make(c.name, c.content)));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->records.offset, 32);
        EXPECT_EQ(file->records.count, c.count);
        EXPECT_EQ(jsonOf(*file)["data"].size(), c.count);
    }
}

} // namespace
