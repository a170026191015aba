#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writers of the back office's fixed-width fields for the test peers. They are kept apart from
// the service's own encoders so that the peers check those encoders instead of repeating them.
namespace WireFields
{

// The low width bytes of the value, most significant first.
inline void appendInt(std::vector<uint8_t>& out, uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The text cut or filled up with blanks to width.
inline void appendText(std::vector<uint8_t>& out, const std::string& text, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : ' ');
}

} // namespace WireFields
