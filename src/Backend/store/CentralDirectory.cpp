#include "CentralDirectory.h"

#include "String.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <sys/stat.h>
#include <unistd.h>

namespace Backend
{

namespace
{

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr uint32_t kRecordSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr size_t kEndBytes = 22;
constexpr size_t kEnd64Bytes = 56;
constexpr size_t kLocatorBytes = 20;
constexpr size_t kRecordBytes = 46;
constexpr size_t kLocalBytes = 30;
// The end of an archive that libzip searches for its end records: the longest comment its buffer
// allows (65,536 bytes), an end record and a zip64 locator.
constexpr size_t kTailBytes = 65536 + kEndBytes + kLocatorBytes;
// The largest offset that libzip seeks to.
constexpr uint64_t kLargestOffset = 0x7FFFFFFFFFFFFFFF;
// How much of the directory one read takes.
constexpr size_t kReadBytes = 64 * 1024;
constexpr uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kEncrypted = 0x0001;
constexpr uint16_t kDataDescriptor = 0x0008;

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}

uint64_t le64(const uint8_t* p)
{
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// Reads up to count bytes at the offset; the bytes read.
std::vector<uint8_t> readAt(int fd, uint64_t offset, size_t count)
{
    std::vector<uint8_t> bytes(count);
    size_t done = 0;
    while (done < count)
    {
        const ssize_t got = pread(fd, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// The data of the zip64 field among the extra fields, with its length; nullptr when there is none
// or the fields run past their end.
const uint8_t* zip64Extra(const uint8_t* extra, size_t extraLength, size_t& length)
{
    for (size_t at = 0; at + 4 <= extraLength;)
    {
        const uint16_t id = le16(extra + at);
        length = le16(extra + at + 2);
        at += 4;
        if (at + length > extraLength)
            return nullptr;
        if (id == kZip64Extra)
            return extra + at;
        at += length;
    }
    return nullptr;
}

// The number of fields in the extra data.
size_t fieldCount(const uint8_t* extra, size_t extraLength)
{
    size_t count = 0;
    for (size_t at = 0; at + 4 <= extraLength; at += 4 + le16(extra + at + 2))
        ++count;
    return count;
}

// Replaces the values set to the marker by those of the zip64 field, which holds one for each of
// them in this order; false when it does not.
bool widen(const uint8_t* extra, size_t extraLength, std::initializer_list<uint64_t*> values)
{
    std::vector<uint64_t*> marked;
    for (uint64_t* value : values)
    {
        if (*value == kZip64Marker)
            marked.push_back(value);
    }
    if (marked.empty())
        return true;
    size_t length = 0;
    const uint8_t* field = zip64Extra(extra, extraLength, length);
    if (field == nullptr || length < 8 * marked.size())
        return false;
    for (size_t i = 0; i < marked.size(); ++i)
        *marked[i] = le64(field + 8 * i);
    return true;
}

// The same for a local header, whose zip64 field holds both sizes when either is marked.
bool widenLocal(const uint8_t* extra, size_t extraLength, uint64_t& size, uint64_t& compressedSize)
{
    if (size != kZip64Marker && compressedSize != kZip64Marker)
        return true;
    size_t length = 0;
    const uint8_t* field = zip64Extra(extra, extraLength, length);
    if (field == nullptr || length < 16)
        return false;
    size = size == kZip64Marker ? le64(field) : size;
    compressedSize = compressedSize == kZip64Marker ? le64(field + 8) : compressedSize;
    return true;
}

// The place that the zip64 end record gives, when libzip accepts the locator at `at` in the tail
// and the record it leads to. libzip reads the locator's disk field as two 16-bit halves and takes
// the record's own disk fields for a half of 0xFFFF; every disk other than 0 is noted.
bool zip64Place(int fd, const std::vector<uint8_t>& tail, uint64_t tailOffset, size_t at,
                CentralDirectory::Place& place)
{
    const uint8_t* locator = tail.data() + at;
    const uint64_t recordOffset = le64(locator + 8);
    if (recordOffset > kLargestOffset || recordOffset + kEnd64Bytes > tailOffset + at)
        return false;
    const std::vector<uint8_t> record = readAt(fd, recordOffset, kEnd64Bytes);
    if (record.size() < kEnd64Bytes || le32(record.data()) != kEnd64Signature)
        return false;
    const uint32_t recordDisk = le32(record.data() + 16), directoryDisk = le32(record.data() + 20);
    const uint32_t disks = le16(locator + 4) == 0xFFFF ? recordDisk : le16(locator + 4);
    const uint32_t disk = le16(locator + 6) == 0xFFFF ? directoryDisk : le16(locator + 6);
    const uint64_t entries = le64(record.data() + 24), size = le64(record.data() + 40),
                   offset = le64(record.data() + 48);
    if (disks != 0 || disk != 0 || entries != le64(record.data() + 32) || offset > kLargestOffset ||
        offset + size < offset || offset + size > tailOffset + recordOffset || entries > size / kRecordBytes)
        return false;
    place = {offset, size, entries, "", true, recordOffset};
    if (le32(locator + 4) != 0 || le32(locator + 16) > 1 || recordDisk != 0 || directoryDisk != 0)
        place.otherDisk = String::format("zip64 end locator names disk 0x%08X of %u; zip64 end record names "
                                         "disk 0x%08X, directory on disk 0x%08X",
                                         le32(locator + 4), le32(locator + 16), recordDisk, directoryDisk);
    return true;
}

// The place that the end record at `at` in the tail gives, when libzip accepts it: through the
// zip64 locator in front of it if there is one, else by the record itself on disk 0; a central
// directory before the record and a comment within the file.
bool endPlace(int fd, const std::vector<uint8_t>& tail, uint64_t tailOffset, size_t at,
              CentralDirectory::Place& place)
{
    const uint8_t* record = tail.data() + at;
    const uint64_t end = tailOffset + at;
    if (at >= kLocatorBytes && le32(record - kLocatorBytes) == kLocatorSignature)
    {
        if (!zip64Place(fd, tail, tailOffset, at - kLocatorBytes, place))
            return false;
    }
    else if (le32(record + 4) != 0 || le16(record + 8) != le16(record + 10))
    {
        return false;
    }
    else
    {
        place = {le32(record + 16), le32(record + 12), le16(record + 10), ""};
    }
    return place.offset + place.size <= end && le16(record + 20) <= tail.size() - at - kEndBytes;
}

} // namespace

std::vector<CentralDirectory::Place> CentralDirectory::locate(int fd)
{
    std::vector<Place> places;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kEndBytes))
        return places;
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    const uint64_t tailOffset = fileSize - std::min<uint64_t>(fileSize, kTailBytes);
    const std::vector<uint8_t> tail = readAt(fd, tailOffset, static_cast<size_t>(fileSize - tailOffset));
    // As libzip: in a whole tail the search leaves room for a locator in front of the first record.
    for (size_t at = tail.size() == kTailBytes ? kLocatorBytes : 0; at + kEndBytes <= tail.size(); ++at)
    {
        Place place;
        if (le32(tail.data() + at) == kEndSignature && endPlace(fd, tail, tailOffset, at, place))
            places.push_back(place);
    }
    return places;
}

std::vector<FencedSource::Span> CentralDirectory::measured(int fd, const std::vector<Place>& places)
{
    std::vector<FencedSource::Span> spans;
    struct stat info;
    if (fstat(fd, &info) != 0)
        return spans;
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    spans.push_back({fileSize - std::min<uint64_t>(fileSize, kTailBytes), fileSize});
    for (const auto& place : places)
    {
        spans.push_back({0, place.offset + place.size});
        if (place.zip64)
            spans.push_back({place.zip64End, place.zip64End + kEnd64Bytes});
    }
    return spans;
}

CentralDirectory::CentralDirectory(int fd, const Place& place)
    : m_fd(fd), m_end(place.offset + place.size), m_bufferOffset(place.offset)
{
}

bool CentralDirectory::fill(size_t count)
{
    if (m_buffer.size() - m_position >= count)
        return true;
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_position));
    m_bufferOffset += m_position;
    m_position = 0;
    const uint64_t loaded = m_bufferOffset + m_buffer.size();
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(std::max(count, kReadBytes), m_end - loaded));
    const std::vector<uint8_t> more = readAt(m_fd, loaded, wanted);
    m_buffer.insert(m_buffer.end(), more.begin(), more.end());
    return m_buffer.size() >= count;
}

