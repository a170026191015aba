/*
 * Tests the text and data helpers. These cover ICU-based charset detection and conversion to
 * UTF-8, removal of SAM key-set padding, NUL padding, and bounded reads from byte buffers. They
 * also cover typed getters on nlohmann::json objects that fall back on a default when the member
 * is missing or of another kind, and a JSON parser with a nesting limit. Each helper is called
 * directly with table-driven cases tagged by name. Where a helper logs, LogCapture checks the line
 * it writes.
 */
#include "Helpers.h"

#include "LogCapture.h"
#include "TextCases.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

std::string repeat(const std::string& text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

} // namespace

TEST(HelpersTextTest, ConvertsToUtf8)
{
    const std::string greekUtf8 =
        "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"; // "Καλημέρα"
    struct Case
    {
        const char* name;
        std::string text;
        std::string charset;
        std::string expected;
    };
    // An empty charset asks toUtf8 to detect one. A named charset is used as given, and a name ICU
    // does not know yields an empty string. The UTF-16BE case keeps its byte order mark, converted
    // to the UTF-8 mark.
    const Case cases[] = {
        {"empty text", "", "", ""},
        {"plain ASCII", "R2038 OK 42", "", "R2038 OK 42"},
        {"ASCII with tab and line ends", "a\tb\r\nc", "", "a\tb\r\nc"},
        {"ASCII with a named charset", "abc", "ISO-8859-7", "abc"},
        // An 8-bit byte that ICU is not sure about becomes the character of the same code.
        {"single byte 0xE9", "\xE9", "", "\xC3\xA9"},
        // Well-formed UTF-8 is kept, however short: ICU is not confident of a single sequence.
        {"long UTF-8", greekUtf8, "", greekUtf8},
        {"short UTF-8, kept", "\xC3\xA9", "", "\xC3\xA9"},
        {"UTF-8 named", "\xC3\xA9", "UTF-8", "\xC3\xA9"},
        {"legacy Greek named", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1", "ISO-8859-7", greekUtf8},
        {"charset unknown to ICU", "abc", "no-such-charset", ""},
        // Escape sequences and NUL bytes go through the detector.
        {"ISO-2022-JP by its escapes", repeat("\x1B$B$3$s$K$A$O\x1B(B ", 3), "",
         repeat("\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF ", 3)},
        {"UTF-16BE by its byte order mark", std::string("\xFE\xFF\x00h\x00i", 6), "", "\xEF\xBB\xBFhi"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Helpers::toUtf8(c.text, c.charset), c.expected);
    }
}

TEST(HelpersTextTest, WellFormedUtf8IsKeptAndOtherTextConvertedFromWhatIsDetected)
{
    // Each shared case carries the raw bytes and the text that toUtf8 must serve for them.
    for (const texttest::TextCase& c : texttest::textCases())
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Helpers::toUtf8(c.bytes), c.served);
    }
}

TEST(HelpersTextTest, PlainTextNeedsNoDetection)
{
    // Plain text skips the detector; whatever the detector would say, its reading of such a
    // text is the text itself, so the result is the same either way.
    const std::string texts[] = {
        "hello world", "a\tb\r\nc", "0123456789", "~!@#$%^&*()_+{}|:<>?", "ISSUER_NOT_FOUNT  ", " ",
    };
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(text);
        // At confidence 100 the detector may name no charset for plain text. The conversion with a
        // named charset is checked only when one comes back.
        const std::string charset = Helpers::detectCodepage(text, 100);
        if (!charset.empty())
        {
            EXPECT_EQ(Helpers::toUtf8(text, charset), text);
        }
        EXPECT_EQ(Helpers::toUtf8(text), text);
    }
}

TEST(HelpersTextTest, DetectsWithAMinimumConfidence)
{
    const std::string greekUtf8 = "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1";
    // The second argument is the minimum confidence the result must reach. The two-byte sequence
    // is named UTF-8 at 50 but not at 100, while the longer Greek text passes at 100.
    EXPECT_EQ(Helpers::detectCodepage(greekUtf8, 100), "UTF-8");
    EXPECT_EQ(Helpers::detectCodepage("\xC3\xA9", 100), "");
    EXPECT_EQ(Helpers::detectCodepage("\xC3\xA9", 50), "UTF-8");
}

