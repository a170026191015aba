/*
 * Tests TDES single-DES and triple-DES encryption in ECB and CBC modes with zero-byte padding,
 * checking fixed expected cipher texts, output sizes, NUL trimming for text output, key-length
 * selection, IV chaining and the pointer-key overloads that append. The test binary defines
 * OPENSSL_cleanse itself, recording each wiped length so a test can count how many key schedules
 * each call wipes. openssl/des.h is used here only for the size of DES_key_schedule, and the
 * define silences that header's deprecation warnings.
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "TDes.h"

#include <openssl/des.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

namespace
{
using Bytes = TDES::Bytes;

Bytes hex(const std::string& text)
{
    Bytes bytes;
    // This reads pairs of hex digits; a trailing odd digit is ignored, and a non-hex pair makes
    // stoi throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The three keys are 8, 16 and 24 bytes long, for single DES, two-key and three-key triple DES.
const Bytes kSingle = hex("133457799BBCDFF1");
const Bytes kTwoKey = hex("0123456789ABCDEF23456789ABCDEF01");
const Bytes kThreeKey = hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
// The 24 characters make exactly three 8-byte blocks, so no padding is involved.
const std::string kFox = "The qufck brown fox jump";

// Every region that libcrypto's OPENSSL_cleanse wiped, by size: this test binary takes the
// symbol over (and still wipes), so the tests can see that key schedules are wiped.
std::mutex cleansedLock;
// This holds the lengths that OPENSSL_cleanse was called with, guarded by cleansedLock.
std::vector<size_t> cleansed;
} // namespace

extern "C" void OPENSSL_cleanse(void* pointer, size_t length)
{
    // Writing through a volatile pointer keeps the zeroing stores from being optimised away; the
    // length is recorded afterwards, under the lock.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(pointer);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = 0;
    std::lock_guard<std::mutex> guard(cleansedLock);
    cleansed.push_back(length);
}

TEST(TDesTest, KnownAnswers)
{
    const struct
    {
        const char* name;
        Bytes key;
        bool cbc;
        Bytes iv;
        Bytes plain;
        Bytes cipher;
    } cases[] = {
        {"single DES", kSingle, false, {}, hex("0123456789ABCDEF"), hex("85E813540F0AB405")},
        {"single DES, six digits padded with zero bytes",
         kSingle,
         false,
         {},
         bytes("123456"),
         hex("9712429385737C19")},
        {"three-key ECB",
         kThreeKey,
         false,
         {},
         bytes(kFox),
         hex("A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900")},
        {"two-key ECB",
         kTwoKey,
         false,
         {},
         bytes(kFox),
         hex("C44862F70CF2FBDC9077D0909FA91B884CABD61FC58E0CBB")},
        {"three-key CBC", kThreeKey, true, hex("F69F2445DF4F9B17"), bytes(kFox),
         hex("A5C282BAD0DE3774BECD2E04386B589FB5057D8552FC4336")},
        {"two-key CBC", kTwoKey, true, hex("F69F2445DF4F9B17"), bytes(kFox),
         hex("ACD5699DD6060A430DEDD74525B7870297202CF5ED176718")},
    };
    // Each row is encrypted and then decrypted again; the plaintext is compared after being
    // zero-padded to the cipher length, so "123456" is checked as 8 bytes ending in two zeros.
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        Bytes cipher;
        Bytes plain;
        Bytes iv = row.iv;
        if (row.cbc)
        {
            ASSERT_TRUE(TDES::encryptCBC(row.key, row.plain, cipher, &iv));
            // encryptCBC leaves the last cipher block in iv, so it must be reset before decrypting
            // from the start.
            iv = row.iv;
            ASSERT_TRUE(TDES::decryptCBC(row.key, cipher, plain, &iv));
        }
        else
        {
            ASSERT_TRUE(TDES::encryptECB(row.key, row.plain, cipher));
            ASSERT_TRUE(TDES::decryptECB(row.key, cipher, plain));
        }
        EXPECT_EQ(row.cipher, cipher);
        Bytes padded = row.plain;
        padded.resize(cipher.size(), 0);
        EXPECT_EQ(padded, plain);
    }
}

TEST(TDesTest, PadsWithZeroBytesToWholeBlocks)
{
    const struct
    {
        size_t plain;
        size_t cipher;
    } sizes[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}};
    for (const auto& row : sizes)
    {
        SCOPED_TRACE(row.plain);
        // Both outputs start with a byte, so a size equal to the cipher length shows they were
        // cleared rather than appended to.
        Bytes ecb{0xAA};
        Bytes cbc{0xAA};
        EXPECT_TRUE(TDES::encryptECB(kSingle, Bytes(row.plain, 0x31), ecb));
        EXPECT_TRUE(TDES::encryptCBC(kTwoKey, Bytes(row.plain, 0x31), cbc));
        EXPECT_EQ(row.cipher, ecb.size()) << "the output is emptied first";
        EXPECT_EQ(row.cipher, cbc.size());
    }

    // A short last cipher piece gives back as many bytes as it had.
    Bytes cipher;
    ASSERT_TRUE(TDES::encryptECB(kThreeKey, bytes("0123456789"), cipher));
    // Cutting to 11 leaves one whole block and a 3-byte piece; decryption still yields 11 bytes,
    // and only the first 8 are checked.
    cipher.resize(11);
    Bytes plain;
    ASSERT_TRUE(TDES::decryptECB(kThreeKey, cipher, plain));
    EXPECT_EQ(11u, plain.size());
    EXPECT_EQ(bytes("01234567"), Bytes(plain.begin(), plain.begin() + 8));
}

TEST(TDesTest, DecipheringToTextDropsTrailingNulBytesOnly)
{
    const struct
    {
        const char* name;
        std::string plain;
        std::string text;
    } cases[] = {
        {"six digits", "123456", "123456"},
        {"trailing NUL bytes of the text itself", std::string("ab\0\0", 4), "ab"},
        {"a NUL inside stays", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"only NUL bytes", std::string(8, '\0'), ""},
        {"empty", "", ""},
        {"two blocks", "0123456789", "0123456789"},
    };
    // The string output drops only trailing NUL bytes, so "ab\0\0" gives "ab" while "a\0b" is
    // kept; the starting "old" checks that the text is replaced, not appended to.
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        for (const Bytes& key : {kSingle, kTwoKey, kThreeKey})
        {
            Bytes cipher;
            std::string text = "old";
            ASSERT_TRUE(TDES::encryptECB(key, row.plain, cipher));
            ASSERT_TRUE(TDES::decryptECB(key, cipher, text));
            EXPECT_EQ(row.text, text);
        }
        Bytes cipher;
        std::string text = "old";
        ASSERT_TRUE(TDES::encryptCBC(kThreeKey, row.plain, cipher));
        ASSERT_TRUE(TDES::decryptCBC(kThreeKey, cipher, text));
        EXPECT_EQ(row.text, text);
    }
}

TEST(TDesTest, KeyLengthsSelectTheAlgorithmOrAreRefused)
{
    // A two-key key whose halves are equal is single DES.
    Bytes single;
    Bytes doubled;
    ASSERT_TRUE(TDES::encryptECB(kSingle, bytes("12345678"), single));
    // Encrypt-decrypt-encrypt with K1 equal to K2 reduces to a single encryption under K3, so the
    // result equals single DES.
    Bytes equalHalves = kSingle;
    equalHalves.insert(equalHalves.end(), kSingle.begin(), kSingle.end());
    ASSERT_TRUE(TDES::encryptECB(equalHalves, bytes("12345678"), doubled));
    EXPECT_EQ(single, doubled);

    // A two-key key is the three-key key K1, K2, K1.
    Bytes k1k2k1 = kTwoKey;
    k1k2k1.insert(k1k2k1.end(), kTwoKey.begin(), kTwoKey.begin() + 8);
    Bytes two;
    Bytes three;
    ASSERT_TRUE(TDES::encryptCBC(kTwoKey, bytes(kFox), two));
    ASSERT_TRUE(TDES::encryptCBC(k1k2k1, bytes(kFox), three));
    EXPECT_EQ(three, two);

    // Only 8-, 16- and 24-byte keys are accepted; for any other length, byte outputs are still
    // emptied and string outputs are left untouched.
    for (size_t length : {0, 7, 9, 15, 17, 23, 25, 32})
    {
        SCOPED_TRACE(length);
        const Bytes key(length, 0x11);
        Bytes out{1, 2, 3};
        std::string text = "unchanged";
        EXPECT_FALSE(TDES::encryptECB(key, bytes("data"), out));
        EXPECT_TRUE(out.empty()) << "the output is emptied before the key is checked";
        EXPECT_FALSE(TDES::decryptECB(key, Bytes(8, 0), out));
        EXPECT_FALSE(TDES::decryptECB(key, Bytes(8, 0), text));
        EXPECT_EQ("unchanged", text);
        EXPECT_FALSE(TDES::encryptCBC(key, bytes("data"), out));
        EXPECT_FALSE(TDES::decryptCBC(key, Bytes(8, 0), text));
        EXPECT_EQ("unchanged", text);
    }
    Bytes out{1};
    Bytes iv{1, 2, 3};
    // An 8-byte key is refused by CBC, even though ECB accepts it.
    EXPECT_FALSE(TDES::encryptCBC(kSingle, bytes("data"), out, &iv)) << "CBC refuses single DES";
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(8u, iv.size()) << "the IV is brought to 8 bytes before the key is checked";
    std::string text = "unchanged";
    EXPECT_FALSE(TDES::decryptCBC(kSingle, Bytes(8, 0), text));
    EXPECT_EQ("unchanged", text);
}

TEST(TDesTest, CbcChainsThroughTheInitialisationVector)
{
    const Bytes plain = bytes("first 8!second 8");
    Bytes whole;
    Bytes iv = hex("0102030405060708");
    ASSERT_TRUE(TDES::encryptCBC(kThreeKey, plain, whole, &iv));
    // After the call the IV holds the last cipher block, so a following call continues the same
    // chain.
    EXPECT_EQ(Bytes(whole.begin() + 8, whole.end()), iv) << "the IV holds the last cipher block";

    Bytes first;
    Bytes second;
    iv = hex("0102030405060708");
    ASSERT_TRUE(TDES::encryptCBC(kThreeKey, Bytes(plain.begin(), plain.begin() + 8), first, &iv));
    ASSERT_TRUE(TDES::encryptCBC(kThreeKey, Bytes(plain.begin() + 8, plain.end()), second, &iv));
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(whole, first) << "two calls sharing the IV make one chain";

    Bytes deciphered;
    Bytes half;
    iv = hex("0102030405060708");
    ASSERT_TRUE(TDES::decryptCBC(kThreeKey, Bytes(whole.begin(), whole.begin() + 8), deciphered, &iv));
    ASSERT_TRUE(TDES::decryptCBC(kThreeKey, Bytes(whole.begin() + 8, whole.end()), half, &iv));
    deciphered.insert(deciphered.end(), half.begin(), half.end());
    EXPECT_EQ(plain, deciphered);

    // Without an IV the chain starts from zero bytes; a short IV is zero-filled, a long one cut.
    Bytes none;
    Bytes zeros;
    Bytes zeroIv(8, 0);
    ASSERT_TRUE(TDES::encryptCBC(kTwoKey, plain, none));
    ASSERT_TRUE(TDES::encryptCBC(kTwoKey, plain, zeros, &zeroIv));
    EXPECT_EQ(zeros, none);

    Bytes shortIv{0xA1, 0xB2, 0xC3};
    Bytes paddedIv{0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0};
    Bytes fromShort;
    Bytes fromPadded;
    ASSERT_TRUE(TDES::encryptCBC(kTwoKey, plain, fromShort, &shortIv));
    ASSERT_TRUE(TDES::encryptCBC(kTwoKey, plain, fromPadded, &paddedIv));
    EXPECT_EQ(fromPadded, fromShort);
    EXPECT_EQ(8u, shortIv.size());

    Bytes longIv = hex("0102030405060708FFFF");
    Bytes fromLong;
    ASSERT_TRUE(TDES::encryptCBC(kThreeKey, plain, fromLong, &longIv));
    // Only the first 8 bytes of a long IV are used, so this matches the chain started from the
    // same 8 bytes.
    EXPECT_EQ(whole, fromLong);

    Bytes emptyIv{9};
    Bytes nothing;
    // Empty input produces no output, and the IV is only zero-filled to 8 bytes because no block
    // was chained through it.
    ASSERT_TRUE(TDES::encryptCBC(kTwoKey, Bytes{}, nothing, &emptyIv));
    EXPECT_TRUE(nothing.empty());
    EXPECT_EQ((Bytes{9, 0, 0, 0, 0, 0, 0, 0}), emptyIv);
}

TEST(TDesTest, PointerKeyFormsAppendWithThreeKeyTripleDes)
{
    Bytes cipher{0xEE};
    // The pointer-key forms read 24 bytes as a three-key key and append to the output, so the
    // leading 0xEE stays and the known three-key ECB cipher text follows it.
    TDES::encryptECB(kThreeKey.data(), kFox, cipher);
    EXPECT_EQ(hex("EEA826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"), cipher) << "appended";

    std::string text = "> ";
    TDES::decryptECB(kThreeKey.data(), Bytes(cipher.begin() + 1, cipher.end()), text);
    EXPECT_EQ("> " + kFox, text);

    Bytes padded;
    TDES::encryptECB(kThreeKey.data(), "ab", padded);
    std::string withNuls;
    TDES::decryptECB(kThreeKey.data(), padded, withNuls);
    // Unlike the string output of the Bytes-key form, this form keeps the padding NUL bytes.
    EXPECT_EQ(std::string("ab\0\0\0\0\0\0", 8), withNuls) << "NUL bytes are kept";
}

TEST(TDesTest, KeySchedulesAreWipedAfterEveryCall)
{
    auto wipes = [](const std::function<void()>& call)
    {
        {
            std::lock_guard<std::mutex> guard(cleansedLock);
            cleansed.clear();
        }
        call();
        std::lock_guard<std::mutex> guard(cleansedLock);
        size_t count = 0;
        for (size_t length : cleansed)
            count += length == 3 * sizeof(DES_key_schedule) ? 1 : 0;
        return count;
    };
    Bytes out;
    std::string text;
    EXPECT_EQ(1u, wipes([&] { TDES::encryptECB(kSingle, bytes("x"), out); }));
    EXPECT_EQ(1u, wipes([&] { TDES::decryptECB(kTwoKey, Bytes(16, 1), text); }));
    EXPECT_EQ(1u, wipes([&] { TDES::encryptCBC(kThreeKey, bytes(kFox), out); }));
    EXPECT_EQ(1u, wipes([&] { TDES::decryptCBC(kTwoKey, Bytes(8, 1), out); }));
    EXPECT_EQ(1u, wipes([&] { TDES::encryptECB(kThreeKey.data(), "x", out); }));
    EXPECT_EQ(1u, wipes([&] { TDES::decryptECB(kThreeKey.data(), Bytes(8, 1), text); }));
    // A 5-byte key is refused before any schedule is built, so nothing of that size is wiped.
    EXPECT_EQ(0u, wipes([&] { TDES::encryptECB(Bytes(5, 1), bytes("x"), out); })) << "no schedule was made";
}