std::string CentralDirectory::misfit(int fd, const Place& place)
{
    CentralDirectory directory(fd, place);
    Record record;
    uint64_t records = 0;
    while (directory.next(record))
        ++records;
    const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    switch (directory.m_fault)
    {
    case Fault::None:
        break;
    case Fault::NotWhole:
        return String::format("its central directory of %llu bytes ends inside record %llu",
                              count(place.size), count(records + 1));
    case Fault::NoRecord:
        // libzip reads a whole record before it counts its length off what is left of the
        // directory: in a smaller place that count wraps, and it reads on.
        if (records == 0 && place.size < kRecordBytes)
            return String::format("its central directory of %llu bytes is smaller than one record",
                                  count(place.size));
        if (records == 0 && place.entries > 0)
            return String::format(
                "its central directory of %llu bytes holds no record, its end record gives %llu",
                count(place.size), count(place.entries));
        // Where no record stands at all and none is announced there is no directory: libzip gives
        // the place up at its first bytes, and another end record may give the archive's own.
        if (records == 0)
            return "";
        return String::format(
            "its central directory of %llu bytes holds %llu bytes after record %llu that are "
            "no record",
            count(place.size), count(directory.m_end - directory.position()), count(records));
    case Fault::NoZip64Field:
        return String::format("record %llu of its central directory lacks the zip64 field of its sizes",
                              count(records + 1));
    }
    // Without zip64, libzip reads on while bytes are left and takes the end record's count
    // modulo 65,536, as Info-ZIP writes it for more records.
    const bool wrapped = !place.zip64 && records > place.entries && (records - place.entries) % 0x10000 == 0;
    if (records != place.entries && !wrapped)
        return String::format("its central directory holds %llu record(s), its end record gives %llu",
                              count(records), count(place.entries));
    return "";
}

