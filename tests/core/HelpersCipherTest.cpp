/*
 * Tests the operator-password helpers: DES and triple-DES encipherment under a process-wide pass
 * key set with setOperatorPassKey, the password rules, conversion of a ciphered password into a
 * salted SHA-256 hash, and masking of every secret in the log. Each test sets the key it needs,
 * and the fixture clears it afterwards, because the key is shared state that later tests would
 * otherwise inherit. Log output is gathered with LogCapture around the calls. It is then searched
 * for the expected masked lines and for any secret shown in the clear.
 */
#include "Helpers.h"

#include "LogCapture.h"
#include "String.h"

#include <algorithm>
#include <bitset>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Key lengths 8, 16 and 24 give single DES, two-key and three-key triple DES in the known answers
// below. Other lengths are refused, as the refused-key test shows.
const std::string kKey8 = "Pass8Key";
const std::string kKey16 = "TwoKeyTDESkey16!";
const std::string kKey24 = "ThreeKeyTripleDES24chars";

// Expected values computed with the openssl command line (des-ecb, des-ede, des-ede3 with
// -nopad over the zero-padded text), independently of this code.
struct KnownAnswer
{
    const char* name;
    std::string key;
    std::string plain;
    std::string cipher;
};

// Plain texts are zero-padded to the 8-byte block. Six characters, as in "123456" or "+12345",
// give one block of 16 hex digits, and nine characters give two blocks of 32.
const KnownAnswer kKnownAnswers[] = {
    {"DES, six digits", kKey8, "123456", "BF400BB7B8CD00DB"},
    {"DES, nine digits", kKey8, "123456789", "3AF2456DEA654EA5A84743952184947D"},
    {"DES, signed", kKey8, "+12345", "4A0CB56441F05CF1"},
    {"two-key 3DES, six digits", kKey16, "123456", "35A32B4CACBDDC3D"},
    {"two-key 3DES, nine digits", kKey16, "123456789", "8887FEB6260171152DD61EE679455154"},
    {"two-key 3DES, signed", kKey16, "+12345", "4E4C244F8C6B8B07"},
    {"three-key 3DES, six digits", kKey24, "123456", "9802481EE6650F02"},
    {"three-key 3DES, nine digits", kKey24, "123456789", "CB9CF86422F556B6BA1EBD51C608BC63"},
    {"three-key 3DES, signed", kKey24, "+12345", "846A4C89738A1667"},
};

class HelpersCipherTest : public ::testing::Test
{
protected:
    // Resets the shared key to the empty, refused key after every test, so no test depends on the
    // one run before it.
    void TearDown() override { Helpers::setOperatorPassKey(""); }
};

bool hasOddParity(unsigned char byte)
{
    // Example: 0x01 has one set bit and passes, while 0x03 has two and fails.
    return std::bitset<8>(byte).count() % 2 == 1;
}

// True when one of the lines shows the secret in the clear.
bool leaks(const std::vector<std::string>& lines, const std::string& secret)
{
    return LogCapture::contains(lines, secret);
}

// Whether a line ends with the text: a masked value is exactly the mask, not a prefix of it.
bool logged(const std::vector<std::string>& lines, const std::string& text)
{
    // Example: a line ending ": *********" (nine stars) does not end with ": ********", because
    // the colon falls one place off, so a mask that grew with the secret is caught.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) {
                           return line.size() >= text.size() &&
                                  line.compare(line.size() - text.size(), text.size(), text) == 0;
                       });
}

} // namespace

TEST_F(HelpersCipherTest, EnciphersAndDeciphersKnownAnswers)
{
    for (const KnownAnswer& answer : kKnownAnswers)
    {
        SCOPED_TRACE(answer.name);
        Helpers::setOperatorPassKey(answer.key);
        EXPECT_EQ(Helpers::encrypt(answer.plain), answer.cipher);
        EXPECT_EQ(Helpers::decrypt(answer.cipher), answer.plain);
        // Decryption also accepts lower-case hex, while encryption emits upper case.
        EXPECT_EQ(Helpers::decrypt(String::toLower(answer.cipher)), answer.plain);
    }
}

