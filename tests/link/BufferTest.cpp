/*
 * Tests Buffer, a byte container with a read cursor. Push methods append fixed-width fields at the
 * end, pop methods read at the cursor and advance it, and read and write methods work at a given
 * offset without touching the cursor. Each table case applies one lambda to a fresh Buffer and
 * compares the hex of its whole content, so the cursor plays no part in the expected strings.
 * Other tests follow the cursor through copy, assign and clear, and check the stream constructor,
 * the text forms and the CRC values.
 */
#include "Buffer.h"

#include "Date.h"
#include "DateTime.h"
#include "String.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

namespace
{

// Drops the spaces so expected bytes can be written in groups: "0A BC" becomes "0ABC" and then
// {0x0A, 0xBC}.
std::vector<unsigned char> bytes(std::string hex)
{
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return String::fromHex(hex);
}

// Hex of all the data from offset 0, whatever the cursor; the expected strings show it in upper
// case.
std::string hexOf(const Buffer& buffer)
{
    return String::toHex(buffer.data());
}

// One push case: the name shown by SCOPED_TRACE, the call made on an empty Buffer, and the hex
// expected of the result.
struct PushCase
{
    const char* name;
    std::function<void(Buffer&)> push;
    const char* expected;
};

TEST(BufferTest, PushAppendsFieldsCutOrPaddedToWidth)
{
    // These cases fix the width rules. Text is padded with blanks (0x20) and hex or byte vectors
    // with zeros, and longer values keep their leading part. Width 0 keeps the whole value for
    // text and hex but writes nothing for an integer. An odd hex string gets a leading zero
    // nibble, so "ABC" in 2 bytes is 0A BC. An integer keeps its low bytes big-endian, so
    // 0x12345678 in 2 bytes gives 56 78, and a width above 8 or below 0 gives 8 bytes. Dates are
    // ASCII digits.
    const PushCase cases[] = {
        {"str padded with blanks", [](Buffer& b) { b.pushStr("AB", 5); }, "4142202020"},
        {"str cut", [](Buffer& b) { b.pushStr("ABCDEFG", 3); }, "414243"},
        {"str width 0 whole", [](Buffer& b) { b.pushStr("ABCDEFG", 0); }, "41424344454647"},
        {"empty str width 0", [](Buffer& b) { b.pushStr("", 0); }, ""},
        {"str keeps inner NUL", [](Buffer& b) { b.pushStr(std::string("A\0B", 3), 4); }, "41004220"},
        {"hex odd length", [](Buffer& b) { b.pushHex("ABC", 2); }, "0ABC"},
        {"hex padded with zeros", [](Buffer& b) { b.pushHex("1", 3); }, "010000"},
        {"hex cut", [](Buffer& b) { b.pushHex("0102030405", 2); }, "0102"},
        {"empty hex", [](Buffer& b) { b.pushHex("", 2); }, "0000"},
        {"hex lower case", [](Buffer& b) { b.pushHex("abcd", 0); }, "ABCD"},
        {"int low bytes", [](Buffer& b) { b.pushInt(0x12345678, 2); }, "5678"},
        {"int width above 8", [](Buffer& b) { b.pushInt(1, 9); }, "0000000000000001"},
        {"int negative width", [](Buffer& b) { b.pushInt(1, -1); }, "0000000000000001"},
        {"int width 0", [](Buffer& b) { b.pushInt(7, 0); }, ""},
        {"int negative value", [](Buffer& b) { b.pushInt(-1, 3); }, "FFFFFF"},
        {"vec padded",
         [](Buffer& b) {
             // Three bytes in a width of 5, so two zero bytes follow.
             b.pushVec({1, 2, 3}, 5);
         },
         "0102030000"},
        {"vec cut",
         [](Buffer& b) {
             b.pushVec({1, 2, 3}, 2);
         },
         "0102"},
        {"empty vec width 3", [](Buffer& b) { b.pushVec({}, 3); }, "000000"},
        {"date", [](Buffer& b) { b.pushDate(Date(2024, 3, 15)); }, "3230323430333135"},
        {"date-time",
         [](Buffer& b) { b.pushDateTime(DateTime::fromString("20240315102030", "%Y%m%d%H%M%S")); },
         "3230323430333135313032303330"},
    };
    for (const PushCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        c.push(buffer);
        // Each case starts from an empty Buffer, so the expected hex is the pushed field alone.
        EXPECT_EQ(hexOf(buffer), c.expected);
    }
}

// The bad digit is found before anything is appended: the buffer keeps its one starting byte after
// both the push and the write fail.
TEST(BufferTest, PushHexWithBadDigitThrowsAndAppendsNothing)
{
    Buffer buffer({0x01});
    try
    {
        buffer.pushHex("0G", 1);
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "Not a hex digit!");
    }
    EXPECT_THROW(buffer.writeHex("ZZ", 0, 1), std::invalid_argument);
    EXPECT_EQ(hexOf(buffer), "01");
}

