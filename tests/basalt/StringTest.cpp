/*
 * Pins the behaviour of the String helpers: printf-style formatting, tokenizing, joining,
 * trimming, case and boolean conversion, hex and number parsing and writing, small text edits,
 * clipping for logs and the printable form of names. Most tests are tables of input and expected
 * output run under SCOPED_TRACE so that a failure names its case. The printable-name checks end
 * with an exhaustive run over every name of up to two bytes and every four-byte word from a small
 * alphabet, checked with a local decoder and the nlohmann JSON writer.
 */
#include "String.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

using Parts = std::vector<std::string>;

TEST(StringFormat, ShortAndLongResultsAreComplete)
{
    EXPECT_EQ(String::format("%s=%d", "a", 5), "a=5");
    // Lengths just below, at and above 512 and one far beyond check that no result is cut short at
    // any size.
    for (std::size_t length : {510u, 511u, 512u, 513u, 5000u})
    {
        SCOPED_TRACE(length);
        const std::string text(length, 'x');
        EXPECT_EQ(String::format("%s", text.c_str()), text);
        // The second pass must walk the arguments afresh, not reuse the spent list.
        EXPECT_EQ(String::format("%d:%s:%d", 7, text.c_str(), 9), "7:" + text + ":9");
    }
}

TEST(StringFormat, EmptyResultIsEmpty)
{
    EXPECT_EQ(String::format("%s", ""), "");
}

