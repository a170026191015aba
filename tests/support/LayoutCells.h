#pragma once

// The layout cells of the documents' request and reply tables, for the tests that hold them to
// the layouts of the code. A cell lists the members of one message in wire order, each with how
// it is written and its width in brackets ("`samId` (hex, 8)"), with the bytes that belong to no
// member between them ("2 zero bytes", "the letter H"). Groups follow one another after "; ": the
// members of the message itself first, then those of "data" ("`data`: records of ...",
// "`data`[0]: ...").
//
// Both sides are turned into entries, one per member or run of bytes, each as "<group>: <text>",
// so that a member of a record and one of the message itself never pass for each other.

#include "String.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace layoutcells
{

// The parts of a text between the separators that stand outside any brackets, each trimmed.
inline std::vector<std::string> splitOutside(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    int depth = 0;
    size_t from = 0;
    for (size_t at = 0; at < text.size(); ++at)
    {
        if (text[at] == '(')
            ++depth;
        else if (text[at] == ')')
            --depth;
        else if (depth == 0 && text.compare(at, separator.size(), separator) == 0)
        {
            parts.push_back(String::trim(text.substr(from, at - from)));
            from = at + separator.size();
            at = from - 1;
        }
    }
    parts.push_back(String::trim(text.substr(from)));
    return parts;
}

// The groups that a cell may hold, by the words that open them.
struct GroupOpening
{
    const char* opening;
    const char* group;
};

constexpr GroupOpening kGroups[] = {
    {"`data`: records of ", "records"},
    {"`data`: items of ", "items"},
    {"`data`[0]: ", "data[0]"},
    {"`data`[1]: ", "data[1]"},
};

// The entries of a cell, each as "<group>: <entry>"; the message's own group is "params".
inline std::vector<std::string> cellEntries(const std::string& cell)
{
    std::vector<std::string> entries;
    for (std::string group : splitOutside(cell, "; "))
    {
        std::string name = "params";
        for (const GroupOpening& opening : kGroups)
        {
            if (group.rfind(opening.opening, 0) == 0)
            {
                name = opening.group;
                group = group.substr(std::string(opening.opening).size());
            }
        }
        for (const std::string& entry : splitOutside(group, ", "))
            entries.push_back(name + ": " + entry);
    }
    return entries;
}

// "1 zero byte", "3 zero bytes".
inline std::string bytes(int count, const std::string& what)
{
    return std::to_string(count) + (count == 1 ? " " + what + " byte" : " " + what + " bytes");
}

// Builds the entries of a layout in wire order: runs of bytes that belong to no member are
// joined into one entry.
class EntryList
{
public:
    explicit EntryList(std::string unread) : m_unread(std::move(unread)) {}

    void member(const std::string& group, const std::string& text)
    {
        flush();
        m_entries.push_back(group + ": " + text);
    }

    void skipped(const std::string& group, int width)
    {
        if (m_skipped > 0 && group != m_skipGroup)
            flush();
        m_skipGroup = group;
        m_skipped += width;
    }

    std::vector<std::string> entries()
    {
        flush();
        return m_entries;
    }

private:
    void flush()
    {
        if (m_skipped > 0)
            m_entries.push_back(m_skipGroup + ": " + bytes(m_skipped, m_unread));
        m_skipped = 0;
    }

    std::string m_unread;
    std::vector<std::string> m_entries;
    std::string m_skipGroup;
    int m_skipped = 0;
};

// What a documented cell lacks and what it holds beyond the layout, one line for each entry,
// then its order when only that differs; empty when the two agree.
inline std::string differences(const std::vector<std::string>& layout,
                               const std::vector<std::string>& documented)
{
    std::string found;
    std::vector<std::string> rest = documented;
    for (const std::string& entry : layout)
    {
        const auto at = std::find(rest.begin(), rest.end(), entry);
        if (at == rest.end())
            found += "\n  missing from the documents: " + entry;
        else
            rest.erase(at);
    }
    for (const std::string& entry : rest)
        found += "\n  documented, not in the layout: " + entry;
    if (found.empty() && layout != documented)
        found += "\n  in another order than the layout's";
    return found;
}

// A cell as the layout would have it, for a message that shows how the row should read.
inline std::string cellOf(const std::vector<std::string>& entries)
{
    std::string cell;
    std::string group;
    for (const std::string& entry : entries)
    {
        const size_t colon = entry.find(": ");
        const std::string name = entry.substr(0, colon);
        if (name != group)
        {
            if (!cell.empty())
                cell += "; ";
            for (const GroupOpening& opening : kGroups)
            {
                if (name == opening.group)
                    cell += opening.opening;
            }
            group = name;
        }
        else
            cell += ", ";
        cell += entry.substr(colon + 2);
    }
    return cell;
}

// The rows of a document's table under a heading, the table whose header row begins with the
// given text: the rows that begin with a code ("| `").
inline std::vector<std::string> tableRows(const std::string& path, const std::string& heading,
                                          const std::string& header)
{
    std::ifstream document(path);
    std::string line;
    while (std::getline(document, line) && line != heading)
    {
    }
    while (std::getline(document, line) && line.rfind(header, 0) != 0)
    {
    }
    std::vector<std::string> rows;
    while (std::getline(document, line) && line.rfind("|", 0) == 0)
    {
        if (line.rfind("| `", 0) == 0)
            rows.push_back(line);
    }
    return rows;
}

} // namespace layoutcells