// Unlike read, pop takes whatever is left when fewer bytes remain than asked for, and it gives
// zero or empty once the cursor is at the end. popStr drops the leading blank and the trailing
// NULs, so "20 41 42 00 00" gives "AB".
TEST(BufferTest, PopTakesWhatIsLeftAndStopsAtTheEnd)
{
    Buffer text(bytes("20 41 42 00 00"));
    EXPECT_EQ(text.popStr(5, ""), "AB");
    EXPECT_EQ(text.remaining(), 0u);

    Buffer blank(bytes("20 20 00"));
    EXPECT_EQ(blank.popStr(3, ""), "");

    Buffer hex(bytes("0A BC"));
    EXPECT_EQ(hex.popHex(2), "0ABC");

    Buffer shortInt(bytes("01 02"));
    // Only 2 of the 4 bytes are there: they are read as 0x0102 and the cursor reaches the end.
    EXPECT_EQ(shortInt.popInt(4), 0x0102);
    EXPECT_EQ(shortInt.remaining(), 0u);
    EXPECT_EQ(shortInt.popInt(4), 0);
    EXPECT_EQ(shortInt.popStr(3, ""), "");
    EXPECT_TRUE(shortInt.popVec(3).empty());
    EXPECT_EQ(shortInt.popHex(3), "");

    Buffer vec(bytes("01 02 03"));
    EXPECT_EQ(vec.popVec(2), bytes("01 02"));
    // One byte is left, so a request for 5 returns just 03.
    EXPECT_EQ(vec.popVec(5), bytes("03"));
}

TEST(BufferTest, PopIntIgnoresLeadingBytesBeyondEight)
{
    // Only the last eight bytes count: the leading FF falls off and the value is 1.
    Buffer buffer(bytes("FF 00 00 00 00 00 00 00 01"));
    EXPECT_EQ(buffer.popInt(9), 1);
}

TEST(BufferTest, PopDateReadsTheZeroDateAsYearZero)
{
    // A field of "0" followed by blanks reads as year 0, January 1st; an empty buffer below gives
    // 1970-01-01.
    Buffer zero(bytes("30 20 20 20 20 20 20 20"));
    EXPECT_EQ(zero.popDate().toString("%Y%m%d"), Date::fromString("00000101", "%Y%m%d").toString("%Y%m%d"));

    Buffer date(bytes("3230323430313331"));
    EXPECT_EQ(date.popDate().toString("%Y-%m-%d"), "2024-01-31");

    Buffer zeroTime(bytes("30 20 20 20 20 20 20 20 20 20 20 20 20 20"));
    EXPECT_EQ(zeroTime.popDateTime().toString("%Y%m%d%H%M%S"),
              DateTime::fromString("00000101000000", "%Y%m%d%H%M%S").toString("%Y%m%d%H%M%S"));

    Buffer empty;
    EXPECT_EQ(empty.popDate().toString("%Y-%m-%d"), "1970-01-01");
}

