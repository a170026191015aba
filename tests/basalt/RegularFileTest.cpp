/*
 * Tests RegularFile, which opens a path only when it names a regular file or a link to one, and
 * otherwise reports through reason() and notRegular() what it found there. The helpers build
 * FIFOs, Unix sockets and symbolic links inside a TempDir. endsWithoutBlocking runs each open on a
 * thread of its own, so an open that waits for a FIFO writer fails the test instead of hanging it.
 * Further cases check the flags of the descriptor that is handed out, that ReadWrite creates a
 * missing file and truncates none, and that reopenPath still reaches the checked file after its
 * name is reused.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "RegularFile.h"
#include "TempDir.h"
#include "Waits.h"

namespace fs = std::filesystem;

namespace
{

// Returns the path so that the FIFO exists by the time the case table that names it is built.
std::string makeFifo(const std::string& path)
{
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return path;
}

// Binding is what leaves the socket file on disk. The descriptor is closed at once, but the file
// stays, which is all the case needs. The copy keeps the last byte of sun_path zero.
std::string makeSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    close(fd);
    return path;
}

// The target need not exist, which lets a dangling link and a link to itself (the loop case) be
// made.
std::string makeLink(const std::string& target, const std::string& path)
{
    fs::create_symlink(target, path);
    return path;
}

// Runs the work on a thread of its own and waits for it; a work that blocks in the open of a FIFO
// is released by a writer, so that the test ends and reports it.
bool endsWithoutBlocking(const std::function<void()>& work, const std::string& fifo)
{
    // std::launch::async forces a real thread, so a blocking open cannot stall the caller.
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(scaled(std::chrono::seconds(10))) == std::future_status::ready)
        return true;
    // On Linux, opening a FIFO read-write does not block and counts as a writer, which releases an
    // open stuck waiting. The work must then finish before the writer is closed.
    const int writer = open(fifo.c_str(), O_RDWR);
    done.wait();
    close(writer);
    return false;
}

} // namespace

TEST(RegularFileTest, OnlyARegularFileOrALinkToOneIsOpened)
{
    TempDir dir("regular");
    std::ofstream(dir / "file") << "abc";
    struct Case
    {
        const char* name;
        std::string path;
        std::string kind; // what notRegular says, "" for a regular file
        bool opened;
        std::string reason;
    };
    // Each helper runs while the table is built, so every file exists before the first check. A
    // missing path gives an empty kind but the ENOENT text as its reason.
    const Case cases[] = {
        {"a regular file", dir / "file", "", true, ""},
        {"a link to a regular file", makeLink(dir / "file", dir / "to-file"), "", true, ""},
        {"a FIFO", makeFifo(dir / "fifo"), "a FIFO", false, "a FIFO"},
        {"a link to a FIFO", makeLink(dir / "fifo", dir / "to-fifo"), "a link to a FIFO", false,
         "a link to a FIFO"},
        {"a device", "/dev/null", "a character device", false, "a character device"},
        {"a link to /dev/zero", makeLink("/dev/zero", dir / "to-zero"), "a link to a character device", false,
         "a link to a character device"},
        {"a socket", makeSocket(dir / "socket"), "a socket", false, "a socket"},
        {"a folder", dir.path, "a folder", false, "a folder"},
        {"nothing", dir / "missing", "", false, std::strerror(ENOENT)},
        {"a dangling link", makeLink(dir / "missing", dir / "dangling"), "a dangling link", false,
         "a dangling link"},
        {"a link loop", makeLink(dir / "loop", dir / "loop"), "a link loop", false, "a link loop"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RegularFile::notRegular(c.path), c.kind);
        const RegularFile file(c.path);
        EXPECT_EQ(file.isOpen(), c.opened);
        EXPECT_EQ(file.reason(), c.reason);
        // "abc" gives a size of 3; a path that was not opened reports -1.
        EXPECT_EQ(file.size(), c.opened ? 3 : -1);
        EXPECT_EQ(file.descriptor() >= 0, c.opened);
        if (c.opened)
        {
            // The descriptor must be blocking and close-on-exec when it is handed out.
            EXPECT_EQ(fcntl(file.descriptor(), F_GETFL) & O_NONBLOCK, 0) << "blocking again";
            EXPECT_EQ(fcntl(file.descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        }
    }
}

TEST(RegularFileTest, AFifoIsRefusedWithoutWaitingForAWriter)
{
    TempDir dir("regular");
    const std::string fifo = makeFifo(dir / "fifo");
    // Both modes are tried. A plain read open of a FIFO would wait for a writer.
    for (const auto access : {RegularFile::Read, RegularFile::ReadWrite})
    {
        SCOPED_TRACE(access == RegularFile::Read ? "read" : "read and write");
        std::string reason;
        EXPECT_TRUE(endsWithoutBlocking([&] { reason = RegularFile(fifo, access).reason(); }, fifo));
        EXPECT_EQ(reason, "a FIFO");
        // The refused FIFO is left in place, not removed or replaced.
        struct stat info;
        ASSERT_EQ(stat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "left in place";
    }
}

TEST(RegularFileTest, ReadWriteCreatesAMissingFileAndTruncatesNone)
{
    TempDir dir("regular");
    std::ofstream(dir / "file") << "abc";
    const RegularFile existing(dir / "file", RegularFile::ReadWrite);
    EXPECT_TRUE(existing.isOpen());
    EXPECT_EQ(existing.size(), 3);
    // A missing file is created empty, while an existing one keeps its 3 bytes.
    const RegularFile created(dir / "new", RegularFile::ReadWrite);
    EXPECT_TRUE(created.isOpen());
    EXPECT_EQ(created.size(), 0);
    EXPECT_TRUE(fs::is_regular_file(dir / "new"));
    const RegularFile folder(dir.path, RegularFile::ReadWrite);
    EXPECT_FALSE(folder.isOpen());
    EXPECT_EQ(folder.reason(), "a folder");
}

// What is opened again through the descriptor is the file that was checked, even once another
// file has taken its name.
TEST(RegularFileTest, TheReopenPathIsTheCheckedFileWhateverItsNameBecomes)
{
    TempDir dir("regular");
    std::ofstream(dir / "file") << "checked";
    const RegularFile file(dir / "file");
    ASSERT_TRUE(file.isOpen());
    // The name now belongs to a FIFO, yet reading through reopenPath still gives "checked", so the
    // reopen goes through the open descriptor and not through the name.
    fs::remove(dir / "file");
    makeFifo(dir / "file");
    std::string content;
    std::ifstream(file.reopenPath()) >> content;
    EXPECT_EQ(content, "checked");
}
