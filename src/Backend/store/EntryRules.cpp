/*
 * Checks the names of archive entries before anything is written and turns a name into one
 * log-safe line. A symbolic link or a name that escapes the folder yields a reason text, otherwise
 * "". Printing runs String::printableName first and then writes each remaining control byte as
 * \xHH.
 */
#include "EntryRules.h"

#include "String.h"

#include <algorithm>

namespace Backend
{

namespace
{

bool isControl(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

} // namespace

std::string EntryRules::refusal(const std::string& name, bool link)
{
    // The link test comes first, so a link whose name also escapes is reported as a link.
    if (link)
        return "symbolic link " + printable(name);
    if (escapes(name))
        return "name outside the folder " + printable(name);
    return "";
}

bool EntryRules::controlCharacter(const std::string& name)
{
    return std::any_of(name.begin(), name.end(), isControl);
}

std::string EntryRules::printable(const std::string& name)
{
    // Backslashes come doubled, so an escape of a control character is never a part of the name.
    const std::string distinct = String::printableName(name);
    if (!controlCharacter(distinct))
        return distinct;
    std::string shown;
    // For example "a\nb" becomes "a\x0Ab"; other bytes pass through unchanged.
    for (char c : distinct)
        shown += isControl(c) ? String::format("\\x%02X", static_cast<unsigned char>(c)) : std::string(1, c);
    return shown;
}

bool EntryRules::escapes(const std::string& name)
{
    // An empty name counts as escaping, as does one that starts with either separator.
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return true;
    // Both separators split components: "a\..\b" and "a/../b" each yield a ".." part and are
    // refused.
    for (const auto& part : String::tokenizeV(name, "/\\"))
    {
        if (part == "..")
            return true;
    }
    return false;
}

} // namespace Backend
