#include "Buffer.h"

#include "CRC16.h"
#include "Date.h"
#include "DateTime.h"
#include "Helpers.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <sstream>

namespace
{

// The widths used below, 8 and 14, are the lengths these formats produce.
const char* const DateFormat = "%Y%m%d";
const char* const DateTimeFormat = "%Y%m%d%H%M%S";

std::string toText(const unsigned char* bytes, size_t count, const std::string& charset)
{
    // Copies exactly count bytes before trimming, so embedded bytes are kept in the text.
    std::string text(reinterpret_cast<const char*>(bytes), count);
    String::trim(text);
    return Helpers::toUtf8(text, charset);
}

// Hex text as bytes; an odd-length text stands for the same digits with a '0' in front.
std::vector<unsigned char> hexBytes(const std::string& hex)
{
    // For example, "ABC" is read as "0ABC" and gives the bytes 0x0A 0xBC.
    return String::fromHex(hex.size() % 2 ? "0" + hex : hex);
}

// The low width bytes of the value, most significant first.
void putInt(unsigned char* out, long value, int width)
{
    // Fills from the last byte backwards. For example, value 0x1234 with width 3 gives 00 12 34.
    for (int i = width - 1; i >= 0; --i)
    {
        out[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

// Appends the bytes, cut or filled up to width; a width of 0 or less takes them as they are.
template <typename Iterator>
void appendPadded(std::vector<unsigned char>& out, Iterator first, Iterator last, int width,
                  unsigned char fill)
{
    // Example with width 4: six bytes are cut to the first four, and two bytes are followed by two
    // fill bytes.
    if (width <= 0)
    {
        out.insert(out.end(), first, last);
        return;
    }
    const size_t count = std::min(static_cast<size_t>(last - first), static_cast<size_t>(width));
    out.insert(out.end(), first, first + count);
    out.resize(out.size() + static_cast<size_t>(width) - count, fill);
}

long getInt(const unsigned char* bytes, size_t count, bool littleEndian)
{
    unsigned long value = 0;
    // Accumulates most significant first and only changes the index order for little-endian. For
    // example, bytes 01 02 give 258 big-endian and 513 little-endian.
    for (size_t i = 0; i < count; ++i)
        value = (value << 8) | bytes[littleEndian ? count - 1 - i : i];
    return static_cast<long>(value);
}

} // namespace

Buffer::Buffer() = default;

Buffer::Buffer(const std::vector<uint8_t>& bytes) : m_data(bytes) {}

Buffer::Buffer(std::vector<uint8_t>&& bytes) : m_data(std::move(bytes)) {}

Buffer::Buffer(std::istream& in, size_t n) : m_data(n, 0)
{
    // The vector starts zero-filled, so bytes the stream fails to supply stay zero.
    if (n > 0)
        in.read(reinterpret_cast<char*>(m_data.data()), static_cast<std::streamsize>(n));
}

size_t Buffer::size() const
{
    return m_data.size();
}

size_t Buffer::remaining() const
{
    // Clamped to 0 because writes can leave the cursor at or past the end.
    return m_cursor < m_data.size() ? m_data.size() - m_cursor : 0;
}

void Buffer::assign(const Buffer& other)
{
    // Skips the copy on self-assignment, but rewinds the cursor either way.
    if (&other != this)
        m_data = other.m_data;
    m_cursor = 0;
}

void Buffer::assign(const std::vector<uint8_t>& bytes)
{
    m_data = bytes;
    m_cursor = 0;
}

void Buffer::clear()
{
    m_data.clear();
    m_cursor = 0;
}

const std::vector<unsigned char>& Buffer::data() const
{
    return m_data;
}

unsigned short Buffer::crc16_xmodem(unsigned short initial) const
{
    return CRC16::xmodem_spec(initial, m_data);
}

unsigned short Buffer::crc16_arc(unsigned short initial) const
{
    return CRC16::arc(initial, m_data);
}

std::string Buffer::toString() const
{
    return String::format("(%d) %s", static_cast<int>(m_data.size()), String::toHex(m_data).c_str());
}

std::string Buffer::dump(int bytesPerLine) const
{
    std::ostringstream out;
    Utils::dump(m_data, out, static_cast<size_t>(std::max(bytesPerLine, 1)), true);
    return out.str();
}

bool Buffer::holds(int offset, int width) const
{
    // Sums in size_t so the check cannot overflow int. For example, offset 10 and width 4 on 12
    // bytes give 14 > 12, so the field is refused.
    return offset >= 0 && width >= 0 &&
           static_cast<size_t>(offset) + static_cast<size_t>(width) <= m_data.size();
}

std::vector<unsigned char> Buffer::readVec(int offset, int width) const
{
    // A field is read whole or not at all; there is no partial result at the end of the data.
    if (!holds(offset, width))
        return {};
    return {m_data.begin() + offset, m_data.begin() + offset + width};
}

std::string Buffer::readHex(int offset, int width) const
{
    if (!holds(offset, width))
        return {};
    return String::toHex(m_data.data() + offset, static_cast<size_t>(width));
}

std::string Buffer::readStr(int offset, int width, const std::string& charset) const
{
    if (!holds(offset, width))
        return {};
    return toText(m_data.data() + offset, static_cast<size_t>(width), charset);
}

long Buffer::readInt(int offset, int width, bool littleEndian) const
{
    if (!holds(offset, width))
        return 0;
    return getInt(m_data.data() + offset, static_cast<size_t>(width), littleEndian);
}

Date Buffer::readDate(int offset) const
{
    // Dates and date-times carry no charset, so they are read with an empty one.
    return Date::fromString(readStr(offset, 8, ""), DateFormat);
}

DateTime Buffer::readDateTime(int offset) const
{
    return DateTime::fromString(readStr(offset, 14, ""), DateTimeFormat);
}

void Buffer::resizeFor(int offset, int width)
{
    // Sets the size to exactly offset+width, with negative values counting as 0. Any new bytes are
    // zero.
    m_data.resize(static_cast<size_t>(std::max(offset, 0)) + static_cast<size_t>(std::max(width, 0)), 0);
}

void Buffer::writeVec(const std::vector<unsigned char>& bytes, int offset, int width)
{
    // A width below 1 takes the bytes' own length. Longer input is cut to width; shorter input
    // leaves the remaining field bytes as they are after the resize.
    if (width < 1)
        width = static_cast<int>(bytes.size());
    resizeFor(offset, width);
    std::copy_n(bytes.begin(), std::min(bytes.size(), static_cast<size_t>(width)),
                m_data.begin() + std::max(offset, 0));
}

void Buffer::writeHex(const std::string& hex, int offset, int width)
{
    writeVec(hexBytes(hex), offset, width);
}

void Buffer::writeStr(const std::string& text, int offset, int width)
{
    writeVec(std::vector<unsigned char>(text.begin(), text.end()), offset, width);
}

void Buffer::writeInt(long value, int offset, int width)
{
    resizeFor(offset, width);
    // A field wider than 8 bytes keeps zero bytes in front of the value.
    const int bytes = std::min(std::max(width, 0), 8);
    // For example, width 10 at offset 4 writes eight value bytes at 6..13 and leaves bytes 4..5 as
    // they were.
    putInt(m_data.data() + std::max(offset, 0) + (width - bytes), value, bytes);
}

void Buffer::writeDate(const Date& date, int offset)
{
    writeStr(date.toString(DateFormat), offset, 8);
}

void Buffer::writeDateTime(const DateTime& dateTime, int offset)
{
    writeStr(dateTime.toString(DateTimeFormat), offset, 14);
}

size_t Buffer::take(int width, size_t& count) const
{
    // Example: with 10 bytes, cursor 8 and width 4, start is 8 and count is 2, and the cursor ends
    // at 10. A later pop then gets nothing.
    const size_t start = std::min(m_cursor, m_data.size());
    count = std::min(static_cast<size_t>(std::max(width, 0)), m_data.size() - start);
    m_cursor = start + count;
    return start;
}

std::vector<unsigned char> Buffer::popVec(int width) const
{
    size_t count = 0;
    const size_t start = take(width, count);
    return {m_data.begin() + start, m_data.begin() + start + count};
}

std::string Buffer::popHex(int width) const
{
    size_t count = 0;
    const size_t start = take(width, count);
    return String::toHex(m_data.data() + start, count);
}

std::string Buffer::popStr(int width, const std::string& charset) const
{
    size_t count = 0;
    const size_t start = take(width, count);
    return toText(m_data.data() + start, count, charset);
}

long Buffer::popInt(int width) const
{
    size_t count = 0;
    const size_t start = take(width, count);
    // Pops always read integers big-endian.
    return getInt(m_data.data() + start, count, false);
}

Date Buffer::popDate() const
{
    std::string text = popStr(8, "");
    // A field that reads as "0" after trimming is replaced by a parseable date text before
    // parsing; 957 does the same for date-times.
    if (text == "0")
        text = "00000101";
    return Date::fromString(text, DateFormat);
}

DateTime Buffer::popDateTime() const
{
    std::string text = popStr(14, "");
    if (text == "0")
        text = "00000101000000";
    return DateTime::fromString(text, DateTimeFormat);
}

void Buffer::pushVec(const std::vector<unsigned char>& bytes, int width)
{
    // Byte fields are filled with zero bytes, while text fields at 974 are filled with spaces.
    appendPadded(m_data, bytes.begin(), bytes.end(), width, 0);
}

void Buffer::pushHex(const std::string& hex, int width)
{
    pushVec(hexBytes(hex), width);
}

void Buffer::pushStr(const std::string& text, int width)
{
    appendPadded(m_data, text.begin(), text.end(), width, ' ');
}

void Buffer::pushInt(long value, int width)
{
    // Width 0 appends nothing, and a negative width or one over 8 is taken as 8. For example,
    // pushInt(258, 2) appends 01 02.
    if (width == 0)
        return;
    if (width < 0 || width > 8)
        width = 8;
    unsigned char bytes[8];
    putInt(bytes, value, width);
    m_data.insert(m_data.end(), bytes, bytes + width);
}

void Buffer::pushDate(const Date& date)
{
    // The date text is space-filled to 8 bytes, matching popDate's width.
    pushStr(date.toString(DateFormat), 8);
}

void Buffer::pushDateTime(const DateTime& dateTime)
{
    pushStr(dateTime.toString(DateTimeFormat), 14);
}
