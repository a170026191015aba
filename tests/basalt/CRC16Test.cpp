/*
 * Checks the CRC16 routines in three ways: arc and xmodem against the check string "123456789" and
 * small inputs, the table versions against the bitwise ones on random data, and a result fed back
 * as the initial value continuing a split input.
 */
#include "CRC16.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{
// The bytes of the text as they stand, with no terminating zero.
std::vector<unsigned char> bytes(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

using Function = unsigned short (*)(unsigned short, const std::vector<unsigned char>&);
} // namespace

// xmodem started at 0xFFFF gives the ibm-3740 values. xmodem_spec raises by 0x20 each byte of the
// xmodem result that is below 0x20: for "e", 0x3C03 has the low byte 0x03, which becomes 0x23, and
// an empty input keeps the initial 0, which becomes 0x2020.
TEST(CRC16Test, CheckValues)
{
    const struct
    {
        const char* name;
        Function crc;
        unsigned short initial;
        std::string input;
        unsigned short expected;
    } cases[] = {
        {"arc 123456789", CRC16::arc, 0, "123456789", 0xBB3D},
        {"arc abc", CRC16::arc, 0, "abc", 0x9738},
        {"arc empty keeps the initial value", CRC16::arc, 0x1234, "", 0x1234},
        {"xmodem 123456789", CRC16::xmodem, 0, "123456789", 0x31C3},
        {"ibm-3740 123456789", CRC16::xmodem, 0xFFFF, "123456789", 0x29B1},
        {"ibm-3740 abc", CRC16::xmodem, 0xFFFF, "abc", 0x514A},
        {"xmodem empty keeps the initial value", CRC16::xmodem, 0xFFFF, "", 0xFFFF},
        {"xmodem e", CRC16::xmodem, 0, "e", 0x3C03},
        {"xmodem f", CRC16::xmodem, 0, "f", 0x0C60},
        {"xmodem ae", CRC16::xmodem, 0, "ae", 0x0418},
        {"adjusted 123456789 needs no raising", CRC16::xmodem_spec, 0, "123456789", 0x31C3},
        {"adjusted e raises the low byte", CRC16::xmodem_spec, 0, "e", 0x3C23},
        {"adjusted f raises the high byte", CRC16::xmodem_spec, 0, "f", 0x2C60},
        {"adjusted ae raises both bytes", CRC16::xmodem_spec, 0, "ae", 0x2438},
        {"adjusted empty input", CRC16::xmodem_spec, 0, "", 0x2020},
        {"adjusted keeps bytes of 0x20 and above", CRC16::xmodem_spec, 0x2020, "", 0x2020},
        {"adjusted raises 0x1F but not 0x20", CRC16::xmodem_spec, 0x1F20, "", 0x3F20},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, row.crc(row.initial, bytes(row.input)));
    }
}

TEST(CRC16Test, TablesMatchTheBitwiseReferenceOnRandomData)
{
    // A fixed seed makes a failing round repeat exactly; lengths run from 0, the empty input
    // included, up to 600.
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 600);
    for (int round = 0; round < 300; ++round)
    {
        std::vector<unsigned char> data(static_cast<size_t>(length(random)));
        for (unsigned char& b : data)
            b = static_cast<unsigned char>(byte(random));
        // The 32-bit draw is cut to its low 16 bits, so any initial value can come up.
        const auto initial = static_cast<unsigned short>(random());
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(data.size()) + " bytes");
        // ASSERT stops at the first round that differs, and the trace gives that round's number
        // and size.
        ASSERT_EQ(CRC16::arcBitwise(initial, data), CRC16::arc(initial, data));
        ASSERT_EQ(CRC16::xmodemBitwise(initial, data), CRC16::xmodem(initial, data));
    }
}

TEST(CRC16Test, ResultsChainAcrossSplitInput)
{
    const std::vector<unsigned char> whole = bytes("operating file content");
    // Splits the input after 9 bytes; the head's result then serves as the tail's initial value.
    const std::vector<unsigned char> head(whole.begin(), whole.begin() + 9);
    const std::vector<unsigned char> tail(whole.begin() + 9, whole.end());
    EXPECT_EQ(CRC16::arc(0, whole), CRC16::arc(CRC16::arc(0, head), tail));
    EXPECT_EQ(CRC16::xmodem(0xFFFF, whole), CRC16::xmodem(CRC16::xmodem(0xFFFF, head), tail));
}
