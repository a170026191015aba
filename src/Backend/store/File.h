#pragma once

#include "Buffer.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

class RegularFile;

// A file on disk: its path as given and one binary stream over it. Only a regular file (or a link
// to one) is opened, and never in a way that can block.
//
// The back office names operating files with dot-separated fields
// (fileId.versionId.adoptionDate.createDate.CRC[.dat]); the field readers
// take them from the last component of the path, and crcValid() checks the
// whole content against the CRC-16 carried in field 4.
//
// A file opened for reading learns its length once per open, so record
// readers can ask size() and remaining() as often as they like. No operation
// throws; a failed open leaves isOpen() false. One thread uses the stream at a
// time; the const name readers touch only the stored path.
class File
{
public:
    // Any mode with bit 2 set opens for reading and writing, creating or
    // truncating the file; any other mode opens an existing file for reading. Either fails on
    // what is not a regular file.
    enum Mode
    {
        Read = 1,
        Write = 2
    };

    File();
    File(const std::string& path, Mode mode);
    // Keeps the path and opens nothing: for the name readers, or an object that stands for a
    // part of another file.
    explicit File(const std::string& path);
    virtual ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    virtual std::string fileId() const;
    virtual std::string createDate() const;
    virtual std::string adoptionDate() const;
    virtual std::string versionId() const;

    // Replaces the path, closes an open stream and opens the new path.
    bool open(const std::string& path, Mode mode);
    bool isOpen() const;
    // Why the last open failed: what the path is instead of a regular file, or the system's
    // reason ("Too many open files"); "" once a file is open.
    const std::string& openFailure() const { return m_openFailure; }
    void close();

    // Length in bytes; -1 when nothing is open or the stream has failed.
    int64_t size() const;
    // The read position; size() when the position is unknown.
    int64_t consumed() const;
    // size() - consumed(); 0 at the end and after a read ran past it.
    int64_t remaining() const;

    const std::string& filepath() const { return m_path; }
    std::string filename() const;
    std::string path() const;

    // Field n of the file name split at '.', empty pieces dropped; "" when absent.
    std::string extractFromFilename(int n) const;
    // Field 4 of the file name read as hexadecimal; 0 when absent.
    int64_t extractCRC() const;
    // Whether the CRC-16/IBM-3740 of the content on disk equals field 4.
    bool crcValid() const;
    // The CRC-16/IBM-3740 of the file at the path, read in chunks; a file that cannot be opened
    // or read, or is not a regular file, counts as having no bytes (0xFFFF).
    static uint16_t contentCrc(const std::string& path);
    // The same of a file already open, read from its position.
    static uint16_t contentCrc(const RegularFile& file);
    // Unpacks the archive into the directory ("tar" for .gz, "unzip" otherwise).
    bool extractTo(const std::string& directory) const;

    // What the kernel keeps for a file and no writer can set back: a write, a truncation or a
    // new file under the name changes it, and so does setting the modification time back, which
    // moves the change time on.
    struct Stamp
    {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = -1;
        int64_t modifiedNs = 0;
        int64_t changedNs = 0;
        // A file opened for reading had a writer as the stamp was taken. A write moves the times
        // on as it begins, so one still under way when the stamp is taken moves them no more,
        // however many bytes it has left to write: such a stamp equals no stamp.
        bool writerOpen = false;

        bool operator==(const Stamp& other) const;
        bool operator!=(const Stamp& other) const { return !(*this == other); }
    };
    // The stamp of the open file, taken from its descriptor, whatever its name now leads to; false
    // when nothing is open.
    bool stamp(Stamp& stamp) const;
    // The stamp taken as the file was opened: a reader compares it with the stamp once it has read,
    // so that what changed the file in between shows, whatever else took note of the change.
    const Stamp& openedStamp() const { return m_openedStamp; }

    // The next n bytes, always a Buffer of exactly n bytes (zeros past the end).
    Buffer read(int n);
    // The CRC-32 of the bytes that read(n) took from the file since it was opened, in their order,
    // and how many they were: what a copy is compared with its archive's listing by.
    uint32_t digest() const { return m_digest; }
    uint64_t digestedBytes() const { return m_digested; }
    // errno of the first read that the system refused since the file was opened; 0 when none did.
    int readError() const { return m_readError; }
    // n bytes at the offset; empty when they pass the end. The position is kept.
    Buffer read(int offset, int n);
    uint64_t readInt(int n);
    std::string readStr(int n);
    std::string readLine();

    void write(const Buffer& buffer);
    void write(const std::vector<uint8_t>& bytes);
    // The low width bytes (1 to 4) of the value, most significant first;
    // width 0 writes nothing, any other width all 4 bytes.
    void writeInt(uint32_t value, int width);
    // Padded with blanks or cut to width bytes; width <= 0 writes the text as is.
    void writeStr(const std::string& text, int width);
    void writeLine(const std::string& text);
    // Writes out what the stream still buffers; false when a write failed, now or before.
    bool flush();
    // errno of the first write that failed since the file was opened; 0 when none did.
    int writeError() const { return m_writeError; }

private:
    void noteWriteError();

    // Reads up to n bytes at the position into n zero bytes.
    std::vector<uint8_t> take(int n);
    void put(const char* bytes, size_t count);

    std::string m_path;
    // Only while a file is open: an object that is never opened (a section record) keeps no
    // stream. The checked descriptor stays open beside the stream, which reads the same file
    // through it, so the file's stamp is that of what the stream reads.
    std::unique_ptr<RegularFile> m_checked;
    std::unique_ptr<std::fstream> m_stream;
    // Length of the open file, measured at open and grown by writes, and the
    // one read/write position of the stream, so size() never seeks.
    int64_t m_size = -1;
    int64_t m_position = 0;
    int m_writeError = 0;
    std::string m_openFailure;
    Stamp m_openedStamp;
    int m_readError = 0;
    uint32_t m_digest = 0;
    uint64_t m_digested = 0;
};
