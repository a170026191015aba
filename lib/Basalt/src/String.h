#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// Text helpers shared by the whole library. Texts are byte strings in the POSIX locale;
// the forms produced here (hex case, padding, empty parts) are stored and exchanged, so
// they must not change.
class String
{
public:
    static std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

    static std::string fromInteger(long long value, int base = 10, int width = 1, char fill = '0');
    static long long toInteger(const std::string& text, int base = 10);
    static std::string fromDouble(double value);
    static double toDouble(const std::string& text);
    static std::string fromBool(bool value);
    static bool toBool(const std::string& text);
    static bool isNumeric(const std::string& text);

    static std::vector<std::string> tokenizeV(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> split(const std::string& text, const std::string& delimiters);
    static std::list<std::string> tokenize(const std::string& text, const std::string& delimiters);
    static std::string join(const std::vector<std::string>& parts, const std::string& separator);

    static std::string& ltrim(std::string& text);
    static std::string& rtrim(std::string& text);
    static std::string& trim(std::string& text);
    static std::string trim(const std::string& text);
    static std::string& toUpper(std::string& text);
    static std::string& toLower(std::string& text);
    static std::string toUpper(const std::string& text);
    static std::string toLower(const std::string& text);
    static std::string erase(const std::string& text, char c);
    static std::string replace(const std::string& text, const std::string& search,
                               const std::string& replacement);
    static std::string& removeComments(std::string& text, const std::string& commentChars);
    static std::string& removeTrailingNewLineChar(std::string& text);
    static std::string extract(const std::string& text, const std::string& begin, const std::string& end,
                               std::size_t start = 0);
    static bool compare(const std::string& a, const std::string& b, bool caseSensitive = true);

    // A value for a log line: at most kLogValueLimit characters, then a marker of the
    // full size ("... (1048576 bytes)"). `fullBytes` names that size when the text stands
    // for other bytes (a hex dump); by default it is the text's own. A UTF-8 character is
    // never cut in half.
    static constexpr std::size_t kLogValueLimit = 1024;
    static std::string clip(const std::string& text, std::size_t fullBytes = 0);
    // A name as a log line or a reply text shows it: every byte that is not part of well-formed
    // UTF-8 as "\xHH" and every backslash as "\\", so that the text is UTF-8 and two names
    // never share one. UTF-8 without a backslash comes back as it is.
    static std::string printableName(const std::string& name);
    // One UTF-8 sequence at the offset as it is written: its code point and its length in bytes;
    // length 0 for a byte that starts no sequence (a continuation byte, 0xF8 to 0xFF), a
    // sequence cut short or one broken by a byte that does not continue it.
    struct Utf8Sequence
    {
        uint32_t codePoint = 0;
        std::size_t length = 0;
    };
    static Utf8Sequence readUtf8(const std::string& text, std::size_t at);
    // What keeps a sequence that readUtf8 read from being well-formed UTF-8 ("an overlong form of
    // U+002F", "the surrogate U+D800", "a code point above U+10FFFF"), or empty text when it is.
    static std::string utf8Fault(const Utf8Sequence& sequence);

    static std::string toHex(const std::vector<unsigned char>& bytes);
    static std::string toHex(const unsigned char* bytes, std::size_t count);
    static std::vector<unsigned char> fromHex(const std::string& hex);
};
