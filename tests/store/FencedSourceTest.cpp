#include "FencedSource.h"

#include "CentralDirectory.h"
#include "StoreFixture.h"
#include "ZipArchive.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

using namespace storetest;

namespace
{

using Span = Backend::FencedSource::Span;

// The archive's file, open for reading while the test lives.
class ArchiveFile
{
public:
    ArchiveFile(const std::string& path, const Bytes& content)
    {
        writeFile(path, content);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~ArchiveFile() { ::close(fd); }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    int fd = -1;
};

// What libzip gets for a read of that many bytes at the offset through a fenced source.
struct Read
{
    zip_int64_t got = 0;
    Bytes bytes;
};

Read readThrough(Backend::FencedSource& fence, uint64_t offset, uint64_t length)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = fence.source(&error);
    zip_error_fini(&error);
    Read read;
    read.bytes.resize(length);
    if (source == nullptr || zip_source_open(source) != 0)
        return {-2, {}};
    read.got = zip_source_seek(source, static_cast<zip_int64_t>(offset), SEEK_SET) == 0
                   ? zip_source_read(source, read.bytes.data(), length)
                   : -3;
    read.bytes.resize(read.got > 0 ? static_cast<size_t>(read.got) : 0);
    zip_source_close(source);
    zip_source_free(source);
    return read;
}

// The local header of one empty entry "a", that many central directory records of it (47 bytes
// each), and an end record that gives a directory of that size at the first record.
Bytes recordsBehindASmallDirectory(uint32_t records, uint32_t directorySize)
{
    Bytes entry = ZipWriter::build({{"a", {}}});
    const size_t local = 31, record = 47;
    Bytes out(entry.begin(), entry.begin() + local);
    for (uint32_t i = 0; i < records; ++i)
        out.insert(out.end(), entry.begin() + local, entry.begin() + local + record);
    const Bytes end = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0};
    out.insert(out.end(), end.begin(), end.end());
    for (uint32_t value : {directorySize, static_cast<uint32_t>(local)})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    out.insert(out.end(), {0, 0});
    return out;
}

TEST(FencedSourceTest, ReadsAreServedOnlyWithinOneSpan)
{
    TempDir dir("veltamc-fence");
    Bytes content(100);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i);
    const ArchiveFile file(Utils::combinePath(dir.path, "bytes"), content);
    const std::vector<Span> spans = {{50, 100}, {0, 10}, {10, 20}, {30, 30}};
    const struct
    {
        const char* name;
        uint64_t offset;
        uint64_t length;
        // The bytes served, or -1 for a refusal.
        zip_int64_t served;
    } cases[] = {
        {"within a span", 2, 5, 5},
        {"two spans that touch are one", 5, 15, 15},
        {"up to the end of the file", 60, 40, 40},
        {"asking beyond the end of the file", 95, 10, 5},
        {"at the end of the file", 100, 10, 0},
        {"ending past a span", 15, 10, -1},
        {"beginning before a span", 45, 10, -1},
        {"across the gap between two spans", 15, 40, -1},
        {"within the gap", 25, 5, -1},
        {"an empty span serves nothing", 30, 1, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Backend::FencedSource fence(file.fd, spans);

        const Read read = readThrough(fence, c.offset, c.length);

        EXPECT_EQ(read.got, c.served);
        EXPECT_EQ(fence.breached(), c.served < 0);
        if (c.served > 0)
        {
            EXPECT_EQ(read.bytes, Bytes(content.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                        content.begin() + static_cast<std::ptrdiff_t>(c.offset) + c.served));
        }
        if (c.served < 0)
        {
            EXPECT_EQ(fence.breach().begin, c.offset);
            EXPECT_EQ(fence.breach().end, c.offset + c.length);
        }
    }
}

TEST(FencedSourceTest, AfterARefusalNothingMoreIsServed)
{
    TempDir dir("veltamc-fence");
    const ArchiveFile file(Utils::combinePath(dir.path, "bytes"), Bytes(100, 'x'));
    Backend::FencedSource fence(file.fd, {{0, 50}});

    EXPECT_EQ(readThrough(fence, 40, 20).got, -1);
    EXPECT_EQ(readThrough(fence, 0, 10).got, -1);
    EXPECT_EQ(fence.breach().begin, 40u);
    EXPECT_EQ(fence.breach().end, 60u);
}

// A central directory of 3 bytes in front of 100,000 records, read by libzip with no check before
// it: the bytes measured end with the directory's third, and libzip's read of the first record is
// refused there.
TEST(FencedSourceTest, WhatTheChecksMissedLibzipStillReadsOnlyAsMeasured)
{
    TempDir dir("veltamc-fence");
    const ArchiveFile file(Utils::combinePath(dir.path, "a.zip"), recordsBehindASmallDirectory(100000, 3));
    const std::vector<Backend::CentralDirectory::Place> places = Backend::CentralDirectory::locate(file.fd);
    ASSERT_EQ(places.size(), 1u);
    ASSERT_EQ(places.front().offset, 31u);

    Backend::ZipArchive zip;
    const std::string reason = zip.open(file.fd, Backend::CentralDirectory::measured(file.fd, places));

    EXPECT_EQ(reason, "libzip read bytes 31 to 76, outside what was measured");
    Span read;
    ASSERT_TRUE(zip.breached(read));
    EXPECT_EQ(read.begin, 31u);
}

TEST(FencedSourceTest, AnEntryOutsideTheSpansIsNotRead)
{
    TempDir dir("veltamc-fence");
    // Stored, so that the entry lies wholly in front of the 64 KiB that libzip searches for
    // its end records.
    Bytes content(200000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 7919 >> 3);
    const Bytes zip = ZipWriter::build({{"FA605.a", content}});
    const ArchiveFile file(Utils::combinePath(dir.path, "a.zip"), zip);
    const auto places = Backend::CentralDirectory::locate(file.fd);
    ASSERT_EQ(places.size(), 1u);
    const std::vector<Span> all = Backend::CentralDirectory::measured(file.fd, places);
    // The end of the file that libzip searches, which holds the directory, without the entry.
    const std::vector<Span> endAlone = {all.front()};
    const std::string copy = Utils::combinePath(dir.path, "copy");

    for (const auto& spans : {all, endAlone})
    {
        SCOPED_TRACE(spans.size());
        Backend::ZipArchive archive;
        ASSERT_EQ(archive.open(file.fd, spans), "");
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> buffer(1 << 16);

        const Backend::ZipArchive::Copy copied = archive.copy(0, content.size(), out, buffer);
        ::close(out);

        Span read;
        if (spans.size() > 1)
        {
            EXPECT_EQ(copied.outcome, Backend::ZipArchive::Outcome::Whole);
            EXPECT_EQ(Utils::readFile(copy), content);
            EXPECT_FALSE(archive.breached(read));
        }
        else
        {
            EXPECT_EQ(copied.outcome, Backend::ZipArchive::Outcome::Unreadable);
            ASSERT_TRUE(archive.breached(read));
            EXPECT_EQ(copied.error,
                      String::format("libzip read bytes %llu to %llu, outside what was measured",
                                     static_cast<unsigned long long>(read.begin),
                                     static_cast<unsigned long long>(read.end - 1)));
            // Of the local header, in front of the end of the file.
            EXPECT_LE(read.end, all.front().begin);
        }
    }
}

} // namespace
