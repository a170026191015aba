/*
 * Implements the String helpers over plain std::string bytes: printf-style formatting, number and
 * boolean conversion through string streams, tokenising, trimming, case mapping, search-and-edit
 * helpers, UTF-8 inspection and hex coding. printableName combines readUtf8, utf8Fault and format.
 * The const overloads of trim and of the case functions copy the text and run the in-place
 * overloads on the copy. Conversions report bad input through a zero, false or empty result;
 * fromHex and extract throw instead.
 */
#include "String.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace
{

// Upper-case digits indexed by nibble value, shared by toHex and fromHex; fromHex takes a digit's
// value from its position here.
const char kHexDigits[] = "0123456789ABCDEF";

bool isBlankOrNul(char c)
{
    return c == '\0' || std::isspace(static_cast<unsigned char>(c));
}

// Reads a signed 64-bit integer with stream extraction in the given base field,
// clamping to the range like the standard streams do on overflow.
long long readInteger(const std::string& text, std::ios_base& (*baseField)(std::ios_base&))
{
    std::istringstream in(text);
    long long value = 0;
    in >> baseField >> value;
    // After a failed extraction the stream stores 0, so text that is not a number in the base
    // gives 0.
    return value;
}

} // namespace

std::string String::format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

std::string String::vformat(const char* format, va_list args)
{
    // Most results fit the 512-byte stack buffer; longer ones are formatted a second time into a
    // string of the exact size.
    char buffer[512];
    va_list again;
    // vsnprintf consumes the va_list, so a copy is kept for that second pass.
    va_copy(again, args);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (length <= 0)
    {
        va_end(again);
        return std::string();
    }
    if (length < static_cast<int>(sizeof(buffer)))
    {
        va_end(again);
        return std::string(buffer);
    }
    // Example: 600 characters need 601 bytes with the terminator, and resize cuts the extra byte
    // off again.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string String::fromInteger(long long value, int base, int width, char fill)
{
    std::ostringstream out;
    // Base 16 writes lower-case digits without a prefix, and any other base writes decimal. A
    // negative value in hex shows its two's complement, so -1 gives sixteen f's.
    if (base == 16)
    {
        out << std::hex;
    }
    // The fill goes before the digits, and setw only sets a minimum: fromInteger(255, 16, 4) gives
    // "00ff", while a wider value is never cut.
    out << std::setw(width) << std::setfill(fill) << value;
    return out.str();
}

long long String::toInteger(const std::string& text, int base)
{
    // Base 0 picks the base from the prefix: "0x1F" gives 31, "017" gives 15 and "42" gives 42.
    // Only a lower-case "x" is recognised.
    if (base == 0)
    {
        if (text.size() >= 2 && text[0] == '0' && text[1] == 'x')
        {
            return readInteger(text.substr(2), std::hex);
        }
        if (!text.empty() && text[0] == '0')
        {
            return readInteger(text.substr(1), std::oct);
        }
        return readInteger(text, std::dec);
    }
    if (base == 16)
    {
        return readInteger(text, std::hex);
    }
    if (base == 8)
    {
        return readInteger(text, std::oct);
    }
    return readInteger(text, std::dec);
}

std::string String::fromDouble(double value)
{
    std::ostringstream out;
    // The default stream precision keeps six significant digits: 3.14159265 gives "3.14159".
    out << value;
    return out.str();
}

double String::toDouble(const std::string& text)
{
    std::istringstream in(text);
    double value = 0;
    in >> value;
    return value;
}

std::string String::fromBool(bool value)
{
    return value ? "true" : "false";
}

bool String::toBool(const std::string& text)
{
    const std::string lower = toLower(text);
    // Case-insensitive: "on", "true", "high", "1" and any text starting with 'y' ("yes", "Y") are
    // true. Everything else, the empty text included, is false.
    return lower == "on" || lower == "true" || lower == "high" || lower == "1" ||
           (!lower.empty() && lower[0] == 'y');
}

bool String::isNumeric(const std::string& text)
{
    if (text.empty())
    {
        return false;
    }
    const char first = text[0];
    // strtoll would skip leading spaces, so the first character is checked here: " 5" is rejected.
    if (first != '+' && first != '-' && !std::isdigit(static_cast<unsigned char>(first)))
    {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    std::strtoll(text.c_str(), &end, 10);
    // The whole text must be consumed: "12a" and a lone "+" both fail.
    return end != text.c_str() && *end == '\0';
}

std::vector<std::string> String::tokenizeV(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> parts;
    if (delimiters.empty())
    {
        if (!text.empty())
        {
            parts.push_back(text);
        }
        return parts;
    }
    std::size_t start = 0;
    // The loop goes on while start has not passed the end. Each delimiter is skipped and empty
    // parts are dropped, so "a,,b," with "," gives {"a", "b"}.
    while (start <= text.size())
    {
        std::size_t end = text.find_first_of(delimiters, start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        if (end > start)
        {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> String::split(const std::string& text, const std::string& delimiters)
{
    return tokenizeV(text, delimiters);
}

std::list<std::string> String::tokenize(const std::string& text, const std::string& delimiters)
{
    const std::vector<std::string> parts = tokenizeV(text, delimiters);
    return std::list<std::string>(parts.begin(), parts.end());
}

std::string String::join(const std::vector<std::string>& parts, const std::string& separator)
{
    // The separator follows every part, the last included: {"a", "b"} with "," gives "a,b,".
    std::string text;
    for (const std::string& part : parts)
    {
        text += part;
        text += separator;
    }
    return text;
}

std::string& String::ltrim(std::string& text)
{
    const auto first = std::find_if_not(text.begin(), text.end(), isBlankOrNul);
    text.erase(text.begin(), first);
    return text;
}

std::string& String::rtrim(std::string& text)
{
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isBlankOrNul);
    text.erase(last.base(), text.end());
    return text;
}

std::string& String::trim(std::string& text)
{
    return rtrim(ltrim(text));
}

std::string String::trim(const std::string& text)
{
    std::string copy = text;
    return trim(copy);
}

std::string& String::toUpper(std::string& text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string& String::toLower(std::string& text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string String::toUpper(const std::string& text)
{
    std::string copy = text;
    return toUpper(copy);
}

std::string String::toLower(const std::string& text)
{
    std::string copy = text;
    return toLower(copy);
}

std::string String::erase(const std::string& text, char c)
{
    std::string copy = text;
    copy.erase(std::remove(copy.begin(), copy.end(), c), copy.end());
    return copy;
}

std::string String::replace(const std::string& text, const std::string& search,
                            const std::string& replacement)
{
    std::string copy = text;
    // Only the first match is replaced: replace("aaa", "a", "b") gives "baa".
    const std::size_t at = copy.find(search);
    if (at != std::string::npos)
    {
        copy.replace(at, search.size(), replacement);
    }
    return copy;
}

std::string& String::removeComments(std::string& text, const std::string& commentChars)
{
    // Any one of commentChars starts the comment, which runs to the end of the text, line breaks
    // included.
    const std::size_t at = text.find_first_of(commentChars);
    if (at != std::string::npos)
    {
        text.erase(at);
    }
    return text;
}

std::string& String::removeTrailingNewLineChar(std::string& text)
{
    // Removes the last '\n' and then the last '\r' wherever each stands, so "a\r\n" becomes "a"; a
    // text without them is left as it is.
    for (char c : {'\n', '\r'})
    {
        const std::size_t at = text.rfind(c);
        if (at != std::string::npos)
        {
            text.erase(at, 1);
        }
    }
    return text;
}

std::string String::extract(const std::string& text, const std::string& begin, const std::string& end,
                            std::size_t start)
{
    const std::size_t mark = text.find_first_of(begin, start);
    if (mark == std::string::npos)
    {
        return std::string();
    }
    const std::size_t from = mark + begin.size();
    if (from > text.size())
    {
        throw std::out_of_range("String::extract: begin mark runs past the end");
    }
    const std::size_t to = text.find_first_of(end, from);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

bool String::compare(const std::string& a, const std::string& b, bool caseSensitive)
{
    if (a.size() != b.size())
    {
        return false;
    }
    if (caseSensitive)
    {
        return a == b;
    }
    return toLower(a) == toLower(b);
}

std::string String::clip(const std::string& text, std::size_t fullBytes)
{
    if (text.size() <= kLogValueLimit)
        return text;
    std::size_t cut = kLogValueLimit;
    // Steps back over continuation bytes so the cut falls just before the lead byte of a split
    // character. A three-byte character at bytes 1023 to 1025 leaves 1023 bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "... (" + std::to_string(fullBytes ? fullBytes : text.size()) + " bytes)";
}

std::string String::printableName(const std::string& name)
{
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size();)
    {
        const Utf8Sequence sequence = readUtf8(name, i);
        const unsigned char byte = static_cast<unsigned char>(name[i]);
        // Only the first byte of a sequence that is not well-formed goes: the next may start one.
        if (sequence.length == 0 || !utf8Fault(sequence).empty())
        {
            shown += format("\\x%02X", byte);
            ++i;
            continue;
        }
        // A backslash is doubled so that a literal "\x41" in a name cannot be mistaken for an
        // escaped byte.
        if (byte == '\\')
            shown += "\\\\";
        else
            shown.append(name, i, sequence.length);
        i += sequence.length;
    }
    return shown;
}

String::Utf8Sequence String::readUtf8(const std::string& text, std::size_t at)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + at;
    // The caller must pass an offset inside the text, because bytes[0] is read before any bound
    // check.
    const std::size_t available = text.size() - at;
    const unsigned char lead = bytes[0];
    Utf8Sequence sequence;
    if (lead < 0x80)
        return {lead, 1};
    // The lead byte fixes the length and gives its low bits, and each continuation byte then adds
    // six bits: E2 82 AC gives 0x20AC in three bytes.
    if (lead >= 0xC0 && lead <= 0xDF)
        sequence = {lead & 0x1Fu, 2};
    else if (lead >= 0xE0 && lead <= 0xEF)
        sequence = {lead & 0x0Fu, 3};
    else if (lead >= 0xF0 && lead <= 0xF7)
        sequence = {lead & 0x07u, 4};
    else
        return {};
    if (sequence.length > available)
        return {};
    for (std::size_t k = 1; k < sequence.length; ++k)
    {
        if ((bytes[k] & 0xC0) != 0x80)
            return {};
        sequence.codePoint = (sequence.codePoint << 6) | (bytes[k] & 0x3Fu);
    }
    return sequence;
}

std::string String::utf8Fault(const Utf8Sequence& sequence)
{
    // Smallest code point that needs each length, indexed by length: C0 AF decodes to 0x2F, below
    // 0x80, and is reported as overlong.
    static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    const uint32_t c = sequence.codePoint;
    if (c < shortest[sequence.length])
        return format("an overlong form of U+%04X", c);
    if (c > 0x10FFFF)
        return "a code point above U+10FFFF";
    if (c >= 0xD800 && c <= 0xDFFF)
        return format("the surrogate U+%04X", c);
    return "";
}

std::string String::toHex(const std::vector<unsigned char>& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

std::string String::toHex(const unsigned char* bytes, std::size_t count)
{
    std::string hex;
    hex.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
    {
        // High nibble first, upper-case: {0x0A, 0xFF} gives "0AFF".
        hex += kHexDigits[bytes[i] >> 4];
        hex += kHexDigits[bytes[i] & 0x0F];
    }
    return hex;
}

std::vector<unsigned char> String::fromHex(const std::string& hex)
{
    if (hex.size() % 2 != 0)
    {
        throw std::invalid_argument("Odd length!");
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
    {
        unsigned char byte = 0;
        for (std::size_t k = i; k < i + 2; ++k)
        {
            // std::toupper lets lower-case digits through. strchr also matches the terminating
            // NUL, which the second test rejects.
            const char* digit = std::strchr(kHexDigits, std::toupper(static_cast<unsigned char>(hex[k])));
            if (digit == nullptr || *digit == '\0')
            {
                throw std::invalid_argument("Not a hex digit!");
            }
            // Each digit shifts the byte left by four bits: "A5" gives 0xA5.
            byte = static_cast<unsigned char>((byte << 4) | (digit - kHexDigits));
        }
        bytes.push_back(byte);
    }
    return bytes;
}
