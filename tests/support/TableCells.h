#pragma once

// The cells of one row of a table of the documents ("| a | b |"), each trimmed, for the tests
// that hold a document's table to the code it describes.

#include "String.h"

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> tableCells(const std::string& line)
{
    std::vector<std::string> found;
    std::stringstream in(line.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|'))
        found.push_back(String::trim(cell));
    return found;
}