TEST(BufferTest, ReadIsBoundedAndLeavesTheCursorAlone)
{
    const Buffer little(bytes("34 12"));
    // The flag chooses the byte order: true reads 34 12 as 0x1234, false reads it as 0x3412.
    EXPECT_EQ(little.readInt(0, 2, true), 0x1234);
    EXPECT_EQ(little.readInt(0, 2, false), 0x3412);

    const Buffer four(bytes("41 42 43 44"));
    // Offset 1 plus width 4 runs past the 4 bytes, so each read gives 0 or empty rather than the 3
    // bytes that are there.
    EXPECT_EQ(four.readInt(1, 4, false), 0);
    EXPECT_EQ(four.readStr(1, 4, ""), "");
    EXPECT_TRUE(four.readVec(1, 4).empty());
    EXPECT_EQ(four.readHex(1, 4), "");
    EXPECT_EQ(four.readStr(1, 3, ""), "BCD");
    EXPECT_EQ(four.readHex(2, 2), "4344");
    EXPECT_EQ(four.readVec(0, 1), bytes("41"));
    // Reads are made on a const Buffer and leave the cursor at 0.
    EXPECT_EQ(four.remaining(), 4u);

    const Buffer date(bytes("3230323430333135 3230323430333135313032303330"));
    EXPECT_EQ(date.readDate(0).toString("%Y%m%d"), "20240315");
    EXPECT_EQ(date.readDateTime(8).toString("%Y%m%d%H%M%S"), "20240315102030");
    // The data is 22 bytes, so a date at offset 20 has only 2 bytes and falls back to 1970-01-01.
    EXPECT_EQ(date.readDate(20).toString("%Y%m%d"), "19700101");
}

TEST(BufferTest, ReadStrConvertsFromTheGivenCharset)
{
    const Buffer latin(bytes("E9"));
    // With no charset named, the byte E9 comes back as the two UTF-8 bytes C3 A9; with "UTF-8" the
    // bytes are kept and the trailing blank is dropped.
    EXPECT_EQ(latin.readStr(0, 1, ""), "\xC3\xA9");
    const Buffer utf8(bytes("C3 A9 20"));
    EXPECT_EQ(utf8.readStr(0, 3, "UTF-8"), "\xC3\xA9");
}

// One write case: the content the Buffer starts with, the write made on it, and the hex expected
// afterwards.
struct WriteCase
{
    const char* name;
    std::vector<unsigned char> before;
    std::function<void(Buffer&)> write;
    const char* expected;
};

TEST(BufferTest, WriteResizesToEndAfterTheField)
{
    const std::vector<unsigned char> ten = bytes("00 01 02 03 04 05 06 07 08 09");
    // A write leaves the buffer ending right after its field, growing it with zeros or cutting it.
    // "str on ten bytes" writes 41 42 at offset 2 with width 4, keeps 04 05 in the rest of the
    // field and drops bytes 6 to 9, giving 00 01 41 42 04 05. A width of 10 puts 2 zero bytes
    // ahead of the 8 integer bytes.
    const WriteCase cases[] = {
        {"str on empty", {}, [](Buffer& b) { b.writeStr("AB", 2, 4); }, "000041420000"},
        {"str on ten bytes", ten, [](Buffer& b) { b.writeStr("AB", 2, 4); }, "000141420405"},
        {"str cut", {}, [](Buffer& b) { b.writeStr("ABCD", 0, 2); }, "4142"},
        {"str width 0", {}, [](Buffer& b) { b.writeStr("ABC", 1, 0); }, "00414243"},
        {"int on empty", {}, [](Buffer& b) { b.writeInt(0x0102, 3, 2); }, "0000000102"},
        {"int wider than 8", {}, [](Buffer& b) { b.writeInt(-1, 0, 10); }, "0000FFFFFFFFFFFFFFFF"},
        {"hex", ten, [](Buffer& b) { b.writeHex("ABC", 1, 3); }, "000ABC03"},
        {"hex width 0", {}, [](Buffer& b) { b.writeHex("0102", 0, 0); }, "0102"},
        {"vec", ten, [](Buffer& b) { b.writeVec({0xAA}, 9, 1); }, "000102030405060708AA"},
        {"date", {}, [](Buffer& b) { b.writeDate(Date(2024, 3, 15), 1); }, "003230323430333135"},
        {"date-time",
         {},
         [](Buffer& b) { b.writeDateTime(DateTime::fromString("20240315102030", "%Y%m%d%H%M%S"), 0); },
         "3230323430333135313032303330"},
    };
    for (const WriteCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Buffer buffer(c.before);
        // Moves the cursor off 0 wherever there is a byte, so the check below sees any write that
        // resets or moves it.
        buffer.popVec(1);
        const size_t cursor = buffer.size() - buffer.remaining();
        c.write(buffer);
        EXPECT_EQ(hexOf(buffer), c.expected);
        EXPECT_EQ(buffer.size() - buffer.remaining(), cursor) << "the cursor moved";
    }
}