uint64_t CentralDirectory::position() const
{
    return m_bufferOffset + m_position;
}

bool CentralDirectory::next(Record& record)
{
    if (m_malformed || position() >= m_end)
        return false;
    m_malformed = true;
    // A failed fill still holds every byte up to the directory's end.
    const bool fixedPart = fill(kRecordBytes);
    m_fault = Fault::NoRecord;
    if (m_buffer.size() - m_position < 4 || le32(&m_buffer[m_position]) != kRecordSignature)
        return false;
    m_fault = Fault::NotWhole;
    if (!fixedPart)
        return false;
    const uint8_t* fixed = &m_buffer[m_position];
    const size_t nameLength = le16(fixed + 28);
    const size_t extraLength = le16(fixed + 30);
    const size_t whole = kRecordBytes + nameLength + extraLength + le16(fixed + 32);
    if (!fill(whole))
        return false;
    m_fault = Fault::NoZip64Field;
    fixed = &m_buffer[m_position];
    record.flags = le16(fixed + 8);
    record.method = le16(fixed + 10);
    record.crc = le32(fixed + 16);
    record.compressedSize = le32(fixed + 20);
    record.size = le32(fixed + 24);
    record.localOffset = le32(fixed + 42);
    record.name.assign(reinterpret_cast<const char*>(fixed + kRecordBytes), nameLength);
    record.commentBytes = le16(fixed + 32);
    record.extraBytes = extraLength;
    record.extraFields = fieldCount(fixed + kRecordBytes + nameLength, extraLength);
    if (!widen(fixed + kRecordBytes + nameLength, extraLength,
               {&record.size, &record.compressedSize, &record.localOffset}))
        return false;
    m_position += whole;
    m_malformed = false;
    m_fault = Fault::None;
    return true;
}

