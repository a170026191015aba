/*
 * Implements the static helpers behind the operator-password cipher, SHA-256 hashing with OpenSSL,
 * ICU charset detection and conversion, fixed-width field and byte readers, and fault-free JSON
 * getters. The cipher key is one process-wide string under a mutex: setOperatorPassKey replaces
 * it, and encrypt and decrypt each take a copy when they run. convertOperatorPassword chains the
 * password steps in order: decrypt, validate, draw a salt, then hash. decrypt hands its output to
 * toUtf8, which tries two byte scans before it runs the detector. Every log line that touches a
 * secret prints the fixed mask in its place.
 */
#include "Helpers.h"

#include "Log.h"
#include "Random.h"
#include "String.h"
#include "TDes.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <openssl/evp.h>
#include <stdexcept>
#include <unicode/bytestream.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

namespace
{

// The cipher text that stands for "no password"; it is never deciphered.
const std::string kNoPassword(16, '0');
constexpr int kFailedCipherWidth = 48;
constexpr int kFullConfidence = 100;
// Eight random bytes become 16 hex digits, and that hex text is what gets hashed and returned.
constexpr size_t kSaltBytes = 8;
constexpr size_t kMinPasswordLength = 6;
constexpr size_t kMaxPasswordLength = 10;

// currentKey copies the key under this lock, so the cipher runs without holding it, and a
// concurrent setOperatorPassKey cannot change a key that is in use.
std::mutex keyLock;
std::string operatorPassKey;

Helpers::Bytes currentKey()
{
    std::lock_guard<std::mutex> lock(keyLock);
    return Helpers::Bytes(operatorPassKey.begin(), operatorPassKey.end());
}

Helpers::Bytes sha256(const unsigned char* data, size_t size)
{
    // The buffer is sized for the largest digest, then cut to the length written, which is 32
    // bytes for SHA-256.
    Helpers::Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
    digest.resize(length);
    return digest;
}

// The text of the first rule that the password breaks, or null when it passes.
const char* passwordFault(const std::string& password)
{
    // The checks run in this order, so "12a" reports "not numeric" and not its length.
    if (!String::isNumeric(password))
        return "not numeric";
    if (password.size() < kMinPasswordLength)
        return "less than 6 digits";
    if (password.size() > kMaxPasswordLength)
        return "more than 10 digits";
    return nullptr;
}

// Printable ASCII, TAB, CR and LF. Such text comes back unchanged whether the detector runs
// or not (it is never fully confident of a charset that reads it otherwise), so the few
// microseconds that detection costs per field are skipped.
bool isPlainText(const std::string& text)
{
    for (unsigned char c : text)
    {
        // Any byte of 0x80 or above, or any other control byte, stops the shortcut, and the text
        // goes on to the UTF-8 check.
        if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\r' && c != '\n')
            return false;
    }
    return true;
}

// Well-formed UTF-8 with at least one character of more than one byte. Such text is taken as
// UTF-8 as it stands: the detector is not confident of a short UTF-8 text ("Zürich") and would
// leave each of its bytes a character of its own.
bool isMultiByteUtf8(const std::string& text)
{
    bool multiByte = false;
    for (size_t i = 0; i < text.size();)
    {
        // A sequence of length 0 or one with a fault rejects the whole text, which then goes to
        // detection. Pure ASCII with a control byte also ends here with false, because it has no
        // multi-byte character.
        const String::Utf8Sequence sequence = String::readUtf8(text, i);
        if (sequence.length == 0 || !String::utf8Fault(sequence).empty())
            return false;
        multiByte = multiByte || sequence.length > 1;
        i += sequence.length;
    }
    return multiByte;
}

// Works with both const char* and std::string names, and returns null for non-objects, so no
// getter throws on an array or a scalar.
template <typename Name>
const nlohmann::json* findMember(const nlohmann::json& object, const Name& name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The deepest nesting of arrays and objects in a JSON text, brackets inside strings left out.
int nestingDepth(const std::string& text)
{
    // A backslash skips the next byte, so \" does not end a string. For [{"a":"[["}] the result is
    // 2. Stray closers drive depth below zero, but deepest keeps the maximum reached.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

} // namespace

void Helpers::setOperatorPassKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(keyLock);
    operatorPassKey = key;
}

std::string Helpers::encrypt(const std::string& plain)
{
    Log::debug("[Helpers] Encr input  : %s", Helpers::LoggedMask);
    Bytes cipher;
    if (!TDES::encryptECB(currentKey(), plain, cipher))
    {
        Log::error("[Helpers] ERROR: Could not encrypt : %s", Helpers::LoggedMask);
        return std::string(kFailedCipherWidth, ' ');
    }
    std::string hex = String::toHex(cipher);
    Log::debug("[Helpers] Encr output : %s", Helpers::LoggedMask);
    return hex;
}

std::string Helpers::decrypt(const std::string& cipher)
{
    // The sentinel returns before it is logged or parsed, so it never reaches TDES.
    if (cipher == kNoPassword)
        return cipher;
    Log::debug("[Helpers] Decr input  : %s", Helpers::LoggedMask);
    // Text that is not hex throws here, before the key is read.
    Bytes bytes = String::fromHex(cipher);
    std::string plain;
    if (!TDES::decryptECB(currentKey(), bytes, plain))
    {
        Log::error("[Helpers] ERROR: Could not decrypt operator password : %s", Helpers::LoggedMask);
        return std::string();
    }
    Log::debug("[Helpers] Decr output : %s", Helpers::LoggedMask);
    // The deciphered bytes get the same detection as any text of unknown charset.
    return toUtf8(plain, "");
}

bool Helpers::validateOperatorPassword(const std::string& password)
{
    // An empty password is refused without an error line in the log.
    if (password.empty())
        return false;
    if (const char* fault = passwordFault(password))
    {
        Log::error("[Helpers] ERROR: Password validation failed : %s", fault);
        return false;
    }
    return true;
}

std::string Helpers::hashOperatorPassword(const std::string& password, const std::string& salt)
{
    const std::string joined = password + salt;
    Bytes digest = sha256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
    // Rounds 1 and 2 rehash the 32 raw digest bytes, not their hex text, which makes three SHA-256
    // passes in all.
    for (int round = 1; round < 3; ++round)
        digest = sha256(digest.data(), digest.size());
    std::string hash = String::toHex(digest);
    Log::debug("[Helpers] Hashing operator password");
    Log::debug("[Helpers] Input  : %s", Helpers::LoggedMask);
    Log::debug("[Helpers] Salt   : %s", Helpers::LoggedMask);
    Log::debug("[Helpers] Hash   : %s", Helpers::LoggedMask);
    return hash;
}

std::string Helpers::sha256sum(const std::string& text)
{
    // An empty input gives empty text, not the digest of nothing.
    if (text.empty())
        return std::string();
    std::string hash =
        String::toHex(sha256(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    Log::debug("[Helpers] Hash input  : %s", Helpers::LoggedMask);
    Log::debug("[Helpers] Hash output : %s", Helpers::LoggedMask);
    return hash;
}

std::vector<std::string> Helpers::convertOperatorPassword(const std::string& cipher)
{
    // Three empty texts, the same shape as a success, so callers can read positions 0 to 2 in
    // either case.
    const std::vector<std::string> failed(3);
    std::string plain = decrypt(cipher);
    if (plain.empty() || !validateOperatorPassword(plain))
        return failed;
    Bytes salt = Random::generate(kSaltBytes);
    if (salt.size() != kSaltBytes)
    {
        Log::error("[Helpers] ERROR: Could not draw a salt");
        return failed;
    }
    // The same hex salt text is both hashed and returned, so the stored salt reproduces the hash.
    std::string saltHex = String::toHex(salt);
    return {hashOperatorPassword(plain, saltHex), saltHex, plain};
}

std::string Helpers::toUtf8(const std::string& text, std::string charset)
{
    if (charset.empty())
    {
        if (isPlainText(text) || isMultiByteUtf8(text))
            return text;
        // A detection below full confidence gives an empty name, which reaches the ICU constructor
        // as it is.
        charset = detectCodepage(text, kFullConfidence);
    }
    icu::UnicodeString unicode(text.data(), static_cast<int32_t>(text.size()), charset.c_str());
    std::string utf8;
    icu::StringByteSink<std::string> sink(&utf8);
    unicode.toUTF8(sink);
    return utf8;
}

std::string Helpers::detectCodepage(const std::string& text, int minConfidence)
{
    // Each ICU step runs only while status still reports success, so the first failure skips the
    // rest; ucsdet_close runs on every path.
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* detector = ucsdet_open(&status);
    std::string name;
    const UCharsetMatch* match = nullptr;
    if (U_SUCCESS(status))
        ucsdet_setText(detector, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_SUCCESS(status))
        match = ucsdet_detect(detector, &status);
    // status is checked again after ucsdet_getConfidence, because that call can set it.
    if (U_SUCCESS(status) && match && ucsdet_getConfidence(match, &status) >= minConfidence &&
        U_SUCCESS(status))
    {
        const char* detected = ucsdet_getName(match, &status);
        if (U_SUCCESS(status) && detected)
            name = detected;
    }
    if (U_FAILURE(status))
    {
        Log::error("ERROR: detectCodepage() failed: %s", u_errorName(status));
        name.clear();
    }
    ucsdet_close(detector);
    return name;
}

std::string Helpers::removePadding(int algorId, int keyCount, const std::string& hex)
{
    // For algorId 0x10 and 2 keys, payload is 56 bytes, so the first 112 hex digits are kept; any
    // other algorId with 3 keys keeps 108 bytes.
    const int payload = (algorId == 0x10 ? 28 : 36) * keyCount;
    const int dataBytes = static_cast<int>(hex.size() / 2);
    Log::info("[Helpers] Removing padding (algorId=0x%x, keyCount=%d) : payload=%d padding=%d",
              static_cast<unsigned>(algorId), keyCount, payload, dataBytes - payload);
    // The key-set data is key material: only its length reaches the log.
    Log::debug("[Helpers] Padded data   : (%d)", dataBytes);
    // A negative payload is clamped to 0 and gives empty text. substr keeps shorter data whole
    // rather than failing.
    std::string unpadded = hex.substr(0, 2 * static_cast<size_t>(std::max(payload, 0)));
    Log::debug("[Helpers] Unpadded data : (%d)", static_cast<int>(unpadded.size() / 2));
    return unpadded;
}

void Helpers::zeroPadBack(std::string& text, int n)
{
    // With n ≤ 0, or text already long enough, the text is left unchanged; "AB" with n 5 becomes
    // "AB" plus three NULs.
    if (n > 0 && text.size() < static_cast<size_t>(n))
        text.append(n - text.size(), '\0');
}

void Helpers::zeroPadFront(std::string& text, int n)
{
    if (n > 0 && text.size() < static_cast<size_t>(n))
        text.insert(0, n - text.size(), '\0');
}

uint32_t Helpers::readUInt(const Bytes& bytes, int offset, int length)
{
    // The bounds are checked in size_t before any byte is read. With bytes {0x34, 0x12}, offset 0
    // and length 2, the result is 0x1234.
    if (offset < 0 || length < 1 || length > 4 || bytes.size() < static_cast<size_t>(offset) + length)
        return 0;
    uint32_t value = 0;
    for (int i = 0; i < length; ++i)
        value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

std::string Helpers::readStr(const Bytes& bytes, int offset, int length)
{
    std::string text;
    if (offset < 0 || length < 0 || bytes.size() < static_cast<size_t>(offset) + length)
        return text;
    for (int i = 0; i < length; ++i)
    {
        // NUL bytes are dropped wherever they sit, not only at the end: {'A', 0, 'B'} gives "AB".
        if (bytes[offset + i] != 0)
            text.push_back(static_cast<char>(bytes[offset + i]));
    }
    return text;
}

std::string Helpers::getStr(const nlohmann::json& object, const char* name, const std::string& fallback)
{
    const nlohmann::json* member = findMember(object, name);
    return member && member->is_string() ? member->get<std::string>() : fallback;
}

bool Helpers::getBool(const nlohmann::json& object, const char* name)
{
    const nlohmann::json* member = findMember(object, name);
    return member && member->is_boolean() ? member->get<bool>() : false;
}

int Helpers::getInt(const nlohmann::json& object, const char* name)
{
    const nlohmann::json* member = findMember(object, name);
    if (!member || !member->is_number())
        return 0;
    // Integers keep their low 32 bits: 4294967297 gives 1.
    if (member->is_number_unsigned())
        return static_cast<int>(static_cast<uint32_t>(member->get<uint64_t>()));
    if (member->is_number_integer())
        return static_cast<int>(static_cast<uint32_t>(member->get<int64_t>()));
    // Truncated toward zero; a value no 64-bit integer can hold has no low bits to keep.
    const double value = std::trunc(member->get<double>());
    // Doubles are truncated, so 3.9 gives 3 and -2.5 gives -2. NaN and values outside int64 such
    // as 1e20 fail this test and give 0.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        return 0;
    return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(value)));
}

double Helpers::getDouble(const nlohmann::json& object, const char* name)
{
    const nlohmann::json* member = findMember(object, name);
    return member && member->is_number() ? member->get<double>() : 0.0;
}

nlohmann::json Helpers::getArray(const nlohmann::json& object, const char* name)
{
    const nlohmann::json* member = findMember(object, name);
    // A missing or non-array member gives a JSON null.
    return member && member->is_array() ? *member : nlohmann::json();
}

nlohmann::json Helpers::findOrThrow(const nlohmann::json& object, const std::string& name)
{
    const nlohmann::json* member = findMember(object, name);
    if (!member)
        throw std::runtime_error("JSON attribute not found : " + name);
    return *member;
}

nlohmann::json Helpers::parseJson(const std::string& text)
{
    // Too-deep text never reaches the recursive parser. parse, with exceptions turned off, returns
    // a discarded value for malformed text.
    if (nestingDepth(text) > maxJsonDepth)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

std::string Helpers::mask(const std::string& text)
{
    // The count is of bytes, so the UTF-8 "Zürich" (7 bytes) gives 7 stars.
    return std::string(text.size(), '*');
}
