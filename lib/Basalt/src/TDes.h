#pragma once

#include <string>
#include <vector>

// DES and triple DES over libcrypto, in ECB and CBC modes, with zero padding to whole
// 8-byte blocks. The key length selects the algorithm: 8 bytes single DES (ECB only),
// 16 bytes two-key triple DES (K1, K2, K1), 24 bytes three-key triple DES; any other
// length is refused. Key schedules live in the call and are wiped before it returns.
class TDES
{
public:
    using Bytes = std::vector<unsigned char>;

    // ECB: the output is emptied first; false for a refused key.
    static bool encryptECB(const Bytes& key, const Bytes& plain, Bytes& cipher);
    static bool encryptECB(const Bytes& key, const std::string& plain, Bytes& cipher);
    static bool decryptECB(const Bytes& key, const Bytes& cipher, Bytes& plain);
    // The text loses its trailing NUL bytes; it is left unchanged on failure.
    static bool decryptECB(const Bytes& key, const Bytes& cipher, std::string& plain);

    // CBC with a 16- or 24-byte key. The optional IV is brought to 8 bytes (zero-filled or
    // cut), starts the chain (8 zero bytes without it) and receives the final chaining
    // value, so that the next call can continue the same chain.
    static bool encryptCBC(const Bytes& key, const Bytes& plain, Bytes& cipher, Bytes* iv = nullptr);
    static bool encryptCBC(const Bytes& key, const std::string& plain, Bytes& cipher, Bytes* iv = nullptr);
    static bool decryptCBC(const Bytes& key, const Bytes& cipher, Bytes& plain, Bytes* iv = nullptr);
    static bool decryptCBC(const Bytes& key, const Bytes& cipher, std::string& plain, Bytes* iv = nullptr);

    // Three-key triple DES in ECB with a key of 24 bytes at the pointer. Both append to the
    // output without emptying it; deciphering keeps every byte, NUL bytes included.
    static void encryptECB(const unsigned char* key, const std::string& plain, Bytes& cipher);
    static void decryptECB(const unsigned char* key, const Bytes& cipher, std::string& plain);
};
