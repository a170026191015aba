#include "ZipListing.h"

#include "String.h"
#include "Utils.h"

#include <sstream>

namespace Backend
{

namespace
{

// The columns of a listing line before the name: permissions, version, system, size, type,
// method, date and time.
constexpr int kColumnsBeforeName = 8;
constexpr int kSizeColumn = 3;

// Moves pos past the blanks and then past the next run of non-blanks; false at the end.
bool skipToken(const std::string& line, size_t& pos, std::string& token)
{
    const size_t begin = line.find_first_not_of(' ', pos);
    if (begin == std::string::npos)
        return false;
    size_t end = line.find(' ', begin);
    if (end == std::string::npos)
        end = line.size();
    token = line.substr(begin, end - begin);
    pos = end;
    return true;
}

// Decimal digits only; a value beyond 64 bits saturates, which the size rule refuses anyway.
bool readSize(const std::string& token, uint64_t& size)
{
    if (token.find_first_not_of("0123456789") != std::string::npos)
        return false;
    size = 0;
    for (char digit : token)
        size = size > (UINT64_MAX - 9) / 10 ? UINT64_MAX : size * 10 + static_cast<uint64_t>(digit - '0');
    return true;
}

// unzip lists an archive with status 0, or 1 after a warning (such as bytes in front of it).
bool listed(int exitStatus)
{
    return exitStatus == 0 || exitStatus == 1;
}

bool isHex(const std::string& token)
{
    return !token.empty() && token.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

} // namespace

bool ZipListing::literalPath(const std::string& archive)
{
    return archive.find_first_of("*?[\\") == std::string::npos;
}

std::string ZipListing::pathArgument(const std::string& archive)
{
    return archive.empty() || archive[0] != '-' ? archive : "./" + archive;
}

ZipListing::Result ZipListing::read(const std::string& archive)
{
    const Utils::Run names = Utils::run({"unzip", "-Z", pathArgument(archive)}, 0);
    m_startError = names.error;
    if (names.error != 0)
        return Result::NotStarted;
    if (!listed(names.exitStatus) || !parse(names.output))
        return Result::Unreadable;
    if (m_entries.empty())
        return Result::Listed;
    const Utils::Run checksums = Utils::run({"unzip", "-v", pathArgument(archive)}, 0);
    m_startError = checksums.error;
    if (checksums.error != 0)
        return Result::NotStarted;
    return listed(checksums.exitStatus) && parseChecksums(checksums.output) ? Result::Listed
                                                                            : Result::Unreadable;
}

bool ZipListing::parse(const std::string& listing)
{
    m_entries.clear();
    std::istringstream lines(listing);
    std::string line;
    const std::string marker = "number of entries: ";
    long announced = -1;
    while (announced < 0 && std::getline(lines, line))
    {
        const size_t at = line.find(marker);
        if (line.rfind("Zip file size:", 0) == 0 && at != std::string::npos)
            announced = String::toInteger(line.substr(at + marker.size()));
    }
    while (static_cast<long>(m_entries.size()) < announced && std::getline(lines, line))
    {
        // unzip's own warnings (a line of their own, continued on indented lines) may stand
        // between the header and the entries; every other line must be an entry.
        if (line.rfind("warning ", 0) == 0 || line.rfind(' ', 0) == 0)
            continue;
        Entry entry;
        if (!parseEntry(line, entry))
            return false;
        m_entries.push_back(entry);
    }
    return announced >= 0 && static_cast<long>(m_entries.size()) == announced;
}

bool ZipListing::parseEntry(const std::string& line, Entry& entry)
{
    size_t pos = 0;
    std::string token;
    for (int column = 0; column < kColumnsBeforeName; ++column)
    {
        if (!skipToken(line, pos, token))
            return false;
        if (column == 0)
            entry.link = token[0] == 'l';
        if (column == kSizeColumn && !readSize(token, entry.size))
            return false;
    }
    // One blank separates the time from the name, which may itself hold blanks.
    if (pos + 1 >= line.size())
        return false;
    entry.name = line.substr(pos + 1);
    return true;
}

bool ZipListing::parseChecksums(const std::string& listing)
{
    // The entries stand between the first two rules of dashes; unzip's warnings may come before.
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line) && line.rfind("--------", 0) != 0)
    {
    }
    size_t index = 0;
    while (std::getline(lines, line) && line.rfind("--------", 0) != 0)
    {
        if (index == m_entries.size() || !parseChecksum(line, m_entries[index].crc))
            return false;
        ++index;
    }
    return index == m_entries.size() && line.rfind("--------", 0) == 0;
}

bool ZipListing::parseChecksum(const std::string& line, uint32_t& crc)
{
    // Wide numbers may run columns together; the time ("hh:mm") and the checksum after it stand
    // apart.
    size_t pos = 0;
    std::string token;
    while (skipToken(line, pos, token))
    {
        if (token.size() == 5 && token[2] == ':')
            break;
    }
    if (!skipToken(line, pos, token) || token.size() != 8 || !isHex(token))
        return false;
    crc = static_cast<uint32_t>(String::toInteger(token, 16));
    return true;
}

uint64_t ZipListing::contentSize() const
{
    return contentSize(m_entries);
}

uint64_t ZipListing::contentSize(const std::vector<Entry>& entries)
{
    uint64_t total = 0;
    for (const auto& entry : entries)
        total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
    return total;
}

bool ZipListing::isFolder(const Entry& entry)
{
    return !entry.name.empty() && entry.name.back() == '/';
}

bool ZipListing::escapes(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return true;
    for (const auto& part : String::tokenizeV(name, "/\\"))
    {
        if (part == "..")
            return true;
    }
    return false;
}

std::string ZipListing::refusal() const
{
    for (const auto& entry : m_entries)
    {
        if (entry.link)
            return "symbolic link " + entry.name;
        if (escapes(entry.name))
            return "name outside the folder " + entry.name;
    }
    return "";
}

} // namespace Backend
