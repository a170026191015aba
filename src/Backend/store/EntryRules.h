#pragma once

#include <string>

namespace Backend
{

// The rules that the names of an archive from the back office must meet before anything of the
// archive is written, and the form in which a name is shown in a log line.
class EntryRules
{
public:
    // Why a name or kind of entry turns the whole archive away: a symbolic link, an absolute
    // name or a ".." component (with '/' or '\' between components). "" when it passes.
    static std::string refusal(const std::string& name, bool link);
    // Whether the name holds a control character: a byte below 0x20, or 0x7F.
    static bool controlCharacter(const std::string& name);
    // The name with every control character and every byte that is not UTF-8 shown as \xNN and
    // every backslash as \\, so that a log line stays one line and no two names share one.
    static std::string printable(const std::string& name);

private:
    static bool escapes(const std::string& name);
};

} // namespace Backend
