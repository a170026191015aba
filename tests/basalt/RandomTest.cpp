// The test replaces libcrypto's generator through its (deprecated) method table to count
// draws and to make it fail.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Random.h"

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <atomic>

namespace
{
// Counts every call to the bytes entry of the installed method, failed calls included; each test
// resets it and compares it with the number of 8-byte blocks Random::generate should draw.
std::atomic<int> draws{0};
// While true, both the bytes and the status entries report failure by returning 0, so Random sees
// a generator that is not seeded and will not draw.
std::atomic<bool> failing{false};

// The draw is counted before failing is checked, so a refused draw still counts; otherwise the
// bytes come from libcrypto's default method.
int countedBytes(unsigned char* buffer, int count)
{
    ++draws;
    return failing ? 0 : RAND_OpenSSL()->bytes(buffer, count);
}

int status()
{
    return failing ? 0 : 1;
}

// Puts the counting (and optionally failing) generator in place for one test.
class RandomTest : public ::testing::Test
{
protected:
    // Copies the default method table into the fixture, swaps in the counting bytes and status
    // entries, and installs the copy; TearDown puts back the method that was in place before.
    void SetUp() override
    {
        saved = RAND_get_rand_method();
        method = *RAND_OpenSSL();
        method.bytes = countedBytes;
        method.status = status;
        RAND_set_rand_method(&method);
        draws = 0;
        failing = false;
    }
    void TearDown() override { RAND_set_rand_method(saved); }

    const RAND_METHOD* saved = nullptr;
    // Installed by its address, so it lives in the fixture for the whole test, and a test may
    // change an entry and install it again.
    RAND_METHOD method{};
};

bool oddParity(unsigned char byte)
{
    return __builtin_popcount(byte) % 2 == 1;
}
} // namespace

TEST_F(RandomTest, GivesTheCountAskedInWholeOddParityBlocks)
{
    const struct
    {
        int count;
        int blocks;
    } cases[] = {{0, 0}, {1, 1}, {5, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {-3, 0}};
    // Bytes are drawn in whole blocks of 8 and cut to the count: 17 asks for 3 blocks (24 bytes
    // drawn, 17 kept), while 0 and -3 give an empty result with no draw.
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.count);
        draws = 0;
        const std::vector<unsigned char> bytes = Random::generate(row.count);
        EXPECT_EQ(static_cast<size_t>(std::max(row.count, 0)), bytes.size());
        EXPECT_EQ(row.blocks, draws.load());
        for (unsigned char byte : bytes)
            EXPECT_TRUE(oddParity(byte)) << int(byte);
    }
    EXPECT_NE(Random::generate(8), Random::generate(8));
}

TEST_F(RandomTest, BlockFormsAppendWriteAndSet)
{
    std::vector<unsigned char> bytes{0x00, 0x42};
    // The vector form appends 8 bytes after what is already there, so two bytes become ten and the
    // first two are kept.
    ASSERT_TRUE(Random::generate(bytes));
    ASSERT_EQ(10u, bytes.size());
    EXPECT_EQ(0x00, bytes[0]);
    EXPECT_EQ(0x42, bytes[1]);

    // The block has 10 zeroed bytes; only the first 8 may change, so block[8] still being 0 shows
    // that nothing is written past them.
    unsigned char block[10] = {};
    ASSERT_TRUE(Random::generate(block));
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(oddParity(block[i]));
    EXPECT_EQ(0, block[8]) << "exactly 8 bytes are written";

    unsigned char byte = 0;
    ASSERT_TRUE(Random::generate(byte));
    EXPECT_TRUE(oddParity(byte));
}

TEST_F(RandomTest, AFailingGeneratorGivesNothing)
{
    failing = true;
    EXPECT_TRUE(Random::generate(8).empty());
    EXPECT_TRUE(Random::generate(20).empty());

    std::vector<unsigned char> bytes{1, 2};
    EXPECT_FALSE(Random::generate(bytes));
    EXPECT_EQ((std::vector<unsigned char>{1, 2}), bytes);

    unsigned char block[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(Random::generate(block));
    for (unsigned char b : block)
        EXPECT_EQ(7, b);

    unsigned char byte = 9;
    EXPECT_FALSE(Random::generate(byte));
    EXPECT_EQ(9, byte);
}

TEST_F(RandomTest, AFailureAfterSomeBlocksStillGivesNothing)
{
    // Only the first draw succeeds; for 24 bytes (3 blocks) the result is empty and draws stops at
    // 2, so the block already drawn is dropped and no draw follows the failure.
    method.bytes = [](unsigned char* buffer, int count)
    { return ++draws > 1 ? 0 : RAND_OpenSSL()->bytes(buffer, count); };
    RAND_set_rand_method(&method);
    EXPECT_TRUE(Random::generate(24).empty());
    EXPECT_EQ(2, draws.load());
}
