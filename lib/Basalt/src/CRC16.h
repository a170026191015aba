#pragma once

#include <vector>

// The three 16-bit check values of the back-office protocol and of the operating files.
// Static functions only, without state; the caller always gives the initial value.
// None of the variants applies a final XOR.
class CRC16
{
public:
    // CRC-16/ARC: reflected polynomial 0xA001, least significant bit first.
    static unsigned short arc(unsigned short crc, const std::vector<unsigned char>& data);
    // CRC-16/XMODEM: polynomial 0x1021, most significant bit first (with 0xFFFF: CRC-16/IBM-3740).
    static unsigned short xmodem(unsigned short crc, const std::vector<unsigned char>& data);
    // xmodem, then each result byte below 0x20 raised by 0x20, so that neither byte is a control code.
    static unsigned short xmodem_spec(unsigned short crc, const std::vector<unsigned char>& data);

    // Bit-by-bit references of arc and xmodem (eight shift steps per byte), which the
    // table-driven forms above must match exactly.
    static unsigned short arcBitwise(unsigned short crc, const std::vector<unsigned char>& data);
    static unsigned short xmodemBitwise(unsigned short crc, const std::vector<unsigned char>& data);
};