TEST_F(HelpersCipherTest, RefusedKeysFailBothDirectionsWithMaskedErrorLines)
{
    // Each length lies just beside 8, 16 or 24, or beyond all of them, so a length check that
    // accepts a neighbour of a valid size would let one through.
    for (const std::string key : {"", "1234567", "123456789", "123456789012345", "12345678901234567",
                                  "12345678901234567890123456789012"})
    {
        SCOPED_TRACE("key length " + std::to_string(key.size()));
        Helpers::setOperatorPassKey(key);
        std::string cipher;
        // plain starts as "x", so an empty value afterwards shows that decrypt ran and returned
        // nothing.
        std::string plain = "x";
        auto lines = LogCapture::capture(
            [&]
            {
                cipher = Helpers::encrypt("654321");
                plain = Helpers::decrypt("BF400BB7B8CD00DB");
            });
        // With a refused key, encrypt returns 48 spaces instead of cipher text and decrypt returns
        // an empty string. Both write an error line with the input masked.
        EXPECT_EQ(cipher, std::string(48, ' '));
        EXPECT_EQ(plain, "");
        EXPECT_TRUE(logged(lines, "[Helpers] ERROR: Could not encrypt : ********"));
        EXPECT_TRUE(logged(lines, "[Helpers] ERROR: Could not decrypt operator password : ********"));
        // Neither the plain text nor the cipher may appear in any captured line, error lines
        // included.
        EXPECT_FALSE(leaks(lines, "654321"));
        EXPECT_FALSE(leaks(lines, "BF400BB7B8CD00DB"));
    }
}

TEST_F(HelpersCipherTest, KeyChangeTakesEffectAtTheNextCall)
{
    Helpers::setOperatorPassKey(kKey8);
    // The same plain text under two keys: the second call must already use kKey24, so the key is
    // read at each call and not kept from an earlier one.
    EXPECT_EQ(Helpers::encrypt("123456"), "BF400BB7B8CD00DB");
    Helpers::setOperatorPassKey(kKey24);
    EXPECT_EQ(Helpers::encrypt("123456"), "9802481EE6650F02");
}

TEST_F(HelpersCipherTest, EmptyTextsAndTheNoPasswordCipher)
{
    Helpers::setOperatorPassKey(kKey8);
    // An empty plain text enciphers to an empty string, not to one padded block.
    EXPECT_EQ(Helpers::encrypt(""), "");

    std::vector<std::string> converted;
    auto lines = LogCapture::capture(
        [&]
        {
            EXPECT_EQ(Helpers::decrypt(""), "");
            converted = Helpers::convertOperatorPassword("");
        });
    // Empty input yields three empty strings and no error line. The three are hash, salt and
    // password, in the order the conversion test checks.
    EXPECT_EQ(converted, std::vector<std::string>(3));
    EXPECT_FALSE(LogCapture::contains(lines, "ERROR"));

    // Sixteen '0' digits stand for "no password": returned as they are, never deciphered.
    const std::string none(16, '0');
    // The no-password value passes through decrypt with nothing logged; the capture may still hold
    // a single empty line.
    lines = LogCapture::capture([&] { EXPECT_EQ(Helpers::decrypt(none), none); });
    EXPECT_TRUE(lines.empty() || (lines.size() == 1 && lines[0].empty()));
    // In the conversion, the sixteen zeros come back from decrypt unchanged. They then fail
    // validation as a sixteen-digit password, hence the "more than 10 digits" line and three empty
    // strings.
    lines = LogCapture::capture([&] { converted = Helpers::convertOperatorPassword(none); });
    EXPECT_EQ(converted, std::vector<std::string>(3));
    EXPECT_TRUE(
        LogCapture::contains(lines, "[Helpers] ERROR: Password validation failed : more than 10 digits"));
}

