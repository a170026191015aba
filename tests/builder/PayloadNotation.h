/*
 * Turns the payload notation into raw bytes in a single left-to-right scan, appending to one
 * vector as it goes. A repeat always copies the last byte already appended. Malformed notation
 * throws std::invalid_argument, so a typo in a golden vector fails the case instead of silently
 * shortening the expected payload.
 */
#pragma once

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

// Expected payloads written for people: hex byte pairs ("0A BC"), 'quoted ASCII text' and XX*N
// for N bytes of XX; blanks between the pieces are ignored.
inline std::vector<unsigned char> payloadBytes(const std::string& notation)
{
    std::vector<unsigned char> bytes;
    std::size_t i = 0;
    while (i < notation.size())
    {
        const char c = notation[i];
        if (std::isspace(static_cast<unsigned char>(c)))
        {
            ++i;
        }
        else if (c == '\'')
        {
            // Text has no escape: the next quote always ends it, so quoted text cannot contain a
            // quote.
            const std::size_t close = notation.find('\'', i + 1);
            if (close == std::string::npos)
                throw std::invalid_argument("unclosed text in payload notation");
            bytes.insert(bytes.end(), notation.begin() + static_cast<long>(i) + 1,
                         notation.begin() + static_cast<long>(close));
            i = close + 1;
        }
        else if (c == '*')
        {
            std::size_t end = i + 1;
            while (end < notation.size() && std::isdigit(static_cast<unsigned char>(notation[end])))
                ++end;
            if (bytes.empty() || end == i + 1)
                throw std::invalid_argument("bad repeat in payload notation");
            const unsigned long count = std::stoul(notation.substr(i + 1, end - i - 1));
            // XX itself was already appended, so N-1 more copies follow; 20*7 yields seven 0x20
            // bytes. A star with no byte before it, or with no digits after it, throws.
            bytes.insert(bytes.end(), count - 1, bytes.back());
            i = end;
        }
        else
        {
            // Hex must come in adjacent pairs, so "0ABC" gives 0A BC and a lone digit throws.
            if (i + 1 >= notation.size() || !std::isxdigit(static_cast<unsigned char>(c)) ||
                !std::isxdigit(static_cast<unsigned char>(notation[i + 1])))
                throw std::invalid_argument("bad hex byte in payload notation at " + std::to_string(i));
            bytes.push_back(static_cast<unsigned char>(std::stoul(notation.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return bytes;
}
