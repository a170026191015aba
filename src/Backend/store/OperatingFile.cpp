#include "OperatingFile.h"

#include "String.h"

#include <algorithm>
#include <limits>

#include <sys/stat.h>

namespace
{

// An offset past every copy's end.
constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

} // namespace

OperatingFile::OperatingFile(const std::string& path, const std::string& description)
    : File(path, File::Read), description(description)
{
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
    if (stampOf(filepath(), m_stamp))
        m_stamp.digest = digest();
}

std::unique_ptr<File> OperatingFile::openCopy() const
{
    Stamp now;
    if (!stampOf(filepath(), now))
        throw changed("is gone");
    auto copy = std::make_unique<File>(filepath(), File::Read);
    if (!copy->isOpen())
        throw changed("cannot be read");
    if (now.device != m_stamp.device || now.inode != m_stamp.inode || now.size != m_stamp.size ||
        now.modifiedNs != m_stamp.modifiedNs)
        throw changed("has changed since it was read");
    return copy;
}

void OperatingFile::checkCopy(File& copy) const
{
    skipTo(copy, kEnd);
    if (copy.digest() != m_stamp.digest)
        throw changed("has changed since it was read");
}

void OperatingFile::skipTo(File& copy, int64_t offset)
{
    constexpr int64_t kChunkBytes = 1 << 20;
    // remaining() is 0 at the end and once a read has run past it.
    while (copy.remaining() > 0 && copy.consumed() < offset)
        copy.read(static_cast<int>(std::min({kChunkBytes, offset - copy.consumed(), copy.remaining()})));
}

bool OperatingFile::stampOf(const std::string& path, Stamp& stamp)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    stamp.device = static_cast<uint64_t>(info.st_dev);
    stamp.inode = static_cast<uint64_t>(info.st_ino);
    stamp.size = static_cast<int64_t>(info.st_size);
    stamp.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

OperatingFile::CopyChanged OperatingFile::changed(const char* why) const
{
    return CopyChanged("File " + String::printableName(filename()) + " not served : its unpacked copy " +
                       why);
}
