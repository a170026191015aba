/*
 * Computes two 16-bit CRCs over a byte vector, each in a table-driven form and a bit-by-bit form
 * that share one step function per CRC, since each table is generated from that step. The caller
 * passes in the running value and gets the new one back. Because no final XOR is applied, arc and
 * xmodem can take data in pieces by passing each result into the next call. xmodem_spec only
 * adjusts the finished xmodem value, so its result cannot be fed back in that way.
 */
#include "CRC16.h"

#include <array>

namespace
{
constexpr unsigned short kArcPolynomial = 0xA001;
constexpr unsigned short kXmodemPolynomial = 0x1021;

// One byte of the reflected CRC: the byte is folded into the low end, and each of the eight right
// shifts XORs in the polynomial when the bit shifted out was 1.
constexpr unsigned short arcStep(unsigned short crc, unsigned char byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<unsigned short>((crc >> 1) ^ kArcPolynomial) : crc >> 1;
    return crc;
}

// The byte enters at the top, and each left shift XORs in the polynomial when bit 15 was set; the
// cast drops whatever was shifted past 16 bits.
constexpr unsigned short xmodemStep(unsigned short crc, unsigned char byte)
{
    crc ^= static_cast<unsigned short>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
        crc = static_cast<unsigned short>((crc & 0x8000) ? (crc << 1) ^ kXmodemPolynomial : crc << 1);
    return crc;
}

// Entry i is the effect of the eight shift steps on the byte value i, so one lookup
// replaces the inner loop of the bitwise forms.
using Table = std::array<unsigned short, 256>;

template <unsigned short (*step)(unsigned short, unsigned char)>
constexpr Table makeTable()
{
    Table table{};
    for (unsigned i = 0; i < 256; ++i)
        table[i] = step(0, static_cast<unsigned char>(i));
    return table;
}

constexpr Table kArcTable = makeTable<arcStep>();
constexpr Table kXmodemTable = makeTable<xmodemStep>();
} // namespace

unsigned short CRC16::arc(unsigned short crc, const std::vector<unsigned char>& data)
{
    for (unsigned char byte : data)
        crc = static_cast<unsigned short>((crc >> 8) ^ kArcTable[(crc ^ byte) & 0xFF]);
    return crc;
}

unsigned short CRC16::xmodem(unsigned short crc, const std::vector<unsigned char>& data)
{
    for (unsigned char byte : data)
        crc = static_cast<unsigned short>((crc << 8) ^ kXmodemTable[((crc >> 8) ^ byte) & 0xFF]);
    return crc;
}

unsigned short CRC16::xmodem_spec(unsigned short crc, const std::vector<unsigned char>& data)
{
    crc = xmodem(crc, data);
    // Adding 0x20 to a byte below 0x20 never carries, so the bytes stay independent; for example,
    // 0x1A05 becomes 0x1A25, then 0x3A25.
    if ((crc & 0x00FF) < 0x20)
        crc += 0x0020;
    if ((crc & 0xFF00) < 0x2000)
        crc += 0x2000;
    return crc;
}

unsigned short CRC16::arcBitwise(unsigned short crc, const std::vector<unsigned char>& data)
{
    for (unsigned char byte : data)
        crc = arcStep(crc, byte);
    return crc;
}

unsigned short CRC16::xmodemBitwise(unsigned short crc, const std::vector<unsigned char>& data)
{
    for (unsigned char byte : data)
        crc = xmodemStep(crc, byte);
    return crc;
}