TEST_F(HelpersCipherTest, CipherThatIsNotHexThrowsTheDecoderError)
{
    Helpers::setOperatorPassKey(kKey8);
    struct Case
    {
        const char* cipher;
        const char* message;
    };
    // "ABC" has an odd length, and the last character of the second cipher is not hex. The
    // decoder's std::invalid_argument reaches the caller of decrypt and of the conversion with its
    // message unchanged.
    for (const Case& c : {Case{"ABC", "Odd length!"}, Case{"BFCE30BF2B17F39G", "Not a hex digit!"}})
    {
        SCOPED_TRACE(c.cipher);
        // The unary plus turns each captureless lambda into a plain function pointer, so both
        // share one type and fit one initializer list.
        for (auto call : {+[](const std::string& s) { Helpers::decrypt(s); },
                          +[](const std::string& s) { Helpers::convertOperatorPassword(s); }})
        {
            try
            {
                call(c.cipher);
                ADD_FAILURE() << "no exception";
            }
            catch (const std::invalid_argument& e)
            {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

TEST_F(HelpersCipherTest, PasswordRules)
{
    struct Case
    {
        const char* password;
        bool valid;
        const char* fault;
    };
    // The length limits count the sign: "+12345" is six characters and passes while "12345" fails,
    // and "+1234567890" is eleven and fails. An empty password is refused with no fault line, and
    // a lone "+" is reported as not numeric rather than too short.
    const Case cases[] = {
        {"123456", true, nullptr},
        {"1234567890", true, nullptr},
        {"+12345", true, nullptr},
        {"-12345", true, nullptr},
        {"", false, nullptr},
        {"12345", false, "less than 6 digits"},
        {"+1234", false, "less than 6 digits"},
        {"12345678901", false, "more than 10 digits"},
        {"+1234567890", false, "more than 10 digits"},
        {"12a456", false, "not numeric"},
        {" 123456", false, "not numeric"},
        {"1234.5", false, "not numeric"},
        {"+", false, "not numeric"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("'") + c.password + "'");
        // valid starts as the opposite of the expected result, so the check fails if the call
        // never assigns it.
        bool valid = !c.valid;
        auto lines = LogCapture::capture([&] { valid = Helpers::validateOperatorPassword(c.password); });
        EXPECT_EQ(valid, c.valid);
        // Exactly one fault line per refused password. A password such as "+", which breaks two
        // rules, reports only one of them.
        EXPECT_EQ(LogCapture::count(lines, "[Helpers] ERROR: Password validation failed : "),
                  c.fault ? 1 : 0);
        if (c.fault)
        {
            EXPECT_TRUE(LogCapture::contains(lines, std::string("Password validation failed : ") + c.fault));
        }
    }
}

TEST_F(HelpersCipherTest, ConversionDrawsAFreshOddParitySaltEachTime)
{
    Helpers::setOperatorPassKey(kKey16);
    // This cipher is "123456" under kKey16, converted twice. The password must match both times,
    // while salt and hash must differ, so a fresh salt is drawn on each call.
    const auto first = Helpers::convertOperatorPassword("35A32B4CACBDDC3D");
    const auto second = Helpers::convertOperatorPassword("35A32B4CACBDDC3D");
    for (const auto& result : {first, second})
    {
        ASSERT_EQ(result.size(), 3u);
        EXPECT_EQ(result[2], "123456");
        // The salt is eight bytes written as 16 upper-case hex digits, each byte with odd parity.
        // The hash in slot 0 must equal hashOperatorPassword of the password and that salt.
        ASSERT_EQ(result[1].size(), 16u);
        EXPECT_EQ(result[1], String::toUpper(result[1]));
        for (unsigned char byte : String::fromHex(result[1]))
            EXPECT_TRUE(hasOddParity(byte)) << result[1];
        EXPECT_EQ(result[0], Helpers::hashOperatorPassword(result[2], result[1]));
    }
    EXPECT_NE(first[1], second[1]);
    EXPECT_NE(first[0], second[0]);
}

TEST_F(HelpersCipherTest, ConversionRefusesADecipheredPasswordThatBreaksTheRules)
{
    Helpers::setOperatorPassKey(kKey8);
    // encrypt does not apply the password rules, so each bad password enciphers. The conversion
    // refuses it only after deciphering.
    for (const std::string bad : {"12345", "12345678901", "12a456"})
    {
        SCOPED_TRACE(bad);
        const std::string cipher = Helpers::encrypt(bad);
        EXPECT_EQ(Helpers::convertOperatorPassword(cipher), std::vector<std::string>(3));
    }
    // A wrong key deciphers to something that is not a password.
    const std::string cipher = Helpers::encrypt("123456");
    // Under kKey24, a cipher made with the 8-byte key deciphers to bytes that fail the rules.
    // Under the empty key, decryption is refused outright. Either way the result is three empty
    // strings.
    Helpers::setOperatorPassKey(kKey24);
    EXPECT_EQ(Helpers::convertOperatorPassword(cipher), std::vector<std::string>(3));
    Helpers::setOperatorPassKey("");
    EXPECT_EQ(Helpers::convertOperatorPassword(cipher), std::vector<std::string>(3));
}

TEST_F(HelpersCipherTest, HashesAreSha256AsUpperCaseHex)
{
    // Expected values from the openssl command line.
    const std::string salt = "A1B2C3D4E5F60718";
    // The two expected digests differ, so hashOperatorPassword is not the plain SHA-256 of
    // password followed by salt.
    const std::string tripleHash = "C286E21C12C1897226C39329F667DC1A7BEF5044F0B3B29063AC27FBA686CE14";
    const std::string singleHash = "9CEE50D502BD6E615834CF2CBAFC5F72F3318D751F68C021B94886A123936CF7";
    EXPECT_EQ(Helpers::hashOperatorPassword("123456", salt), tripleHash);
    EXPECT_EQ(Helpers::sha256sum("123456" + salt), singleHash);
    // Digests come back as upper-case hex.
    EXPECT_EQ(Helpers::sha256sum("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // Every byte counts, NUL bytes included.
    EXPECT_EQ(Helpers::sha256sum(std::string("a\0b", 3)),
              "59B271AE1BBCB1D31D41929817F4B16FB439EB4F31520B5AD1D5CE98920A7138");
    // Nothing in, nothing out: not the digest of the empty text.
    EXPECT_EQ(Helpers::sha256sum(""), "");
}

TEST_F(HelpersCipherTest, NoSecretReachesTheLogAtDebug)
{
    Helpers::setOperatorPassKey(kKey8);
    // 128 hex characters with algorId 0x10 and two keys: removePadding keeps 112 of them, logged
    // in bytes as 64 padded and 56 unpadded.
    const std::string keySet(128, 'C');
    std::vector<std::string> converted;
    std::string hashed;
    auto lines = LogCapture::capture(
        [&]
        {
            Helpers::encrypt("123456789");
            Helpers::decrypt("3AF2456DEA654EA5A84743952184947D");
            converted = Helpers::convertOperatorPassword("BF400BB7B8CD00DB");
            hashed = Helpers::sha256sum("12345678901");
            Helpers::removePadding(0x10, 2, keySet);
        });
    ASSERT_EQ(converted.size(), 3u);
    ASSERT_FALSE(converted[0].empty());
    // The hash and salt are read from the conversion result because they change on every run.
    // "CCCCCCCC" is an 8-character run of the key-set data, so any piece of it shown in the clear
    // is caught.
    const std::vector<std::string> secrets = {
        "123456",                           // plain passwords
        "3AF2456DEA654EA5A84743952184947D", // cipher texts
        "BF400BB7B8CD00DB",
        converted[0], // hash and salt of the conversion
        converted[1],
        "12345678901", // a personal identifier and its hash
        hashed,
        "CCCCCCCC", // SAM key-set data
    };
    for (const std::string& secret : secrets)
        EXPECT_FALSE(leaks(lines, secret)) << secret;

    // The lines are there, each secret shown as the one mask, whatever its length.
    for (const std::string& line : std::vector<std::string>{
             "[Helpers] Encr input  : ********", "[Helpers] Encr output : ********",
             "[Helpers] Decr input  : ********", "[Helpers] Decr output : ********",
             "[Helpers] Input  : ********", "[Helpers] Salt   : ********", "[Helpers] Hash   : ********",
             "[Helpers] Hash input  : ********", "[Helpers] Hash output : ********",
             "[Helpers] Padded data   : (64)", "[Helpers] Unpadded data : (56)"})
        EXPECT_TRUE(logged(lines, line)) << line;
}

TEST_F(HelpersCipherTest, LongSecretsAreLoggedAsTheOneMaskWithoutTheirSize)
{
    Helpers::setOperatorPassKey(kKey8);
    // The cipher is 1 MiB of 'A', which is valid even-length hex, so it is fully deciphered. Its
    // input line must still be the fixed mask with no size appended, and no captured line may
    // reach 1200 characters.
    const std::string cipher(1024 * 1024, 'A');
    const std::string text(2000, '7');
    auto lines = LogCapture::capture(
        [&]
        {
            Helpers::decrypt(cipher);
            Helpers::sha256sum(text);
        });
    EXPECT_TRUE(logged(lines, "[Helpers] Decr input  : ********"));
    EXPECT_TRUE(logged(lines, "[Helpers] Hash input  : ********"));
    EXPECT_FALSE(LogCapture::contains(lines, "bytes)"));
    for (const std::string& line : lines)
        EXPECT_LT(line.size(), 1200u) << line.substr(0, 80);
}
