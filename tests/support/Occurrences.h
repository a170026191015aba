#pragma once

#include <string>

// How many times the text holds the other, overlapping ones included: a line logged twice counts
// twice.
inline int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