TEST(StringTokenize, SplitsAtEachDelimiterCharacterAndDropsEmptyParts)
{
    struct Case
    {
        std::string text;
        std::string delimiters;
        Parts parts;
    };
    // Each delimiter character splits on its own, so "::" splits like ":" and ".:" splits an
    // address and port; empty parts are dropped, blanks inside parts are kept, and an empty
    // delimiter set returns the whole text.
    const Case cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {"abc", "", {"abc"}},
        {"abc", ",", {"abc"}},
        {"a b\tc", " \t", {"a", "b", "c"}},
        {" a , b ", ",", {" a ", " b "}},
        {"a::b", "::", {"a", "b"}},
        {"10.0.0.1:1883", ".:", {"10", "0", "0", "1", "1883"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("'" + c.text + "' by '" + c.delimiters + "'");
        EXPECT_EQ(String::tokenizeV(c.text, c.delimiters), c.parts);
        EXPECT_EQ(String::split(c.text, c.delimiters), c.parts);
        // tokenize, tokenizeV and split must agree on every case.
        const std::list<std::string> list = String::tokenize(c.text, c.delimiters);
        EXPECT_EQ(Parts(list.begin(), list.end()), c.parts);
    }
}

TEST(StringJoin, EveryPartIsFollowedBySeparator)
{
    // The separator follows every part, so the result ends with it; no parts give an empty string.
    EXPECT_EQ(String::join({"a", "b"}, ","), "a,b,");
    EXPECT_EQ(String::join({}, ","), "");
}

TEST(StringTrim, RemovesBlanksAndNulBytesAtBothEnds)
{
    const std::string nul(1, '\0');
    // Spaces, tabs and NUL bytes are stripped from both ends but never from inside.
    EXPECT_EQ(String::trim(std::string(" \t") + nul + " " + nul), "");
    EXPECT_EQ(String::trim(nul + " ab " + nul), "ab");
    EXPECT_EQ(String::trim(std::string("  a b  ")), "a b");

    std::string text = "  x  ";
    // ltrim edits its argument in place and returns that same object.
    EXPECT_EQ(&String::ltrim(text), &text);
    EXPECT_EQ(text, "x  ");
    EXPECT_EQ(String::rtrim(text), "x");
}

TEST(StringCase, MapsEveryByteInPlaceOrAsCopy)
{
    const std::string original = "aB1-z";
    // The const overloads return changed copies and leave the original alone; the non-const one
    // changes its argument.
    EXPECT_EQ(String::toUpper(original), "AB1-Z");
    EXPECT_EQ(String::toLower(original), "ab1-z");
    EXPECT_EQ(original, "aB1-z");
    std::string text = "MiXeD";
    String::toLower(text);
    EXPECT_EQ(text, "mixed");
}

TEST(StringBool, AcceptsTheTrueWordsCaseInsensitively)
{
    // "yikes" counts as true, so no whole listed word is required, while " true" is false, so
    // leading blanks are not skipped.
    for (const char* text : {"Yes", "y", "ON", "High", "TRUE", "1", "yikes"})
    {
        EXPECT_TRUE(String::toBool(text)) << text;
    }
    for (const char* text : {"", "0", "no", "off", "2", " true", "false"})
    {
        EXPECT_FALSE(String::toBool(text)) << text;
    }
    EXPECT_EQ(String::fromBool(true), "true");
    EXPECT_EQ(String::fromBool(false), "false");
}

TEST(StringIsNumeric, WholeTextMustBeOneSignedInteger)
{
    // An optional sign and then digits only, of any length; blanks, a decimal point, an exponent
    // or a hex prefix all fail.
    for (const char* text : {"-12", "+7", "007", "0", "99999999999999999999999"})
    {
        EXPECT_TRUE(String::isNumeric(text)) << text;
    }
    for (const char* text : {"+", "-", "", " 12", "12 ", "1.5", "1e5", "0x10", "abc"})
    {
        EXPECT_FALSE(String::isNumeric(text)) << text;
    }
}

TEST(StringHex, UpperCaseOutAndEitherCaseIn)
{
    // Reading accepts either case; writing gives two upper-case digits per byte, and all 256 byte
    // values round-trip.
    EXPECT_EQ(String::fromHex("0a1B"), (std::vector<unsigned char>{0x0A, 0x1B}));
    EXPECT_TRUE(String::fromHex("").empty());
    EXPECT_EQ(String::toHex(std::vector<unsigned char>{0x0A, 0xFF}), "0AFF");
    EXPECT_EQ(String::toHex(std::vector<unsigned char>{}), "");
    const unsigned char bytes[] = {0x00, 0x7f, 0x80};
    EXPECT_EQ(String::toHex(bytes, 3), "007F80");

    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
    {
        all[i] = static_cast<unsigned char>(i);
    }
    EXPECT_EQ(String::fromHex(String::toHex(all)), all);
}

TEST(StringHex, RejectsOddLengthAndForeignCharacters)
{
    struct Case
    {
        const char* text;
        const char* error;
    };
    // The exact messages tell an odd length apart from a bad digit.
    const Case cases[] = {{"abc", "Odd length!"},
                          {"zz", "Not a hex digit!"},
                          {"0x10", "Not a hex digit!"},
                          {"0 ", "Not a hex digit!"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        try
        {
            String::fromHex(c.text);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // An embedded NUL is rejected, so the length comes from the std::string rather than stopping
    // at the NUL.
    EXPECT_THROW(String::fromHex(std::string("0\0", 2)), std::invalid_argument);
}

TEST(StringInteger, ReadsInTheChosenBase)
{
    struct Case
    {
        std::string text;
        int base;
        long long value;
    };
    // With base 0, "0x" selects hex and a leading 0 octal, while "0X1A", " 0x10" and "08" all read
    // as 0; base 16 also accepts a 0x prefix, base 10 reads leading digits after blanks, and
    // out-of-range values clamp to LLONG_MAX or LLONG_MIN.
    const Case cases[] = {
        {"0x1A", 0, 26},
        {"0X1A", 0, 0},
        {"017", 0, 15},
        {"08", 0, 0},
        {"0", 0, 0},
        {"-42", 0, -42},
        {" 0x10", 0, 0},
        {"", 0, 0},
        {"ff", 16, 255},
        {"0xff", 16, 255},
        {"FF", 16, 255},
        {"17", 8, 15},
        {"12abc", 10, 12},
        {"abc", 10, 0},
        {" 42", 10, 42},
        {"-7", 10, -7},
        {"9223372036854775807", 10, LLONG_MAX},
        {"9223372036854775808", 10, LLONG_MAX},
        {"-9223372036854775809", 10, LLONG_MIN},
        {"12", 2, 12},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("'" + c.text + "' base " + std::to_string(c.base));
        EXPECT_EQ(String::toInteger(c.text, c.base), c.value);
    }
}

TEST(StringInteger, WritesPaddedDecimalOrLowerCaseHex)
{
    struct Case
    {
        long long value;
        int base;
        int width;
        char fill;
        std::string text;
    };
    // The width pads on the left with the fill, placed before a minus sign ("00-5"); hex is lower
    // case, -1 in hex shows all 64 bits, and a width shorter than the number never cuts it.
    const Case cases[] = {
        {7, 10, 2, '0', "07"},
        {255, 16, 2, '0', "ff"},
        {4095, 16, 2, '0', "fff"},
        {-5, 10, 4, '0', "00-5"},
        {12, 8, 1, '0', "12"},
        {-1, 16, 2, '0', "ffffffffffffffff"},
        {123456789, 10, 9, '0', "123456789"},
        {42, 10, 0, '0', "42"},
        {LLONG_MIN, 10, 1, '0', "-9223372036854775808"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(String::fromInteger(c.value, c.base, c.width, c.fill), c.text);
    }
}

TEST(StringDouble, WritesLikePercentGAndReadsTheLeadingNumber)
{
    struct Case
    {
        double value;
        std::string text;
    };
    // Output matches %g: six significant digits, exponent form for large and small values, and nan
    // and inf by name.
    const Case cases[] = {
        {0.1, "0.1"}, {100, "100"}, {1.0 / 3, "0.333333"}, {1234567, "1.23457e+06"}, {0.000025, "2.5e-05"},
        {-0.0, "-0"}, {NAN, "nan"}, {INFINITY, "inf"},     {-INFINITY, "-inf"}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(String::fromDouble(c.value), c.text);
    }
    EXPECT_EQ(String::toDouble("1.5x"), 1.5);
    EXPECT_EQ(String::toDouble("x"), 0);
    EXPECT_EQ(String::toDouble(" -2.5e3"), -2500);
    // Overflow clamps to the largest finite double rather than giving infinity.
    EXPECT_EQ(String::toDouble("1e999"), std::numeric_limits<double>::max());
    EXPECT_EQ(String::toDouble("-1e999"), -std::numeric_limits<double>::max());
}

TEST(StringEdit, ReplaceEraseCompare)
{
    // Only the first match is replaced, and an empty search text matches at the start.
    EXPECT_EQ(String::replace("a-b-c", "-", "+"), "a+b-c");
    EXPECT_EQ(String::replace("abc", "x", "+"), "abc");
    EXPECT_EQ(String::replace("abc", "", "+"), "+abc");
    EXPECT_EQ(String::erase("a-b-c", '-'), "abc");

    // The third argument true makes the comparison case-sensitive; texts of different length never
    // match.
    EXPECT_TRUE(String::compare("abc", "ABC", false));
    EXPECT_FALSE(String::compare("abc", "ABC", true));
    EXPECT_FALSE(String::compare("ab", "abc", false));
    EXPECT_TRUE(String::compare("", "", true));
}

TEST(StringEdit, CommentsAndLineEnds)
{
    std::string line = "key = value # note ; more";
    // Cuts at the first of any listed comment characters, keeping the blank before it.
    EXPECT_EQ(String::removeComments(line, "#;"), "key = value ");
    std::string plain = "no comment";
    EXPECT_EQ(String::removeComments(plain, "#"), "no comment");

    std::string crlf = "line\r\n";
    // Each case loses exactly one newline, the first, together with the carriage return in the
    // CRLF case.
    EXPECT_EQ(String::removeTrailingNewLineChar(crlf), "line");
    std::string inner = "a\nb";
    EXPECT_EQ(String::removeTrailingNewLineChar(inner), "ab");
    std::string two = "a\n\n";
    EXPECT_EQ(String::removeTrailingNewLineChar(two), "a\n");
}

TEST(StringExtract, TakesTextBetweenMarks)
{
    // The opening mark is searched from the given offset; a missing closing mark takes the rest of
    // the text, and an opening mark that overruns the end throws out_of_range.
    EXPECT_EQ(String::extract("key=[value]", "[", "]", 0), "value");
    EXPECT_EQ(String::extract("key=value", "[", "]", 0), "");
    EXPECT_EQ(String::extract("[a] [b]", "[", "]", 3), "b");
    EXPECT_EQ(String::extract("x=[open", "[", "]", 0), "open");
    EXPECT_EQ(String::extract("ab[", "[", "]", 0), "");
    EXPECT_THROW(String::extract("ab[", "[[", "]", 0), std::out_of_range);
}

TEST(StringClip, LongValuesAreCutWithTheirFullSize)
{
    const std::string limit(String::kLogValueLimit, 'a');
    EXPECT_EQ(String::clip(""), "");
    EXPECT_EQ(String::clip(limit), limit);
    // The limit is 1024 bytes, so 1025 bytes are cut and followed by their full size.
    EXPECT_EQ(String::clip(limit + "b"), limit + "... (1025 bytes)");
    // With 1048576 as second argument that is the size reported, though the text is twice as long.
    EXPECT_EQ(String::clip(std::string(2 * 1048576, 'F'), 1048576),
              std::string(String::kLogValueLimit, 'F') + "... (1048576 bytes)");
    // A two-byte character across the limit is left out whole.
    const std::string greek = std::string(String::kLogValueLimit - 1, 'a') + "\xCE\xA9" + "z";
    EXPECT_EQ(String::clip(greek), std::string(String::kLogValueLimit - 1, 'a') + "... (1026 bytes)");
}

TEST(StringPrintableName, BadBytesAreEscapedAndBackslashesDoubled)
{
    // Valid UTF-8, control characters and NUL included, stays as it is; each invalid byte becomes
    // \x with two upper-case hex digits, and backslashes are doubled so an escape in the output is
    // never ambiguous.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"FA790", "FA790"},
        {"FA790\x80", "FA790\\x80"},
        {"FA790\x81", "FA790\\x81"},
        {"FA790\xFF", "FA790\\xFF"},
        {"FA790\xEF\xBF\xBD", "FA790\xEF\xBF\xBD"}, // U+FFFD itself is a character
        {"FA790\\x80", "FA790\\\\x80"},             // a backslash is never an escape
        {"back\\slash\\", "back\\\\slash\\\\"},
        {"\xE2\x82\xAC \xC2\x80 \x01\x7F", "\xE2\x82\xAC \xC2\x80 \x01\x7F"}, // control characters stay
        {"\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"\xC0\xAF", "\\xC0\\xAF"}, // overlong '/'
        {"\xC1\xBF", "\\xC1\\xBF"},
        {"\xE0\x9F\xBF", "\\xE0\\x9F\\xBF"},
        {"\xF0\x8F\xBF\xBF", "\\xF0\\x8F\\xBF\\xBF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},          // surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // above U+10FFFF
        {"\xF5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
        {"\xF8\x88\x80\x80\x80", "\\xF8\\x88\\x80\\x80\\x80"},
        {"A\xE2\x82", "A\\xE2\\x82"},                            // cut off by the end
        {"\xE2\x82\x41\xE2\x82\xAC", "\\xE2\\x82A\xE2\x82\xAC"}, // cut off by the next character
        {"\xBF\xC3\xA9\x80", "\\xBF\xC3\xA9\\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(String::printableName(name), shown) << ::testing::PrintToString(name);
}

namespace
{

// Reads a printable name back: "\\" is a backslash and "\xHH" the byte HH.
std::string readPrintableName(const std::string& shown)
{
    std::string name;
    for (std::size_t i = 0; i < shown.size(); ++i)
    {
        if (shown[i] != '\\')
            name += shown[i];
        else if (shown.at(++i) == '\\')
            name += '\\';
        else if (shown.at(i) == 'x')
        {
            // The two hex digits after x give the byte.
            name += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        else
            ADD_FAILURE() << "stray backslash in " << shown;
    }
    return name;
}

bool jsonWriterTakes(const std::string& text)
{
    try
    {
        // By default dump throws type_error for a string that is not valid UTF-8, so this reports
        // whether the text is valid UTF-8.
        nlohmann::json(text).dump();
        return true;
    }
    catch (const nlohmann::json::exception&)
    {
        return false;
    }
}

// Every name of up to two bytes, and every name of four bytes from an alphabet of leads,
// continuation bytes, backslashes and the characters of an escape.
std::vector<std::string> namesToCompare()
{
    // 65793 names before the alphabet: the empty one, 256 single bytes and 65536 pairs.
    std::vector<std::string> names = {""};
    for (int a = 0; a < 256; ++a)
    {
        names.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b)
            names.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    const std::string alphabet = "\\x8A\x80\x90\xA0\xBF\xC2\xE0\xED\xF0\xF4\xFF";
    for (char a : alphabet)
        for (char b : alphabet)
            for (char c : alphabet)
                for (char d : alphabet)
                    names.push_back({a, b, c, d});
    return names;
}

} // namespace

// The shown form reads back to the name, so no two names share one; it is always text that the
// JSON writer takes; and it is the name itself exactly when that writer takes the name and it
// holds no backslash.
TEST(StringPrintableName, EveryNameReadsBackAndIsUtf8)
{
    std::set<std::string> seen;
    for (const std::string& name : namesToCompare())
    {
        const std::string shown = String::printableName(name);
        // Decoding the shown form must give back the name exactly.
        ASSERT_EQ(readPrintableName(shown), name) << ::testing::PrintToString(name);
        ASSERT_TRUE(jsonWriterTakes(shown)) << ::testing::PrintToString(name);
        const bool plain = jsonWriterTakes(name) && name.find('\\') == std::string::npos;
        // The shown form must equal the name exactly when the name is valid UTF-8 with no
        // backslash.
        ASSERT_EQ(shown == name, plain) << ::testing::PrintToString(name);
        seen.insert(shown);
    }
    // Comparing the set's size with the number of names catches two names that share a shown form.
    EXPECT_EQ(seen.size(), namesToCompare().size());
}
