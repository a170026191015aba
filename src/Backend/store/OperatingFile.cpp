#include "OperatingFile.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{

// An offset past every copy's end.
constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

} // namespace

OperatingFile::OperatingFile(const std::string& path, const std::string& description)
    : File(path, File::Read), description(description)
{
    // Before any byte is read: a change while the kind reads the copy moves the stamp on.
    stamp(m_opened);
}

OperatingFile::OperatingFile(const std::string& path, const std::string& description, Unopened)
    : File(path), description(description)
{
}

nlohmann::ordered_json OperatingFile::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["fileId"] = fileId();
    json["description"] = description;
    json["versionId"] = versionId();
    json["filename"] = filename();
    json["path"] = path();
    return json;
}

std::string OperatingFile::toString() const
{
    return String::format("%s (%s)", fileId().c_str(), description.c_str());
}

void OperatingFile::writeJson(JsonText& out, bool sortedKeys) const
{
    const std::unique_ptr<File> copy = openCopy();
    out.appendObject(jsonHead(), writtenMembers(*copy), sortedKeys);
    checkCopy(*copy);
}

uint64_t OperatingFile::leastJsonBytes() const
{
    // The members of records are only described here: no writer runs, so no copy is opened.
    File unread;
    std::vector<std::pair<std::string, uint64_t>> members;
    for (const JsonText::Written& member : writtenMembers(unread))
        members.emplace_back(member.key, member.leastBytes);
    JsonText head;
    head.appendObject(jsonHead(), {}, false);
    // The head's braces hold the written members too, each after a comma.
    return head.size() + JsonText::leastObject(members) - 2 + (members.empty() || head.size() <= 2 ? 0 : 1);
}

std::vector<JsonText::Written> OperatingFile::writtenMembers(File&) const
{
    return {};
}

nlohmann::ordered_json OperatingFile::jsonWithRecords() const
{
    std::string text;
    JsonText out(text);
    writeJson(out, false);
    return nlohmann::ordered_json::parse(text);
}

void OperatingFile::stampCopy()
{
    // Every byte goes into the digest, those after what the kind reads too.
    skipTo(*this, kEnd);
    m_readCrc = digest();
    m_readBytes = digestedBytes();
    if (!stamp(m_stamp))
        m_stamp = Stamp();
}

std::string OperatingFile::unsteady() const
{
    return m_stamp.size >= 0 && m_stamp == m_opened ? "" : "changed while it was read";
}

std::string OperatingFile::notAsListed(uint64_t size, uint32_t crc) const
{
    const std::string why = unsteady();
    if (!why.empty())
        return why;
    if (m_readBytes != size || static_cast<uint64_t>(m_stamp.size) != size)
        return String::format("holds %llu bytes, its archive lists %llu",
                              static_cast<unsigned long long>(m_readBytes),
                              static_cast<unsigned long long>(size));
    if (m_readCrc != crc)
        return String::format("has the CRC-32 %08X, its archive lists %08X", m_readCrc, crc);
    return "";
}

void OperatingFile::listedAs(uint64_t size, uint32_t crc)
{
    m_listed = true;
    m_listedSize = size;
    m_listedCrc = crc;
}

std::unique_ptr<File> OperatingFile::openCopy() const
{
    auto copy = std::make_unique<File>(filepath(), File::Read);
    if (!copy->isOpen())
        throw unopened(*copy);
    if (copy->openedStamp() != noted())
        judgeAgain(*copy);
    return copy;
}

void OperatingFile::checkCopy(const File& copy) const
{
    // The stamp of what the copy's descriptor reads, as it was opened and now: the bytes in
    // between are those that were judged, without reading the others again.
    Stamp now;
    if (!copy.stamp(now) || now != copy.openedStamp())
        throw changed("has changed since it was read");
    if (copy.readError() != 0)
        throw unread(copy);
}

OperatingFile::Stamp OperatingFile::noted() const
{
    std::lock_guard<std::mutex> lock(m_judging);
    return m_stamp;
}

void OperatingFile::judgeAgain(const File& copy) const
{
    std::lock_guard<std::mutex> lock(m_judging);
    const Stamp opened = copy.openedStamp();
    // Another reader may have judged this very stamp while this one waited.
    if (!m_differs && opened == m_stamp)
        return;
    // A copy that no archive lists has nothing to be judged against.
    if (m_differs || !m_listed)
        throw changed("has changed since it was read");
    File again(filepath(), File::Read);
    if (!again.isOpen())
        throw unopened(again);
    skipTo(again, kEnd);
    Stamp after;
    // Judged as at the parse: the file read is the one opened for the answer, and it did not
    // change while it was read. One that changes still is judged again by the next reader.
    if (!again.stamp(after) || again.openedStamp() != opened || after != opened)
        throw changed("has changed since it was read");
    if (again.readError() != 0)
        throw unread(again);
    const std::string name = String::printableName(filename());
    if (again.digestedBytes() != m_listedSize || again.digest() != m_listedCrc)
    {
        m_differs = true;
        Log::error(
            "[Backend::FileManager] ERROR: File %s not served until the next start : its unpacked copy no "
            "longer holds the bytes its archive lists",
            name.c_str());
        throw changed("has changed since it was read");
    }
    m_stamp = opened;
    Log::info(
        "[Backend::FileManager] File %s served again : its unpacked copy has a new stamp and still holds "
        "the %llu bytes its archive lists",
        name.c_str(), static_cast<unsigned long long>(m_listedSize));
}

void OperatingFile::skipTo(File& copy, int64_t offset)
{
    constexpr int64_t kChunkBytes = 1 << 20;
    // remaining() is 0 at the end and once a read has run past it.
    while (copy.remaining() > 0 && copy.consumed() < offset)
        copy.read(static_cast<int>(std::min({kChunkBytes, offset - copy.consumed(), copy.remaining()})));
}

OperatingFile::CopyChanged OperatingFile::unopened(const File& copy) const
{
    return changed(Utils::fileExists(filepath()) ? "cannot be read (" + copy.openFailure() + ")" : "is gone");
}

OperatingFile::CopyChanged OperatingFile::unread(const File& copy) const
{
    return changed(std::string("cannot be read (") + std::strerror(copy.readError()) + ")");
}

OperatingFile::CopyChanged OperatingFile::changed(const std::string& why) const
{
    return CopyChanged("File " + String::printableName(filename()) + " not served : its unpacked copy " +
                       why);
}