TEST(HelpersTextTest, RemovesSamKeySetPadding)
{
    struct Case
    {
        int algorId;
        int keyCount;
        size_t hexLength;
        size_t kept;
        const char* logLine;
    };
    // The payload is in bytes and the kept hex is twice that, capped by the input. With 0x10, two
    // keys keep 56 bytes (112 of 128 digits) and one key 28. One key with 0x20 keeps 36. A payload
    // larger than the data, 28 bytes against 20, logs padding -8 and keeps all 40 digits. Zero
    // keys keep nothing.
    const Case cases[] = {
        {0x10, 2, 128, 112, "(algorId=0x10, keyCount=2) : payload=56 padding=8"},
        {0x20, 1, 128, 72, "(algorId=0x20, keyCount=1) : payload=36 padding=28"},
        {0x10, 1, 40, 40, "(algorId=0x10, keyCount=1) : payload=28 padding=-8"},
        {0x10, 0, 40, 0, "(algorId=0x10, keyCount=0) : payload=0 padding=20"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.logLine);
        std::string hex;
        for (size_t i = 0; i < c.hexLength; ++i)
            hex.push_back("0123456789ABCDEF"[i % 16]);
        std::string result;
        auto lines =
            LogCapture::capture([&] { result = Helpers::removePadding(c.algorId, c.keyCount, hex); });
        EXPECT_EQ(result, hex.substr(0, c.kept));
        EXPECT_TRUE(LogCapture::contains(lines, std::string("[Helpers] Removing padding ") + c.logLine));
    }
}

TEST(HelpersTextTest, PadsWithNulCharactersWithoutCutting)
{
    struct Case
    {
        std::string text;
        int n;
        std::string back;
        std::string front;
    };
    // Padding only lengthens: NULs are added at the back or the front up to n characters. A text
    // already at or over n, or a negative n, is left as it is.
    const Case cases[] = {
        {"ab", 5, std::string("ab\0\0\0", 5), std::string("\0\0\0ab", 5)},
        {"ab", 4, std::string("ab\0\0", 4), std::string("\0\0ab", 4)},
        {"abcdef", 5, "abcdef", "abcdef"},
        {"abc", 3, "abc", "abc"},
        {"", 2, std::string(2, '\0'), std::string(2, '\0')},
        {"ab", -1, "ab", "ab"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text + " to " + std::to_string(c.n));
        std::string back = c.text;
        Helpers::zeroPadBack(back, c.n);
        EXPECT_EQ(back, c.back);
        std::string front = c.text;
        Helpers::zeroPadFront(front, c.n);
        EXPECT_EQ(front, c.front);
    }
}

TEST(HelpersTextTest, ReadsBoundedBytes)
{
    const Helpers::Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
    struct UIntCase
    {
        int offset;
        int length;
        uint32_t expected;
    };
    // Reads are little-endian: two bytes at offset 0 give 0x0201. A read past the end, such as two
    // bytes at offset 4, or one with a negative offset or length, gives 0 rather than a partial
    // value. Five bytes also give 0 although the buffer holds five.
    const UIntCase uints[] = {
        {0, 2, 0x0201}, {0, 1, 0x01}, {1, 4, 0x05040302}, {0, 0, 0}, {4, 1, 0x05}, {4, 2, 0},
        {5, 1, 0},      {9, 1, 0},    {-1, 2, 0},         {0, 5, 0}, {0, -3, 0},
    };
    for (const UIntCase& c : uints)
    {
        SCOPED_TRACE("readUInt at " + std::to_string(c.offset) + " length " + std::to_string(c.length));
        EXPECT_EQ(Helpers::readUInt(bytes, c.offset, c.length), c.expected);
    }

    const Helpers::Bytes text = {0x00, 0x41, 0x00, 0x42, 0x00, 0x43};
    struct StrCase
    {
        int offset;
        int length;
        std::string expected;
    };
    // readStr skips NUL bytes: six bytes from offset 0 give "ABC", and four from offset 1 give
    // "AB". Out-of-range or negative bounds give an empty string.
    const StrCase strs[] = {
        {0, 6, "ABC"}, {1, 4, "AB"}, {0, 0, ""}, {5, 1, "C"}, {5, 2, ""}, {-1, 2, ""}, {0, -1, ""},
    };
    for (const StrCase& c : strs)
    {
        SCOPED_TRACE("readStr at " + std::to_string(c.offset) + " length " + std::to_string(c.length));
        EXPECT_EQ(Helpers::readStr(text, c.offset, c.length), c.expected);
    }
}

