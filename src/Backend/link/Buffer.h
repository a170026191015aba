#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

class Date;
class DateTime;

// A growable byte sequence with a read cursor: the codec of the fixed-width fields of every
// back-office message and operating file.
//
// Four families of operations over six kinds of value (raw bytes, hex text, text, integers,
// dates, date-times):
// - read*  read a field at an offset; the cursor stays where it is;
// - write* write a field at an offset; the buffer is resized to end right after the field;
// - pop*   read the next field at the cursor and move the cursor past it;
// - push*  append a field at the end.
//
// Every read is bounded: a read* field that does not lie wholly inside the bytes gives the
// empty value (or 0), and a pop* near the end takes only what is left. The cursor is mutable
// so that a const Buffer can be read field by field; a Buffer is therefore not to be read from
// two threads at once.
class Buffer
{
public:
    Buffer();
    explicit Buffer(const std::vector<uint8_t>& bytes);
    explicit Buffer(std::vector<uint8_t>&& bytes);
    // n zero bytes, then one read of up to n bytes from the stream over them.
    Buffer(std::istream& in, size_t n);

    size_t size() const;
    size_t remaining() const;
    void assign(const Buffer& other);
    void assign(const std::vector<uint8_t>& bytes);
    void clear();
    const std::vector<unsigned char>& data() const;

    // Check values over all bytes, whatever the cursor.
    unsigned short crc16_xmodem(unsigned short initial) const;
    unsigned short crc16_arc(unsigned short initial) const;

    // "(<size>) <HEX>", e.g. "(2) 01AB".
    std::string toString() const;
    // Multi-line hex dump with a character column, bytesPerLine (>= 1) bytes per line.
    std::string dump(int bytesPerLine) const;

    std::vector<unsigned char> readVec(int offset, int width) const;
    std::string readHex(int offset, int width) const;
    // Trimmed of white space and NUL bytes, converted to UTF-8 from the charset (empty: detect).
    std::string readStr(int offset, int width, const std::string& charset = "") const;
    long readInt(int offset, int width, bool littleEndian = false) const;
    Date readDate(int offset) const;
    DateTime readDateTime(int offset) const;

    // A width below 1 means the length of the value.
    void writeVec(const std::vector<unsigned char>& bytes, int offset, int width);
    void writeHex(const std::string& hex, int offset, int width);
    void writeStr(const std::string& text, int offset, int width);
    void writeInt(long value, int offset, int width);
    void writeDate(const Date& date, int offset);
    void writeDateTime(const DateTime& dateTime, int offset);

    std::vector<unsigned char> popVec(int width) const;
    std::string popHex(int width) const;
    std::string popStr(int width, const std::string& charset = "") const;
    long popInt(int width) const;
    Date popDate() const;
    DateTime popDateTime() const;

    // Width 0 appends the value whole (pushInt: nothing); otherwise cut or padded to width bytes.
    void pushVec(const std::vector<unsigned char>& bytes, int width);
    void pushHex(const std::string& hex, int width);
    void pushStr(const std::string& text, int width);
    void pushInt(long value, int width);
    void pushDate(const Date& date);
    void pushDateTime(const DateTime& dateTime);

private:
    // Takes up to width bytes at the cursor and moves it; returns where they start and how many.
    size_t take(int width, size_t& count) const;
    bool holds(int offset, int width) const;
    void resizeFor(int offset, int width);

    std::vector<unsigned char> m_data;
    mutable size_t m_cursor = 0;
};
