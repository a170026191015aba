#pragma once

// Values of settings that the service refuses or accepts, shared by the tests that give them
// through a settings file and through "config/set". Values are stored as they come; what is
// checked is what a reader of the setting gets from them.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace settingvalues
{

struct Row
{
    const char* name;
    // The key as a path: "mqtt/keepAliveSec".
    std::string key;
    nlohmann::json value;
    bool accepted;
    // What a reader of an accepted value gets: an integer setting its Variant::toInt, a text
    // setting its text; a key the service does not know reads as it was given.
    nlohmann::json reads = nullptr;
    // For a refused value, when given: the reason the refusal gives, in full.
    const char* reason = nullptr;
};

// The document that sets the key to the value.
inline nlohmann::json documentOf(const Row& row)
{
    nlohmann::json document;
    document[nlohmann::json::json_pointer("/" + row.key)] = row.value;
    return document;
}

inline std::vector<Row> rows()
{
    using nlohmann::json;
    return {
        {"a time-out of 0 ends every exchange at once", "backend/recvTimeoutMsec", 0, false},
        {"a negative receive time-out", "backend/recvTimeoutMsec", -1, false},
        {"a connect time-out of 0", "backend/connTimeoutMsec", 0, false},
        {"a negative keep-alive", "mqtt/keepAliveSec", -1, false},
        {"more than 100 retries", "backend/numberOfRetries", 101, false},
        {"an integer above 32 bits", "backend/cleanupIntervalHours", 2147483648LL, false},
        {"an integer below 32 bits", "backend/cleanupKeepFileCount", -2147483649LL, false},
        {"text without a number", "backend/numberOfRetries", "lots", false},
        {"empty text for an integer", "mqtt/keepAliveSec", "", false},
        {"a floating-point number far above 32 bits", "backend/numberOfRetries", 1e300, false},
        {"a floating-point number far below 32 bits", "backend/cleanupIntervalHours", -1e300, false},
        {"a floating-point integer just past 32 bits", "mqtt/keepAliveSec", 4294967296.0, false},
        {"an unsigned integer of 64 bits", "backend/cleanupKeepFileCount", 18446744073709551615ULL, false},
        {"a boolean where its 0 is refused", "backend/recvTimeoutMsec", true, false},
        {"null where its 0 is refused", "backend/connTimeoutMsec", nullptr, false},
        {"a base with a one-level wildcard", "mqtt/base", "a/+/b", false},
        {"a base with a multi-level wildcard", "mqtt/base", "a/#", false},
        {"a base with a leading slash", "mqtt/base", "/a", false},
        {"a base with a trailing slash", "mqtt/base", "a/", false},
        {"a base with an empty level", "mqtt/base", "a//b", false},
        {"a broker address over TLS", "mqtt/url", "ssl://127.0.0.1:8883", false},
        {"a broker address over WebSocket", "mqtt/url", "ws://127.0.0.1:80", false},
        {"a broker port above 65535", "mqtt/url", "127.0.0.1:70000", false},
        {"a broker port of 0", "mqtt/url", "tcp://127.0.0.1:0", false},
        {"a broker host with no closing bracket", "mqtt/url", "tcp://[::1", false},
        {"an empty broker host", "mqtt/url", "tcp://:1883", false},
        // The MQTT library would take the address up to its NUL only.
        {"a broker address with a NUL", "mqtt/url", std::string("tcp://127.0.0.1\0x:1883", 22), false},
        {"a broker host with a NUL before its domain", "mqtt/url",
         std::string("tcp://localhost\0.example:1883", 29), false},
        {"a broker address with a line break", "mqtt/url", "tcp://127.0.0.1:1883\n", false},
        {"a broker address with a delete", "mqtt/url", "tcp://127.0.0.1\x7f:1883", false},
        {"a broker address as an array", "mqtt/url", json::array(), false},
        {"a broker address as an object", "mqtt/url", json::object(), false},
        {"a broker address as a list of one", "mqtt/url", json::array({"tcp://127.0.0.1:1883"}), false},
        {"a keep-alive as an object", "mqtt/keepAliveSec", json::object({{"a", 1}}), false},
        // MQTT carries the keep-alive in two bytes: 65,536 would go out as 0, no keep-alive.
        {"a keep-alive beyond two bytes", "mqtt/keepAliveSec", 65536, false},
        {"a keep-alive whose one and a half times in ms is beyond 32 bits", "mqtt/keepAliveSec", 1431656,
         false},
        {"a keep-alive as text", "mqtt/keepAliveSec", "30", true, 30},
        {"a keep-alive with a fraction", "mqtt/keepAliveSec", 30.0, true, 30},
        {"a negative fraction", "backend/cleanupIntervalHours", -2.5, true, -2},
        {"a boolean for an integer reads as 0", "mqtt/keepAliveSec", true, true, 0},
        {"false for an integer reads as 0", "backend/numberOfRetries", false, true, 0},
        {"null for an integer reads as 0", "backend/cleanupKeepFileCount", nullptr, true, 0},
        {"no keep-alive", "mqtt/keepAliveSec", 0, true, 0},
        {"the longest keep-alive MQTT carries", "mqtt/keepAliveSec", 65535, true, 65535},
        {"fewer than no retries: one attempt", "backend/numberOfRetries", -5, true, -5},
        {"100 retries", "backend/numberOfRetries", 100, true, 100},
        {"a negative clean-up interval", "backend/cleanupIntervalHours", -1, true, -1},
        {"a long receive time-out", "backend/recvTimeoutMsec", 700000, true, 700000},
        {"a time-out in hex text", "backend/connTimeoutMsec", "0x1f", true, 31},
        {"the largest 32-bit integer", "backend/cleanupKeepFileCount", 2147483647, true, 2147483647},
        {"a number for an address", "backend/smcUrl", 7, true, "7"},
        // The socket carries 16 bits: a larger port would be connected to wrapped (99727 as 34191).
        {"a back-office port above 65535", "backend/veltaUrl", "127.0.0.1:99727", false},
        {"a back-office port of 65536, which wraps to 0", "backend/drumoUrl", "127.0.0.1:65536", false},
        {"a back-office port of 0", "backend/smcUrl", "127.0.0.1:0", false},
        {"a negative back-office port", "backend/veltaUrl", "127.0.0.1:-1", false},
        {"a back-office port in hex above 65535", "backend/smcUrl", "127.0.0.1:0x10000", false},
        {"a back-office port with a fraction", "backend/drumoUrl", "127.0.0.1:10005.5", false},
        {"a back-office port followed by text", "backend/smcUrl", "127.0.0.1:10005x", false},
        // No port part at all: the address is taken, and each connect says it has no port.
        {"a back-office address with nothing after its colon", "backend/smcUrl", "127.0.0.1:", true,
         "127.0.0.1:"},
        {"the highest back-office port", "backend/smcUrl", "127.0.0.1:65535", true, "127.0.0.1:65535"},
        {"a back-office port in hex", "backend/drumoUrl", "127.0.0.1:0x2715", true, "127.0.0.1:0x2715"},
        // The port is all the text after the first colon: an IPv6 address goes in brackets.
        {"an IPv6 back-office address without brackets", "backend/veltaUrl", "::1:10005", false, nullptr,
         "the port :1:10005 is no whole number from 1 to 65535 (an IPv6 address goes in brackets)"},
        {"a back-office address with a second port", "backend/drumoUrl", "127.0.0.1:10005:10006", false,
         nullptr,
         "the port 10005:10006 is no whole number from 1 to 65535 (an IPv6 address goes in brackets)"},
        {"a back-office address with an empty part between colons", "backend/smcUrl", "127.0.0.1::10005",
         false, nullptr,
         "the port :10005 is no whole number from 1 to 65535 (an IPv6 address goes in brackets)"},
        {"a back-office IPv6 address with no closing bracket", "backend/veltaUrl", "[::1:10005", false,
         nullptr, "the host [::1:10005 has no closing bracket"},
        {"a back-office host name in brackets", "backend/drumoUrl", "[velta-mc.backoffice]:10005", false,
         nullptr, "the host [velta-mc.backoffice] is not an IPv6 address"},
        {"a back-office IPv4 address in brackets", "backend/smcUrl", "[127.0.0.1]:10005", false, nullptr,
         "the host [127.0.0.1] is not an IPv6 address"},
        {"a back-office IPv6 address without a port", "backend/veltaUrl", "[::1]", false, nullptr,
         "the host [::1] is not followed by :<port>"},
        {"a back-office IPv6 address with nothing after its colon", "backend/drumoUrl", "[::1]:", false,
         nullptr, "the host [::1] is not followed by :<port>"},
        {"a back-office IPv6 address with text before its port", "backend/smcUrl", "[::1]x:10005", false,
         nullptr, "the host [::1] is not followed by :<port>"},
        {"a back-office IPv6 port above 65535", "backend/veltaUrl", "[::1]:99727", false, nullptr,
         "the port 99727 is no whole number from 1 to 65535"},
        {"a back-office IPv6 address in brackets", "backend/veltaUrl", "[::1]:10005", true, "[::1]:10005"},
        {"a back-office IPv6 address with a port in hex", "backend/smcUrl", "[::1]:0x2715", true,
         "[::1]:0x2715"},
        {"a new type for a key the service does not know", "extra/k", 5, true, 5},
        {"an empty base", "mqtt/base", "", true, ""},
    };
}

} // namespace settingvalues
