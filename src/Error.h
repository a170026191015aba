#pragma once

#include <cstdint>

// The result of an operation on the road to the back office: 0 for success,
// the back office's own response codes 1 to 99, and the local codes from 100.
// A plain value, copied freely; the connection also throws it by value.
class Error
{
public:
    enum Code : int32_t
    {
        None = 0,
        RequestNotSupported = 100,
        ConnectionRefused = 101,
        ConnectionBroken = 102,
        TransmitFailed = 103,
        MalformedRequest = 104,
        MalformedResponse = 105,
        ReceiveTimeout = 106,
    };

    Error(Code code = None) : m_code(code) {}
    Error(int code) : m_code(code) {}

    int code() const { return m_code; }
    operator Code() const { return static_cast<Code>(m_code); }
    // True when the operation failed.
    explicit operator bool() const { return m_code != None; }

    // The code's text, or "<unknown>"; valid for the life of the process.
    const char* toString() const;
    const char* what() const { return toString(); }

private:
    int32_t m_code;
};
