#include "Unpacker.h"

#include "ArchiveName.h"
#include "CentralDirectory.h"
#include "EntryRules.h"
#include "RegularFile.h"
#include "String.h"
#include "Utils.h"
#include "ZipArchive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Backend
{

namespace
{

// One piece of an entry's content: a large entry takes few reads and writes.
constexpr size_t kPieceBytes = 1 << 20;

unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

uint64_t saturatedSum(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The entries as far as the folders they make go: a folder is one by its name or by its
// attributes, or lies on the path of an entry.
std::vector<DiskRoom::Entry> folderEntries(const ZipArchive& zip)
{
    std::vector<DiskRoom::Entry> entries;
    ZipArchive::Entry entry;
    for (uint64_t index = 0; index < zip.entries() && zip.entry(index, entry); ++index)
        entries.push_back({entry.name, entry.kind == ZipArchive::Kind::Folder});
    return entries;
}

// The folder beside the destination in which the copy is written until it is whole.
std::string partFolder(const std::string& destination)
{
    std::string folder = destination;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + ".part";
}

// Makes the folders that lead to the name under the root, those that exist already kept; 0, or
// the errno of the first that could not be made.
int makeFolders(const std::string& root, const std::string& name)
{
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    {
        if (mkdir((root + "/" + name.substr(0, slash)).c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// Makes the folder and those that lead to it, those that exist already kept; 0, or the errno of
// the first that could not be made.
int makeFolder(const std::string& path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1))
    {
        if (mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            return 0;
    }
}

// Creates the file, or empties the file of that name that an earlier entry wrote.
int openNew(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Whether libzip's listing of an entry is the record read from the archive's bytes. The method
// of an encrypted entry may be told by an extra field instead.
bool sameEntry(const ZipArchive::Entry& entry, const CentralDirectory::Record& record)
{
    return entry.size == record.size && entry.compressedSize == record.compressedSize &&
           entry.crc == record.crc && (entry.encrypted || entry.method == record.method);
}

// Why the entry keeps the archive from being unpacked; "" when it does not.
std::string keepReason(const ZipArchive::Entry& entry, const CentralDirectory::Record& record,
                       const CentralDirectory& directory)
{
    const std::string name = EntryRules::printable(entry.name);
    if (EntryRules::controlCharacter(record.name) || EntryRules::controlCharacter(entry.name))
        return "control character in the name of entry " +
               EntryRules::printable(EntryRules::controlCharacter(record.name) ? record.name : entry.name);
    if (entry.kind == ZipArchive::Kind::File && entry.encrypted)
        return "encrypted entry " + name;
    if (entry.kind == ZipArchive::Kind::File && !ZipArchive::readable(entry.method))
        return String::format("entry %s compressed with method %u, which cannot be read", name.c_str(),
                              static_cast<unsigned>(entry.method));
    const std::string local = directory.localDisagreement(record);
    if (!local.empty())
        return "local header of entry " + name + " disagrees with the central directory (" + local + ")";
    const std::string described = directory.descriptorDisagreement(record);
    if (!described.empty())
        return "data descriptor of entry " + name + " disagrees with the central directory (" + described +
               ")";
    return "";
}

} // namespace

Unpacker::Unpacker(const std::string& loggerName) : Basalt::Core::Logger(loggerName) {}

std::string Unpacker::copyFolder(const ArchiveName& archive, const std::string& stage)
{
    // Named by a hash of the archive's name in lower-case hex: a name of fixed length that holds
    // no file code ("FA307").
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : archive.name)
        hash = (hash ^ c) * 1099511628211ull;
    return Utils::combinePath(stage, String::format("%016llx", ull(hash)));
}

std::string Unpacker::copyFolderOf(const std::string& unpacked, const std::string& stage)
{
    const std::string root = Utils::combinePath(stage, "");
    const std::string prefix = root.empty() || root.back() == '/' ? root : root + "/";
    if (unpacked.rfind(prefix, 0) != 0)
        return "";
    const size_t end = unpacked.find('/', prefix.size());
    return end == std::string::npos ? "" : unpacked.substr(0, end);
}

Unpacker::Space Unpacker::space(const std::string& folder)
{
    return DiskRoom::space(folder);
}

std::string Unpacker::roomFor(const std::vector<uint64_t>& fileSizes,
                              const std::vector<DiskRoom::Entry>& entries, const std::string& folder)
{
    const uint64_t content = DiskRoom::bytesOf(fileSizes);
    if (content > maxContent)
        return String::format("%llu bytes listed, more than the %llu bytes an archive may hold", ull(content),
                              ull(maxContent));
    const Space free = space(folder);
    // The copy's own folder counts too.
    return DiskRoom(free, spaceReserve)
        .shortage(fileSizes, DiskRoom::folders(entries) + 1, DiskRoom::folderBlocks(entries, free.blockSize));
}

bool Unpacker::unpack(const ArchiveName& archive, const std::string& destination,
                      std::list<UnpackedFile>& unpacked) const
{
    Written files;
    Verdict verdict{Verdict::Kept, ""};
    {
        const RegularFile file(archive.path);
        if (file.isOpen())
            verdict = unpackInto(file.descriptor(), destination, files);
        else
            verdict.reason = file.reason();
    }
    if (!judged(verdict, archive))
        return false;
    appendOnce(files, destination, unpacked);
    return true;
}

void Unpacker::appendOnce(const Written& files, const std::string& destination,
                          std::list<UnpackedFile>& unpacked)
{
    const std::string_view names = files.names;
    const auto begin = [&](uint32_t i) { return i == 0 ? 0u : files.ends[i - 1]; };
    const auto name = [&](uint32_t i) { return names.substr(begin(i), files.ends[i] - begin(i)); };
    std::vector<uint32_t> order(files.ends.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return name(a) < name(b); });
    std::vector<bool> repeated(order.size(), false);
    // The entry whose content a name's file holds: the last one written under it.
    std::vector<uint32_t> content(order.size());
    for (size_t i = 0, first = 0; i < order.size(); ++i)
    {
        repeated[order[i]] = i > first && name(order[i]) == name(order[first]);
        if (!repeated[order[i]])
            first = i;
        content[order[first]] = order[i];
    }
    for (uint32_t i = 0; i < order.size(); ++i)
    {
        if (!repeated[i])
            unpacked.push_back({Utils::combinePath(destination, std::string(name(i))),
                                files.listed[content[i]].size, files.listed[content[i]].crc});
    }
}

Unpacker::Verdict Unpacker::unpackInto(int fd, const std::string& destination, Written& files) const
{
    const std::string folder = partFolder(destination);
    // The earlier copy goes first: its space counts as free, and nothing of it stays mixed in.
    Utils::removePath(destination);
    Utils::removePath(folder);
    const std::vector<CentralDirectory::Place> places = CentralDirectory::locate(fd);
    Verdict verdict = bounded(fd, places);
    ZipArchive zip;
    std::vector<uint64_t> sizes;
    if (verdict.kind == Verdict::Unpacked)
        verdict = opened(fd, places, zip);
    if (verdict.kind == Verdict::Unpacked)
        verdict = checked(fd, places, zip, sizes);
    if (verdict.kind == Verdict::Unpacked)
        verdict = placed(zip, sizes, Utils::getPathFromFilepath(destination), folder);
    if (verdict.kind == Verdict::Unpacked)
        verdict = written(zip, folder, files);
    if (verdict.kind == Verdict::Unpacked && rename(folder.c_str(), destination.c_str()) != 0)
        verdict = {Verdict::Kept, std::strerror(errno)};
    if (verdict.kind != Verdict::Unpacked)
        Utils::removePath(folder);
    return verdict;
}

Unpacker::Verdict Unpacker::placed(const ZipArchive& zip, const std::vector<uint64_t>& sizes,
                                   const std::string& stage, const std::string& folder)
{
    // The stage is made here too when the store could not make it, so that the system's reason
    // is the one given.
    int error = makeFolder(stage);
    if (error != 0)
        return {Verdict::Kept, std::strerror(error)};
    const std::string noRoom = roomFor(sizes, folderEntries(zip), stage);
    if (!noRoom.empty())
        return {Verdict::Kept, noRoom};
    error = makeFolder(folder);
    return error == 0 ? Verdict{Verdict::Unpacked, ""} : Verdict{Verdict::Kept, std::strerror(error)};
}

Unpacker::Verdict Unpacker::bounded(int fd, const std::vector<CentralDirectory::Place>& places)
{
    if (places.empty())
        return {Verdict::Unreadable, "no end of central directory"};
    // Where the end records name another disk, the directory that libzip reads as this disk's
    // need not be the one a reader of that disk would measure.
    for (const auto& place : places)
    {
        if (!place.otherDisk.empty())
            return {Verdict::Kept, "its end records name another disk (" + place.otherDisk + ")"};
    }
    uint64_t bytes = 0;
    for (const auto& place : places)
        bytes = saturatedSum(bytes, place.size);
    if (bytes > maxDirectory)
        return {Verdict::Kept,
                String::format("central directory of %llu bytes, more than the %llu bytes read", ull(bytes),
                               ull(maxDirectory))};
    for (const auto& place : places)
    {
        const std::string misfit = CentralDirectory::misfit(fd, place);
        if (!misfit.empty())
            return {Verdict::Kept, misfit};
    }
    // libzip lists the records that the directory holds, and makes room for as many as the end
    // record announces when that is more.
    uint64_t listing = 0;
    for (const auto& place : places)
    {
        CentralDirectory directory(fd, place);
        CentralDirectory::Record record;
        uint64_t records = 0;
        for (; listing <= maxListing && directory.next(record); ++records)
            listing = saturatedSum(listing, ZipArchive::listingBytes(record.name.size(), record.commentBytes,
                                                                     record.extraFields, record.extraBytes));
        const uint64_t announced = place.entries > records ? place.entries - records : 0;
        const uint64_t unread = ZipArchive::listingBytes(0, 0, 0, 0);
        listing = saturatedSum(listing, announced > maxListing / unread ? UINT64_MAX : announced * unread);
        if (listing > maxListing)
            return {Verdict::Kept, String::format("its listing would take more than the %llu bytes allowed",
                                                  ull(maxListing))};
    }
    return {Verdict::Unpacked, ""};
}

Unpacker::Verdict Unpacker::opened(int fd, const std::vector<CentralDirectory::Place>& places,
                                   ZipArchive& zip)
{
    const std::string unreadable = zip.open(fd, CentralDirectory::measured(fd, places));
    FencedSource::Span read;
    if (!zip.breached(read))
        return {unreadable.empty() ? Verdict::Unpacked : Verdict::Unreadable, unreadable};
    // The directory named is the last that begins at or before the read.
    const CentralDirectory::Place* named = nullptr;
    for (const auto& place : places)
    {
        if (place.offset <= read.begin && (named == nullptr || place.offset >= named->offset))
            named = &place;
    }
    if (named == nullptr)
        named = &places.front();
    return {Verdict::Kept,
            String::format("libzip read bytes %llu to %llu, past its central directory of %llu "
                           "bytes at offset %llu",
                           ull(read.begin), ull(read.end - 1), ull(named->size), ull(named->offset))};
}

Unpacker::Verdict Unpacker::checked(int fd, const std::vector<CentralDirectory::Place>& places,
                                    const ZipArchive& zip, std::vector<uint64_t>& sizes)
{
    // libzip chooses among the end records by its own rule: the directory it read is the one whose
    // records are its listing.
    for (const auto& place : places)
    {
        Verdict verdict;
        if (listed(fd, place, zip, sizes, verdict))
            return verdict;
    }
    return {Verdict::Unreadable, "its central directory does not read the same twice"};
}

bool Unpacker::listed(int fd, const CentralDirectory::Place& place, const ZipArchive& zip,
                      std::vector<uint64_t>& sizes, Verdict& verdict)
{
    CentralDirectory directory(fd, place);
    CentralDirectory::Record record;
    ZipArchive::Entry entry;
    std::string refusal, keep;
    sizes.clear();
    for (uint64_t index = 0; index < zip.entries(); ++index)
    {
        if (!zip.entry(index, entry) || !directory.next(record) || !sameEntry(entry, record))
            return false;
        if (refusal.empty())
            refusal = EntryRules::refusal(entry.name, entry.kind == ZipArchive::Kind::Link);
        if (keep.empty())
            keep = keepReason(entry, record, directory);
        if (entry.kind == ZipArchive::Kind::File)
            sizes.push_back(entry.size);
    }
    if (directory.next(record) || directory.malformed())
        return false;
    if (!refusal.empty())
        verdict = {Verdict::Refused, refusal};
    else if (!keep.empty())
        verdict = {Verdict::Kept, keep};
    else
        verdict = {Verdict::Unpacked, ""};
    return true;
}

uint64_t Unpacker::reserve(const ZipArchive& zip, Written& files)
{
    size_t bytes = 0, count = 0;
    uint64_t largest = 0;
    ZipArchive::Entry entry;
    for (uint64_t index = 0; index < zip.entries() && zip.entry(index, entry); ++index)
    {
        if (entry.kind == ZipArchive::Kind::File)
        {
            bytes += std::strlen(entry.name);
            ++count;
            largest = std::max(largest, entry.size);
        }
    }
    files.names.reserve(bytes);
    files.ends.reserve(count);
    files.listed.reserve(count);
    return largest;
}

Unpacker::Verdict Unpacker::written(const ZipArchive& zip, const std::string& folder, Written& files)
{
    // Each read asks for one byte more than the rest of its entry.
    std::vector<char> buffer(std::min<uint64_t>(kPieceBytes, reserve(zip, files) + 1));
    ZipArchive::Entry entry;
    for (uint64_t index = 0; index < zip.entries() && zip.entry(index, entry); ++index)
    {
        const std::string name = entry.name;
        if (entry.kind == ZipArchive::Kind::Folder)
        {
            // A folder's own data, if any, is not read.
            const int error = makeFolders(folder, name.back() == '/' ? name : name + "/");
            if (error != 0)
                return failed(error, name);
            const std::string crossed = reserveCrossed(folder);
            if (!crossed.empty())
                return {Verdict::Kept, crossed};
            continue;
        }
        const Verdict verdict = writtenFile(zip, index, entry.size, name, folder, buffer);
        if (verdict.kind != Verdict::Unpacked)
            return verdict;
        files.names += name;
        files.ends.push_back(static_cast<uint32_t>(files.names.size()));
        files.listed.push_back({entry.size, entry.crc});
        const std::string crossed = reserveCrossed(folder);
        if (!crossed.empty())
            return {Verdict::Kept, crossed};
    }
    return {Verdict::Unpacked, ""};
}

std::string Unpacker::reserveCrossed(const std::string& folder)
{
    // The room asked for beforehand is counted; what the file system spends is read: a folder
    // of many entries may take more than their names.
    return DiskRoom(space(folder), spaceReserve).crossed();
}

Unpacker::Verdict Unpacker::writtenFile(const ZipArchive& zip, uint64_t index, uint64_t size,
                                        const std::string& name, const std::string& folder,
                                        std::vector<char>& buffer)
{
    const std::string path = folder + "/" + name;
    int file = openNew(path);
    if (file < 0 && errno == ENOENT)
    {
        const int error = makeFolders(folder, name);
        if (error != 0)
            return failed(error, name);
        file = openNew(path);
    }
    if (file < 0)
        return failed(errno, name);
    const ZipArchive::Copy copy = zip.copy(index, size, file, buffer);
    const int closeError = close(file) == 0 ? 0 : errno;
    const std::string shown = EntryRules::printable(name);
    switch (copy.outcome)
    {
    case ZipArchive::Outcome::Whole:
        return closeError == 0 ? Verdict{Verdict::Unpacked, ""} : failed(closeError, name);
    case ZipArchive::Outcome::Beyond:
        return {Verdict::Lie, String::format("%s unpacks to more than the %llu bytes listed for it",
                                             shown.c_str(), ull(size))};
    case ZipArchive::Outcome::Short:
        return {Verdict::Kept, shown + " unpacked to fewer bytes than listed"};
    case ZipArchive::Outcome::Mismatch:
        return {Verdict::Kept, shown + " does not match the checksum listed for it"};
    case ZipArchive::Outcome::Unreadable:
        return {Verdict::Kept, shown + ": " + copy.error};
    case ZipArchive::Outcome::WriteFailed:
        break;
    }
    return {Verdict::Kept, copy.error + ": " + shown};
}

Unpacker::Verdict Unpacker::failed(int error, const std::string& name)
{
    return {Verdict::Kept, std::string(std::strerror(error)) + ": " + EntryRules::printable(name)};
}

bool Unpacker::judged(const Verdict& verdict, const ArchiveName& archive) const
{
    switch (verdict.kind)
    {
    case Verdict::Unpacked:
        return true;
    case Verdict::Unreadable:
        log(Log::Error, "ERROR: Not a readable ZIP archive : %s (%s)",
            String::printableName(archive.path).c_str(), verdict.reason.c_str());
        break;
    case Verdict::Refused:
        log(Log::Error, "ERROR: Archive refused : %s (%s)", String::printableName(archive.path).c_str(),
            verdict.reason.c_str());
        break;
    case Verdict::Kept:
        log(Log::Error, "ERROR: Could not unpack archive : %s (%s)",
            String::printableName(archive.name).c_str(), verdict.reason.c_str());
        break;
    case Verdict::Lie:
        log(Log::Error, "ERROR: Archive refused : %s (%s)", String::printableName(archive.path).c_str(),
            verdict.reason.c_str());
        discard(archive);
        break;
    }
    return false;
}

void Unpacker::discard(const ArchiveName& archive) const
{
    if (archive.conventional && Utils::deleteFile(archive.path))
        log(Log::Info, "Deleted file : %s", String::printableName(archive.name).c_str());
}

} // namespace Backend
