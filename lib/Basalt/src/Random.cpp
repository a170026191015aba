#include "Random.h"

#include <openssl/rand.h>

#include <algorithm>

namespace
{
constexpr int kBlock = 8;

// Draws one block from the cryptographic generator and gives every byte odd parity, as
// the bytes of a DES key have; false when the generator cannot deliver.
bool drawBlock(unsigned char* block)
{
    unsigned char drawn[kBlock];
    if (RAND_bytes(drawn, kBlock) != 1)
        return false;
    for (unsigned char& byte : drawn)
        byte = static_cast<unsigned char>((byte & 0xFE) | (__builtin_parity(byte & 0xFE) ? 0 : 1));
    std::copy(drawn, drawn + kBlock, block);
    return true;
}
} // namespace

std::vector<unsigned char> Random::generate(int n)
{
    std::vector<unsigned char> bytes;
    if (n <= 0)
        return bytes;
    bytes.reserve(static_cast<size_t>(n + kBlock - 1) / kBlock * kBlock);
    while (static_cast<int>(bytes.size()) < n)
    {
        if (!generate(bytes))
            return {};
    }
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

bool Random::generate(std::vector<unsigned char>& bytes)
{
    unsigned char block[kBlock];
    if (!drawBlock(block))
        return false;
    bytes.insert(bytes.end(), block, block + kBlock);
    return true;
}

bool Random::generate(unsigned char* block)
{
    return drawBlock(block);
}

bool Random::generate(unsigned char& byte)
{
    unsigned char block[kBlock];
    if (!drawBlock(block))
        return false;
    byte = block[0];
    return true;
}