TEST(HelpersTextTest, MemberGettersFallBackOnAnythingButTheirKind)
{
    // getStr returns the value only for a JSON string. Any other kind, a missing key, or a
    // non-object container gives the fallback. getBool accepts only a JSON boolean, so the text
    // "true" reads false.
    const nlohmann::json object = {
        {"text", "5"},          {"number", 5},
        {"negative", -2.9},     {"fraction", 2.9},
        {"big", 4294967297ull}, {"flag", true},
        {"flagText", "true"},   {"nothing", nullptr},
        {"list", {1, 2}},       {"emptyObject", nlohmann::json::object()},
    };
    EXPECT_EQ(Helpers::getStr(object, "text", "fb"), "5");
    EXPECT_EQ(Helpers::getStr(object, "number", "fb"), "fb");
    EXPECT_EQ(Helpers::getStr(object, "nothing", "fb"), "fb");
    EXPECT_EQ(Helpers::getStr(object, "missing", "fb"), "fb");
    EXPECT_EQ(Helpers::getStr(nlohmann::json::array({"text"}), "text", "fb"), "fb");
    EXPECT_EQ(Helpers::getStr(nlohmann::json("text"), "text", "fb"), "fb");

    EXPECT_TRUE(Helpers::getBool(object, "flag"));
    EXPECT_FALSE(Helpers::getBool(object, "flagText"));
    EXPECT_FALSE(Helpers::getBool(object, "number"));

    // getInt truncates toward zero (2.9 gives 2, -2.9 gives -2). It keeps the low 32 bits of
    // 4294967297, which is 2^32 + 1, giving 1. Strings, null and doubles too large to fit give 0.
    EXPECT_EQ(Helpers::getInt(object, "number"), 5);
    EXPECT_EQ(Helpers::getInt(object, "fraction"), 2);
    EXPECT_EQ(Helpers::getInt(object, "negative"), -2);
    EXPECT_EQ(Helpers::getInt(object, "big"), 1); // the low 32 bits
    EXPECT_EQ(Helpers::getInt(object, "text"), 0);
    EXPECT_EQ(Helpers::getInt(object, "nothing"), 0);
    EXPECT_EQ(Helpers::getInt(nlohmann::json{{"huge", 1e300}}, "huge"), 0);

    // getDouble reads integers as well as doubles, but a boolean gives 0.
    EXPECT_DOUBLE_EQ(Helpers::getDouble(object, "fraction"), 2.9);
    EXPECT_DOUBLE_EQ(Helpers::getDouble(object, "number"), 5.0);
    EXPECT_DOUBLE_EQ(Helpers::getDouble(object, "flag"), 0.0);

    // A missing member, or one of another kind, gives a null json rather than an empty array.
    EXPECT_EQ(Helpers::getArray(object, "list"), nlohmann::json({1, 2}));
    EXPECT_TRUE(Helpers::getArray(object, "emptyObject").is_null());
    EXPECT_TRUE(Helpers::getArray(object, "missing").is_null());
}

TEST(HelpersTextTest, FindOrThrowReturnsAnyMemberOrNamesTheMissingOne)
{
    const nlohmann::json object = {{"params", nullptr}, {"messageId", "R0001"}};
    // Any present member is returned, even a null one. A missing key, or a value that is not an
    // object, throws std::runtime_error naming the key.
    EXPECT_TRUE(Helpers::findOrThrow(object, "params").is_null());
    EXPECT_EQ(Helpers::findOrThrow(object, "messageId"), "R0001");
    for (const nlohmann::json& value : {nlohmann::json::object(), nlohmann::json::array({"params"}),
                                        nlohmann::json("params"), nlohmann::json()})
    {
        SCOPED_TRACE(value.dump());
        try
        {
            Helpers::findOrThrow(value, "params");
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "JSON attribute not found : params");
        }
    }
}

// Arrays nested depth levels deep around the innermost text.
std::string nested(int depth, const std::string& inner = "1")
{
    // nested(2) gives "[[1]]".
    return std::string(static_cast<size_t>(depth), '[') + inner +
           std::string(static_cast<size_t>(depth), ']');
}

TEST(HelpersTextTest, ParseJsonRefusesTextsThatAreNotJsonOrNestTooDeep)
{
    // maxJsonDepth is the deepest nesting parseJson accepts: exactly that many arrays parse, and
    // one more is refused, whether the innermost value is a number or an empty object. A refused
    // text comes back as a discarded value instead of an exception.
    const int limit = Helpers::maxJsonDepth;
    struct Case
    {
        const char* name;
        std::string text;
        bool parsed;
    };
    // Brackets inside a string, even after an escaped quote, do not count toward the depth. The
    // 200000-deep text is refused like any other too-deep one. The unbalanced case is "[[1]]]".
    const Case cases[] = {
        {"object", R"({"a":[1,{"b":"x"}]})", true},
        {"number", "42", true},
        {"not JSON", "debug", false},
        {"trailing text", R"({"a":1} x)", false},
        {"empty", "", false},
        {"at the limit", nested(limit), true},
        {"one level more", nested(limit + 1), false},
        {"objects one level more", nested(limit + 1, "{}"), false},
        {"far too deep", nested(200000), false},
        {"brackets inside a string", "[\"" + std::string(500, '[') + "\"]", true},
        {"escaped quote inside a string", "[\"\\\"" + std::string(500, '{') + "\"]", true},
        {"unbalanced", nested(3).substr(1), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const nlohmann::json value = Helpers::parseJson(c.text);
        EXPECT_EQ(!value.is_discarded(), c.parsed);
        if (c.parsed)
        {
            // An accepted text must parse to the same value nlohmann::json::parse gives, so the
            // depth check only decides whether a text is refused.
            EXPECT_EQ(value, nlohmann::json::parse(c.text));
        }
    }
}

TEST(HelpersTextTest, MaskShowsOneStarPerCharacter)
{
    // mask keeps the length, one star per character: six characters give six stars, and an empty
    // text gives an empty mask.
    EXPECT_EQ(Helpers::mask(""), "");
    EXPECT_EQ(Helpers::mask("s3cr3t"), "******");
}
