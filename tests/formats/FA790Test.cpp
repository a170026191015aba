/*
 * Checks the reading of FA790 message-text files. Each test builds a file from header and message
 * bytes with the FormatFixture helpers, writes it into the fixture's temporary folder and parses
 * it through FileParser. The golden test then compares the JSON form, the answers and the report
 * against stored files. The other tests check how the record count is read and bounded, and which
 * header fields appear in the JSON form.
 */
#include "FA790.h"
#include "FileParser.h"
#include "FormatFixture.h"

namespace
{

using namespace FormatFixture;

// Five-character id, version '1' and revision '0', a 14-character apply date, a 2-byte big-endian
// count and one trailing byte, 24 bytes in all.
Bytes header(uint64_t count)
{
    return concat({text("MM790", 5), {'1', '0'}, text("20261214103000", 14), number(count, 2), {0xEE}});
}

// Two-character language, 10-character code and a 100-byte text, blank-padded or cut, then one
// closing byte: 113 bytes per message.
Bytes message(const char* language, const char* code, const std::string& text100, uint8_t last = 0x5A)
{
    return concat({text(language, 2), text(code, 10), text(text100, 100), {last}});
}

using FA790Test = Files;

TEST_F(FA790Test, FilesGiveTheirJsonAndGoldenReport)
{
    struct Case
    {
        const char* golden;
        Bytes content;
    };
    const Case cases[] = {
        // A message padded with NUL bytes, one in UTF-8 with multi-byte characters, one that fills all
        // 100 bytes; the count announces a fourth message that the file does not hold, and none is made up.
        {"FA790",
         concat(
             {header(4), message("EN", "MSG0000001", std::string("Insert card") + std::string(89, '\0')),
              message("TR", "MSG0000002", "Kart\xC4\xB1 tak\xC4\xB1n\xC4\xB1z \xE2\x80\x94 \xC3\xBC\xC3\xA7"),
              message("DE", "MSG0000003", std::string(99, 'x') + "!")})},
        {"FA790.empty", header(0)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.golden);
        expectGoldenForms(Backend::FileParser::parse(make("FA790.20260101.20261214", c.content)), c.golden);
    }
}

TEST_F(FA790Test, CountIsUnsignedAndBoundedByTheMessagesInTheFile)
{
    // 0x8000 sets the count's high bit, so a signed 16-bit read would give -32768 instead of
    // 32768.
    const auto file =
        Backend::FileParser::parseFA790(make("FA790.2.3", concat({header(0x8000), message("EN", "A", "B")})));

    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->totalDataCnt, 32768);
    // The count announces 32768 messages but only one follows the header, so only one record is
    // kept.
    ASSERT_EQ(file->records.count, 1u);
    const auto json = file->toJson();
    ASSERT_EQ(json["data"].size(), 1u);
    EXPECT_EQ(json["data"][0]["message"], "B");
}

TEST_F(FA790Test, HeaderFieldsAreKeptAndVersionIsTheNames)
{
    const auto file = Backend::FileParser::parseFA790(make("FA790.7.8", header(0)));

    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->messageId, "MM790");
    EXPECT_EQ(file->messageVer, '1');
    EXPECT_EQ(file->messageRev, '0');
    EXPECT_EQ(file->applyDate, "20261214103000");
    // The name "FA790.7.8" supplies the version: its second dot-separated field, "7".
    EXPECT_EQ(file->versionId(), "7");
    const auto json = file->toJson();
    EXPECT_FALSE(json.contains("data"));
    EXPECT_FALSE(json.contains("messageId"));
}

} // namespace
