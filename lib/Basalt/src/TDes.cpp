// The DES primitives of libcrypto are deprecated in OpenSSL 3 but remain the way to run
// single DES without loading the legacy provider; only their deprecation notes are silenced.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "TDes.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <cstring>

namespace
{
using Bytes = TDES::Bytes;
constexpr size_t kBlock = 8;

// The key schedules of one call: K1, K2 and K3 (K3 = K1 for a 16-byte key), wiped when the
// call ends so that no key material stays on the stack.
class Schedules
{
public:
    Schedules(const unsigned char* key, size_t length) : single(length == kBlock)
    {
        const size_t third = length == 3 * kBlock ? 2 : 0;
        DES_set_key_unchecked(block(key), &ks[0]);
        if (single)
            return;
        DES_set_key_unchecked(block(key + kBlock), &ks[1]);
        DES_set_key_unchecked(block(key + third * kBlock), &ks[2]);
    }
    ~Schedules() { OPENSSL_cleanse(ks, sizeof ks); }
    Schedules(const Schedules&) = delete;
    Schedules& operator=(const Schedules&) = delete;

    void ecb(const unsigned char* in, unsigned char* out, bool encrypt)
    {
        const int mode = encrypt ? DES_ENCRYPT : DES_DECRYPT;
        if (single)
            DES_ecb_encrypt(block(in), reinterpret_cast<DES_cblock*>(out), &ks[0], mode);
        else
            DES_ecb3_encrypt(block(in), reinterpret_cast<DES_cblock*>(out), &ks[0], &ks[1], &ks[2], mode);
    }

    void cbc(const unsigned char* in, unsigned char* out, DES_cblock* chain, bool encrypt)
    {
        DES_ede3_cbc_encrypt(in, out, kBlock, &ks[0], &ks[1], &ks[2], chain,
                             encrypt ? DES_ENCRYPT : DES_DECRYPT);
    }

private:
    // libcrypto declares its input blocks without const, though it only reads them.
    static const_DES_cblock* block(const unsigned char* bytes)
    {
        return reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(bytes));
    }

    DES_key_schedule ks[3];
    bool single;
};

bool ecbKey(size_t length)
{
    return length == kBlock || length == 2 * kBlock || length == 3 * kBlock;
}

bool cbcKey(size_t length)
{
    return length == 2 * kBlock || length == 3 * kBlock;
}

// Runs the block function over every 8-byte piece of the input, a short last piece padded
// with zero bytes, and appends 8 bytes per block, or as many as the piece had when
// keepLength is set (deciphering gives back the length it was given).
template <typename BlockFunction>
void eachBlock(const unsigned char* data, size_t size, Bytes& out, bool keepLength, BlockFunction cipher)
{
    for (size_t offset = 0; offset < size; offset += kBlock)
    {
        const size_t piece = std::min(kBlock, size - offset);
        unsigned char in[kBlock] = {};
        unsigned char result[kBlock];
        std::memcpy(in, data + offset, piece);
        cipher(in, result);
        out.insert(out.end(), result, result + (keepLength ? piece : kBlock));
    }
}

bool ecb(const Bytes& key, const unsigned char* data, size_t size, Bytes& out, bool encrypt)
{
    out.clear();
    if (!ecbKey(key.size()))
        return false;
    Schedules schedules(key.data(), key.size());
    eachBlock(data, size, out, !encrypt,
              [&](const unsigned char* in, unsigned char* result) { schedules.ecb(in, result, encrypt); });
    return true;
}

bool cbc(const Bytes& key, const unsigned char* data, size_t size, Bytes& out, Bytes* iv, bool encrypt)
{
    if (iv)
        iv->resize(kBlock, 0);
    out.clear();
    if (!cbcKey(key.size()))
        return false;
    DES_cblock chain = {};
    if (iv)
        std::memcpy(chain, iv->data(), kBlock);
    Schedules schedules(key.data(), key.size());
    eachBlock(data, size, out, !encrypt,
              [&](const unsigned char* in, unsigned char* result)
              { schedules.cbc(in, result, &chain, encrypt); });
    if (iv)
        iv->assign(chain, chain + kBlock);
    return true;
}

const unsigned char* bytesOf(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Replaces the text with the deciphered bytes less their trailing NUL bytes.
bool toText(bool ok, const Bytes& plain, std::string& text)
{
    if (!ok)
        return false;
    auto end = plain.end();
    while (end != plain.begin() && *(end - 1) == 0)
        --end;
    text.assign(plain.begin(), end);
    return true;
}
} // namespace

bool TDES::encryptECB(const Bytes& key, const Bytes& plain, Bytes& cipher)
{
    return ecb(key, plain.data(), plain.size(), cipher, true);
}

bool TDES::encryptECB(const Bytes& key, const std::string& plain, Bytes& cipher)
{
    return ecb(key, bytesOf(plain), plain.size(), cipher, true);
}

bool TDES::decryptECB(const Bytes& key, const Bytes& cipher, Bytes& plain)
{
    return ecb(key, cipher.data(), cipher.size(), plain, false);
}

bool TDES::decryptECB(const Bytes& key, const Bytes& cipher, std::string& plain)
{
    Bytes bytes;
    return toText(decryptECB(key, cipher, bytes), bytes, plain);
}

bool TDES::encryptCBC(const Bytes& key, const Bytes& plain, Bytes& cipher, Bytes* iv)
{
    return cbc(key, plain.data(), plain.size(), cipher, iv, true);
}

bool TDES::encryptCBC(const Bytes& key, const std::string& plain, Bytes& cipher, Bytes* iv)
{
    return cbc(key, bytesOf(plain), plain.size(), cipher, iv, true);
}

bool TDES::decryptCBC(const Bytes& key, const Bytes& cipher, Bytes& plain, Bytes* iv)
{
    return cbc(key, cipher.data(), cipher.size(), plain, iv, false);
}

bool TDES::decryptCBC(const Bytes& key, const Bytes& cipher, std::string& plain, Bytes* iv)
{
    Bytes bytes;
    return toText(decryptCBC(key, cipher, bytes, iv), bytes, plain);
}

void TDES::encryptECB(const unsigned char* key, const std::string& plain, Bytes& cipher)
{
    Schedules schedules(key, 3 * kBlock);
    eachBlock(bytesOf(plain), plain.size(), cipher, false,
              [&](const unsigned char* in, unsigned char* result) { schedules.ecb(in, result, true); });
}

void TDES::decryptECB(const unsigned char* key, const Bytes& cipher, std::string& plain)
{
    Schedules schedules(key, 3 * kBlock);
    Bytes bytes;
    eachBlock(cipher.data(), cipher.size(), bytes, false,
              [&](const unsigned char* in, unsigned char* result) { schedules.ecb(in, result, false); });
    plain.append(bytes.begin(), bytes.end());
}
