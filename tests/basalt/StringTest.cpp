#include "String.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

using Parts = std::vector<std::string>;

TEST(StringFormat, ShortAndLongResultsAreComplete)
{
    EXPECT_EQ(String::format("%s=%d", "a", 5), "a=5");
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
        const std::list<std::string> list = String::tokenize(c.text, c.delimiters);
        EXPECT_EQ(Parts(list.begin(), list.end()), c.parts);
    }
}

TEST(StringJoin, EveryPartIsFollowedBySeparator)
{
    EXPECT_EQ(String::join({"a", "b"}, ","), "a,b,");
    EXPECT_EQ(String::join({}, ","), "");
}

TEST(StringTrim, RemovesBlanksAndNulBytesAtBothEnds)
{
    const std::string nul(1, '\0');
    EXPECT_EQ(String::trim(std::string(" \t") + nul + " " + nul), "");
    EXPECT_EQ(String::trim(nul + " ab " + nul), "ab");
    EXPECT_EQ(String::trim(std::string("  a b  ")), "a b");

    std::string text = "  x  ";
    EXPECT_EQ(&String::ltrim(text), &text);
    EXPECT_EQ(text, "x  ");
    EXPECT_EQ(String::rtrim(text), "x");
}

TEST(StringCase, MapsEveryByteInPlaceOrAsCopy)
{
    const std::string original = "aB1-z";
    EXPECT_EQ(String::toUpper(original), "AB1-Z");
    EXPECT_EQ(String::toLower(original), "ab1-z");
    EXPECT_EQ(original, "aB1-z");
    std::string text = "MiXeD";
    String::toLower(text);
    EXPECT_EQ(text, "mixed");
}

TEST(StringBool, AcceptsTheTrueWordsCaseInsensitively)
{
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
    EXPECT_EQ(String::toDouble("1e999"), std::numeric_limits<double>::max());
    EXPECT_EQ(String::toDouble("-1e999"), -std::numeric_limits<double>::max());
}

TEST(StringEdit, ReplaceEraseCompare)
{
    EXPECT_EQ(String::replace("a-b-c", "-", "+"), "a+b-c");
    EXPECT_EQ(String::replace("abc", "x", "+"), "abc");
    EXPECT_EQ(String::replace("abc", "", "+"), "+abc");
    EXPECT_EQ(String::erase("a-b-c", '-'), "abc");

    EXPECT_TRUE(String::compare("abc", "ABC", false));
    EXPECT_FALSE(String::compare("abc", "ABC", true));
    EXPECT_FALSE(String::compare("ab", "abc", false));
    EXPECT_TRUE(String::compare("", "", true));
}

TEST(StringEdit, CommentsAndLineEnds)
{
    std::string line = "key = value # note ; more";
    EXPECT_EQ(String::removeComments(line, "#;"), "key = value ");
    std::string plain = "no comment";
    EXPECT_EQ(String::removeComments(plain, "#"), "no comment");

    std::string crlf = "line\r\n";
    EXPECT_EQ(String::removeTrailingNewLineChar(crlf), "line");
    std::string inner = "a\nb";
    EXPECT_EQ(String::removeTrailingNewLineChar(inner), "ab");
    std::string two = "a\n\n";
    EXPECT_EQ(String::removeTrailingNewLineChar(two), "a\n");
}

TEST(StringExtract, TakesTextBetweenMarks)
{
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
    EXPECT_EQ(String::clip(limit + "b"), limit + "... (1025 bytes)");
    EXPECT_EQ(String::clip(std::string(2 * 1048576, 'F'), 1048576),
              std::string(String::kLogValueLimit, 'F') + "... (1048576 bytes)");
    // A two-byte character across the limit is left out whole.
    const std::string greek = std::string(String::kLogValueLimit - 1, 'a') + "\xCE\xA9" + "z";
    EXPECT_EQ(String::clip(greek), std::string(String::kLogValueLimit - 1, 'a') + "... (1026 bytes)");
}