std::vector<uint8_t> CentralDirectory::localHeader(const Record& record) const
{
    // The name and the usual extra fields come with the fixed part in one read.
    std::vector<uint8_t> header = readAt(m_fd, record.localOffset, kLocalBytes + record.name.size() + 64);
    if (header.size() < kLocalBytes || le32(header.data()) != kLocalSignature)
        return {};
    const size_t whole = kLocalBytes + le16(header.data() + 26) + le16(header.data() + 28);
    if (header.size() < whole)
        header = readAt(m_fd, record.localOffset, whole);
    if (header.size() < whole)
        return {};
    header.resize(whole);
    return header;
}

std::string CentralDirectory::localDisagreement(const Record& record) const
{
    const std::vector<uint8_t> header = localHeader(record);
    if (header.empty())
        return "header";
    const uint8_t* fixed = header.data();
    const size_t nameLength = le16(fixed + 26);
    if (nameLength != record.name.size() ||
        std::memcmp(fixed + kLocalBytes, record.name.data(), nameLength) != 0)
        return "name";
    if (le16(fixed + 8) != record.method)
        return "method";
    const uint16_t flags = le16(fixed + 6);
    if ((flags & kEncrypted) != (record.flags & kEncrypted))
        return "encryption";
    uint64_t crc = le32(fixed + 14), compressedSize = le32(fixed + 18), size = le32(fixed + 22);
    if (!widenLocal(fixed + kLocalBytes + nameLength, header.size() - kLocalBytes - nameLength, size,
                    compressedSize))
        return "size";
    // A writer that streams leaves at 0 what it does not know yet and gives it in the data
    // descriptor; what it gives here is still compared.
    const bool described = (flags & kDataDescriptor) != 0;
    const auto differs = [&](uint64_t local, uint64_t listed)
    { return local != listed && !(described && local == 0); };
    if (differs(crc, record.crc))
        return "checksum";
    if (differs(size, record.size))
        return "size";
    return differs(compressedSize, record.compressedSize) ? "compressed size" : "";
}

std::string CentralDirectory::descriptorDisagreement(const Record& record) const
{
    const std::vector<uint8_t> header = localHeader(record);
    if (header.empty() || (le16(header.data() + 6) & kDataDescriptor) == 0)
        return "";
    // The descriptor follows the content: its signature is optional, and its sizes take 8 bytes
    // each when the local header carries a zip64 field.
    const size_t nameLength = le16(header.data() + 26);
    size_t zip64Length = 0;
    const size_t width = zip64Extra(header.data() + kLocalBytes + nameLength,
                                    header.size() - kLocalBytes - nameLength, zip64Length) != nullptr
                             ? 8
                             : 4;
    const uint64_t at = record.localOffset + header.size() + record.compressedSize;
    const std::vector<uint8_t> descriptor = readAt(m_fd, at, 4 + 4 + 2 * width);
    const size_t signature =
        descriptor.size() >= 4 && le32(descriptor.data()) == kDescriptorSignature ? 4 : 0;
    if (descriptor.size() < signature + 4 + 2 * width)
        return "descriptor";
    const uint8_t* fields = descriptor.data() + signature;
    const auto sized = [&](const uint8_t* p) { return width == 8 ? le64(p) : le32(p); };
    if (le32(fields) != record.crc)
        return "checksum";
    if (sized(fields + 4) != record.compressedSize)
        return "compressed size";
    return sized(fields + 4 + width) != record.size ? "size" : "";
}

} // namespace Backend
