#include "File.h"

#include "CRC16.h"
#include "RegularFile.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace
{

std::ios::openmode openMode(File::Mode mode)
{
    if (mode & File::Write)
        return std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary;
    return std::ios::in | std::ios::binary;
}

// Whether a descriptor of any process has the file of this read-only descriptor open for
// writing: the kernel then refuses a read lease. A lease given is let go at once; should a writer
// open the file meanwhile, the signal that tells of it is one the process ignores, not SIGIO,
// which would end it. Where no lease can be had (a file of another owner, a file system without
// leases) nothing is known, and no writer is reported.
bool openForWriting(int fd)
{
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY || ::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// The field with the CRC-16 of the content in a back-office file name.
constexpr int kCrcField = 4;
// The CRC-16 of no bytes at all: its initial value.
constexpr uint16_t kNoBytesCrc = 0xFFFF;

// Whether "unzip" reads the archive path as it stands. It takes an archive path as a wildcard
// pattern and prefers a file that the pattern matches to the file of that name, so a path
// holding a wildcard character may open another archive than the one meant.
bool literalPath(const std::string& archive)
{
    return archive.find_first_of("*?[\\") == std::string::npos;
}

// The archive path as "unzip" is to be given it: a relative path that begins with '-' would be
// read as options, so it is given as "./<path>".
std::string pathArgument(const std::string& archive)
{
    return archive.empty() || archive[0] != '-' ? archive : "./" + archive;
}

} // namespace

File::File() = default;

File::File(const std::string& path, Mode mode)
{
    open(path, mode);
}

File::File(const std::string& path) : m_path(path) {}

File::~File()
{
    close();
}

std::string File::fileId() const
{
    return extractFromFilename(0);
}

std::string File::createDate() const
{
    return extractFromFilename(3);
}

std::string File::adoptionDate() const
{
    return extractFromFilename(2);
}

std::string File::versionId() const
{
    return extractFromFilename(1);
}

bool File::open(const std::string& path, Mode mode)
{
    m_path = path;
    close();
    m_writeError = 0;
    // Only a regular file, and never in a way that can block; the stream is opened through the
    // checked descriptor, so it is on the very file that was checked.
    auto checked =
        std::make_unique<RegularFile>(path, (mode & Write) ? RegularFile::ReadWrite : RegularFile::Read);
    if (!checked->isOpen())
    {
        m_openFailure = checked->reason();
        return false;
    }
    errno = 0;
    auto stream = std::make_unique<std::fstream>(checked->reopenPath(), openMode(mode));
    if (!stream->is_open())
    {
        m_openFailure = errno != 0 ? std::strerror(errno) : "its stream could not be opened";
        return false;
    }
    stream->unsetf(std::ios::skipws);
    // Measured once here; reads and writes keep the length and the position up to date without
    // seeking.
    stream->seekg(0, std::ios::end);
    m_size = static_cast<int64_t>(stream->tellg());
    stream->seekg(0, std::ios::beg);
    m_stream = std::move(stream);
    m_checked = std::move(checked);
    m_openFailure.clear();
    stamp(m_openedStamp);
    return m_stream->good();
}

bool File::isOpen() const
{
    return m_stream != nullptr;
}

void File::close()
{
    m_stream.reset();
    m_checked.reset();
    m_size = -1;
    m_position = 0;
    m_openedStamp = Stamp();
    m_readError = 0;
    m_digest = 0;
    m_digested = 0;
}

bool File::Stamp::operator==(const Stamp& other) const
{
    return !writerOpen && !other.writerOpen && device == other.device && inode == other.inode &&
           size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

bool File::stamp(Stamp& stamp) const
{
    struct stat info;
    if (!m_checked || ::fstat(m_checked->descriptor(), &info) != 0)
        return false;
    constexpr int64_t kNsPerSecond = 1000000000;
    stamp.device = static_cast<uint64_t>(info.st_dev);
    stamp.inode = static_cast<uint64_t>(info.st_ino);
    stamp.size = static_cast<int64_t>(info.st_size);
    stamp.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * kNsPerSecond + info.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<int64_t>(info.st_ctim.tv_sec) * kNsPerSecond + info.st_ctim.tv_nsec;
    stamp.writerOpen = openForWriting(m_checked->descriptor());
    return true;
}

int64_t File::size() const
{
    if (!m_stream || m_stream->fail())
        return -1;
    return m_size;
}

int64_t File::consumed() const
{
    if (size() < 0)
        return size();
    return m_position;
}

int64_t File::remaining() const
{
    if (size() < 0)
        return 0;
    return std::max<int64_t>(0, size() - consumed());
}

std::string File::filename() const
{
    return Utils::getFilenameFromFilepath(m_path);
}

std::string File::path() const
{
    return Utils::getPathFromFilepath(m_path);
}

std::string File::extractFromFilename(int n) const
{
    const std::vector<std::string> fields = String::tokenizeV(filename(), ".");
    if (n < 0 || static_cast<size_t>(n) >= fields.size())
        return "";
    return fields[n];
}

int64_t File::extractCRC() const
{
    const std::string field = extractFromFilename(kCrcField);
    return field.empty() ? 0 : String::toInteger(field, 16);
}

bool File::crcValid() const
{
    return static_cast<uint16_t>(extractCRC() & 0xFFFF) == contentCrc(m_path);
}

uint16_t File::contentCrc(const std::string& path)
{
    return contentCrc(RegularFile(path));
}

uint16_t File::contentCrc(const RegularFile& file)
{
    constexpr size_t kChunkBytes = 1 << 20;
    uint16_t crc = kNoBytesCrc;
    std::vector<unsigned char> chunk(kChunkBytes);
    for (ssize_t count = 1; file.isOpen() && count != 0;)
    {
        count = ::read(file.descriptor(), chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR)
            continue;
        // A file that cannot be read counts as having no bytes.
        if (count < 0)
            return kNoBytesCrc;
        chunk.resize(static_cast<size_t>(count));
        crc = CRC16::xmodem(crc, chunk);
        chunk.resize(kChunkBytes);
    }
    return crc;
}

bool File::extractTo(const std::string& directory) const
{
    std::vector<std::string> command;
    if (Utils::getFileExtension(m_path) == ".gz")
        command = {"tar", "-xzf", m_path, "-C", directory};
    else if (literalPath(m_path))
        command = {"unzip", "-o", "-d", directory, pathArgument(m_path)};
    else
        return false;
    int status = -1;
    Utils::execute(command, status);
    return status == 0;
}

std::vector<uint8_t> File::take(int n)
{
    std::vector<uint8_t> bytes(n > 0 ? static_cast<size_t>(n) : 0);
    if (bytes.empty() || !m_stream)
        return bytes;
    errno = 0;
    m_stream->read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto count = static_cast<size_t>(m_stream->gcount());
    // A read that stopped short of the length measured at open: the system refused it.
    if (count < bytes.size() && m_position + static_cast<int64_t>(count) < m_size && errno != 0 &&
        m_readError == 0)
        m_readError = errno;
    m_position += static_cast<int64_t>(count);
    m_digest = static_cast<uint32_t>(crc32_z(m_digest, bytes.data(), count));
    m_digested += count;
    return bytes;
}

Buffer File::read(int n)
{
    return Buffer(take(n));
}

Buffer File::read(int offset, int n)
{
    if (offset < 0 || n < 0 || static_cast<int64_t>(offset) + n > size())
        return Buffer();
    const int64_t position = m_position;
    const uint32_t digest = m_digest;
    const uint64_t digested = m_digested;
    m_stream->seekg(offset, std::ios::beg);
    m_position = offset;
    Buffer block(take(n));
    m_stream->seekg(position, std::ios::beg);
    m_position = position;
    m_digest = digest;
    m_digested = digested;
    return block;
}

uint64_t File::readInt(int n)
{
    return static_cast<uint64_t>(read(n).readInt(0, n, false));
}

std::string File::readStr(int n)
{
    return read(n).readStr(0, n, "");
}

std::string File::readLine()
{
    std::string line;
    if (!m_stream)
        return line;
    std::getline(*m_stream, line);
    // getline leaves gcount alone; the line end counts unless the file ended first.
    if (!m_stream->fail())
        m_position += static_cast<int64_t>(line.size()) + (m_stream->eof() ? 0 : 1);
    return line;
}

void File::write(const Buffer& buffer)
{
    write(buffer.data());
}

void File::write(const std::vector<uint8_t>& bytes)
{
    put(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void File::writeInt(uint32_t value, int width)
{
    if (width == 0)
        return;
    if (width < 0 || width > 4)
        width = 4;
    Buffer field;
    field.pushInt(static_cast<long>(value), width);
    write(field);
}

void File::writeStr(const std::string& text, int width)
{
    Buffer field;
    field.pushStr(text, width);
    write(field);
}

void File::writeLine(const std::string& text)
{
    put(text.data(), text.size());
    put("\n", 1);
    if (m_stream)
        m_stream->flush();
}

void File::put(const char* bytes, size_t count)
{
    if (count == 0 || !m_stream)
        return;
    errno = 0;
    m_stream->write(bytes, static_cast<std::streamsize>(count));
    if (!m_stream->good())
    {
        noteWriteError();
        return;
    }
    m_position += static_cast<int64_t>(count);
    m_size = std::max(m_size, m_position);
}

bool File::flush()
{
    if (!m_stream)
        return m_writeError == 0;
    errno = 0;
    if (!m_stream->flush())
        noteWriteError();
    return m_writeError == 0;
}

void File::noteWriteError()
{
    // The stream keeps no reason of its own; the failed system call left it in errno.
    if (m_writeError == 0)
        m_writeError = errno != 0 ? errno : EIO;
}