TEST(BufferTest, CursorSurvivesPushAndCopyAndResetsOnAssignAndClear)
{
    Buffer buffer(bytes("00 01 02 03 04 05 06 07 08 09"));
    buffer.popVec(3);
    for (int i = 0; i < 100; ++i)
        buffer.pushInt(i, 1);
    // The 100 pushed bytes leave the cursor where it was, so the next byte popped is 03.
    EXPECT_EQ(buffer.popInt(1), 3);

    const Buffer copy(buffer);
    // A copy starts at its source's cursor, and popping is allowed on a const Buffer.
    EXPECT_EQ(copy.popInt(1), 4);

    // Assigning the buffer to itself keeps its 110 bytes but puts the cursor back at 0.
    buffer.assign(buffer);
    EXPECT_EQ(buffer.size(), 110u);
    EXPECT_EQ(buffer.popInt(1), 0);

    buffer.assign(copy);
    EXPECT_EQ(buffer.popInt(1), 0);
    buffer.assign(bytes("09"));
    EXPECT_EQ(buffer.popInt(1), 9);

    // clear empties both data and cursor, so the byte pushed next is the first one popped.
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.remaining(), 0u);
    buffer.pushStr("A", 1);
    EXPECT_EQ(buffer.popStr(1, ""), "A");
}

TEST(BufferTest, StreamConstructorZeroFillsAShortRead)
{
    std::istringstream in(std::string("ABC"));
    // Asking 5 bytes of a 3-byte stream zero-fills the last two and leaves the cursor at the
    // start; from a longer stream only the bytes asked for are taken.
    const Buffer buffer(in, 5);
    EXPECT_EQ(hexOf(buffer), "4142430000");
    EXPECT_EQ(buffer.remaining(), 5u);

    std::istringstream full(std::string("ABCDEF"));
    const Buffer part(full, 4);
    EXPECT_EQ(hexOf(part), "41424344");
}

TEST(BufferTest, TextFormsAndCheckValues)
{
    // The text form is the size in brackets, then the hex.
    EXPECT_EQ(Buffer(bytes("01 AB")).toString(), "(2) 01AB");
    EXPECT_EQ(Buffer().toString(), "(0) ");

    EXPECT_EQ(Buffer().crc16_xmodem(0), 0x2020);
    EXPECT_EQ(Buffer().crc16_arc(0), 0);
    const std::string digits = "123456789";
    const Buffer check(std::vector<unsigned char>(digits.begin(), digits.end()));
    EXPECT_EQ(check.crc16_arc(0), 0xBB3D);
    EXPECT_EQ(check.crc16_xmodem(0), 0x31C3);
    check.popVec(5);
    EXPECT_EQ(check.crc16_arc(0), 0xBB3D) << "the whole buffer, whatever the cursor";

    // dump(n) writes n bytes per line in lower-case hex and pads a short last line to the same
    // column. It then shows printable bytes as characters and others as '.'; an empty buffer gives
    // "".
    EXPECT_EQ(Buffer(bytes("41 42 0A")).dump(4), "41 42 0a     | AB.\n");
    EXPECT_EQ(Buffer(bytes("41 42 43 44 45")).dump(2), "41 42  | AB\n43 44  | CD\n45     | E\n");
    EXPECT_EQ(Buffer().dump(16), "");
}

TEST(BufferTest, PushThenPopGivesTheValuesBack)
{
    // Each pushed field popped at the same width gives back its value, and the cursor ends exactly
    // at the end.
    Buffer buffer;
    buffer.pushStr("R0005", 5);
    buffer.pushHex("00112233AABBCCDD", 8);
    buffer.pushInt(0xDEADBEEF, 4);
    buffer.pushVec({9, 8, 7}, 3);
    buffer.pushDate(Date(1999, 12, 31));
    EXPECT_EQ(buffer.popStr(5, ""), "R0005");
    EXPECT_EQ(buffer.popHex(8), "00112233AABBCCDD");
    EXPECT_EQ(buffer.popInt(4), 0xDEADBEEF);
    EXPECT_EQ(buffer.popVec(3), bytes("09 08 07"));
    EXPECT_EQ(buffer.popDate().toString("%Y%m%d"), "19991231");
    EXPECT_EQ(buffer.remaining(), 0u);
}

} // namespace
