#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Static helpers shared by the service core, the back-office link and the request builder:
// the operator-password cipher and its salted hash, charset detection and conversion to
// UTF-8, padding of fixed-width fields, and getters of JSON members.
class Helpers
{
public:
    using Bytes = std::vector<unsigned char>;

    // Operator-password cipher: DES (8-character key) or triple DES (16 or 24 characters)
    // in ECB mode, written as upper-case hex text. The key is held for the whole process.
    static void setOperatorPassKey(const std::string& key);
    // The cipher text; 48 blanks when the key is refused. An empty text gives an empty text.
    static std::string encrypt(const std::string& plain);
    // The plain text in UTF-8; empty when the key is refused. Sixteen '0' digits (no password)
    // come back unchanged. Text that is not hex throws std::invalid_argument.
    static std::string decrypt(const std::string& cipher);
    // 6 to 10 characters, an optional sign followed by decimal digits.
    static bool validateOperatorPassword(const std::string& password);
    // SHA-256 applied three times to password + salt, as 64 upper-case hex digits.
    static std::string hashOperatorPassword(const std::string& password, const std::string& salt);
    // SHA-256 as 64 upper-case hex digits; the empty text for an empty input.
    static std::string sha256sum(const std::string& text);
    // Hash, fresh salt and plain password, in this order; three empty texts on failure.
    static std::vector<std::string> convertOperatorPassword(const std::string& cipher);

    // The text in UTF-8. With an empty charset name, plain ASCII and well-formed UTF-8 that
    // holds a character of more than one byte come back as they are; any other text is
    // detected first, a detection is used only when ICU is fully confident, otherwise each
    // byte becomes the character of the same code.
    static std::string toUtf8(const std::string& text, std::string charset = "");
    // ICU's best charset name for the text, or empty when below the minimum confidence (0-100).
    static std::string detectCodepage(const std::string& text, int minConfidence);

    // SAM key-set data cut to its keys: 28 bytes per key for algorithm 0x10, 36 otherwise.
    static std::string removePadding(int algorId, int keyCount, const std::string& hex);
    // NUL characters appended (or put in front) until the text has n characters; never cuts.
    static void zeroPadBack(std::string& text, int n);
    static void zeroPadFront(std::string& text, int n);
    // Little-endian integer of 1 to 4 bytes; 0 when the bytes are not all there.
    static uint32_t readUInt(const Bytes& bytes, int offset, int length);
    // The bytes as text without their NUL bytes; empty when the bytes are not all there.
    static std::string readStr(const Bytes& bytes, int offset, int length);

    // Member getters: the fallback when the value is not an object, the member is missing or
    // it is not of the expected kind (JSON null included). They never throw.
    static std::string getStr(const nlohmann::json& object, const char* name,
                              const std::string& fallback = "");
    static bool getBool(const nlohmann::json& object, const char* name);
    static int getInt(const nlohmann::json& object, const char* name);
    static double getDouble(const nlohmann::json& object, const char* name);
    static nlohmann::json getArray(const nlohmann::json& object, const char* name);
    // A copy of the member, whatever its kind; throws std::runtime_error
    // "JSON attribute not found : <name>" when it is missing.
    static nlohmann::json findOrThrow(const nlohmann::json& object, const std::string& name);

    // The JSON value of a text from outside, or a discarded value when the text is not JSON
    // or nests arrays and objects deeper than maxJsonDepth: the walks over received values
    // (masking, flattening into settings, printing) recurse once per level.
    static nlohmann::json parseJson(const std::string& text);
    static constexpr int maxJsonDepth = 64;

    // A value as one line of JSON; text that is not UTF-8 is shown with replacement characters
    // instead of failing the whole value.
    template <class Json>
    static std::string compact(const Json& value)
    {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    // One '*' per character: how the secret settings appear in the published settings, where a
    // caller may send the mask back to leave the secret as it is.
    static std::string mask(const std::string& text);
    // What a log line shows in place of a secret or a personal identifier: the same text
    // whatever the value, empty included, so that the line tells nothing of it, not even its
    // length.
    static constexpr const char* LoggedMask = "********";
};
