#pragma once

#include <vector>

// Random bytes from libcrypto's cryptographic generator, drawn in blocks of 8 bytes in
// which every byte has odd parity (the form of a DES key). When the generator cannot
// deliver, the result is empty (or false): never bytes that merely look random.
class Random
{
public:
    // Exactly n bytes (n >= 0), or an empty vector when the generator fails.
    static std::vector<unsigned char> generate(int n);
    // Appends one block of 8 bytes; false (and nothing appended) on failure.
    static bool generate(std::vector<unsigned char>& bytes);
    // Writes one block to the 8 bytes at the pointer; false (and nothing written) on failure.
    static bool generate(unsigned char* block);
    // Sets the byte to the first byte of one block; false (and unchanged) on failure.
    static bool generate(unsigned char& byte);
};
