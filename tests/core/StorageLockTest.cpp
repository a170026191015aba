#include "StorageLock.h"

#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

using norva::StorageLock;

namespace
{

// The text of the refusal of a lock, or "" when it was taken.
std::string refusal(const std::string& storage)
{
    try
    {
        StorageLock lock(storage);
        return "";
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
}

// The whole content of a file, as text.
std::string textOf(const std::string& path)
{
    const std::vector<unsigned char> bytes = Utils::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(StorageLockTest, OneHolderPerStorageUntilItLetsGo)
{
    TempDir temp("storage-lock");
    const std::string storage = temp / "storage";
    auto held = std::make_unique<StorageLock>(storage);
    EXPECT_TRUE(Utils::fileExists(Utils::combinePath(storage, StorageLock::FileName)));
    EXPECT_EQ(refusal(storage), "Storage " + storage + " is in use by process " + std::to_string(getpid()));
    EXPECT_EQ(refusal(temp / "other"), "") << "another storage is free";

    held.reset();
    EXPECT_EQ(refusal(storage), "");
    EXPECT_EQ(refusal(storage), "") << "a lock that was let go leaves nothing behind";
}

TEST(StorageLockTest, AtStartAFolderWithoutALockFileIsUsedAndWhenChosenRefused)
{
    // /proc takes no file, whoever asks.
    EXPECT_NO_THROW(StorageLock("/proc"));
    try
    {
        StorageLock lock("/proc", StorageLock::Refuse);
        ADD_FAILURE() << "no exception";
    }
    catch (const StorageLock::InUse& e)
    {
        ADD_FAILURE() << e.what();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()), "");
    }
}

TEST(StorageLockTest, KnowsItsFolderHoweverThePathIsWritten)
{
    TempDir temp("storage-lock");
    const std::string storage = temp / "storage";
    const StorageLock held(storage);
    EXPECT_TRUE(held.holds(storage));
    EXPECT_TRUE(held.holds(storage + "/."));
    EXPECT_TRUE(held.holds(temp / "storage/../storage/"));
    EXPECT_FALSE(held.holds(temp / "other"));
    Utils::makePath(temp / "other");
    EXPECT_FALSE(held.holds(temp / "other"));
}

// A lock file removed or replaced under a held lock is named by what became of it, and the lock
// is taken again where the name is free or holds a regular file of the folder's own; a link or a
// file with other names is never opened.
TEST(StorageLockTest, ALockFileRemovedOrReplacedIsNamedAndTakenAgainWhereItCan)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string& file, const std::string& other)> change;
        const char* lost;
        // What stands in the lock file's place instead, or "" when the lock is taken again.
        const char* refused;
    };
    const Case cases[] = {
        {"left alone", [](const std::string&, const std::string&) {}, "", ""},
        {"removed", [](const std::string& file, const std::string&) { ::unlink(file.c_str()); }, "removed",
         ""},
        {"replaced by a file of its own",
         [](const std::string& file, const std::string&)
         {
             ::unlink(file.c_str());
             std::ofstream(file) << "x";
         },
         "replaced", ""},
        {"replaced by a link",
         [](const std::string& file, const std::string& other)
         {
             ::unlink(file.c_str());
             EXPECT_EQ(::symlink(other.c_str(), file.c_str()), 0);
         },
         "replaced", "a link, not a regular file"},
        {"replaced by another name of a file",
         [](const std::string& file, const std::string& other)
         {
             ::unlink(file.c_str());
             EXPECT_EQ(::link(other.c_str(), file.c_str()), 0);
         },
         "replaced", "a hard link (2 links), not a file of its own"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir temp("storage-lock");
        const std::string storage = temp / "storage";
        const std::string other = temp / "other";
        std::ofstream(other) << "kept";
        StorageLock held(storage);
        const std::string file = Utils::combinePath(storage, StorageLock::FileName);
        c.change(file, other);

        const StorageLock::Check check = held.check();

        EXPECT_EQ(check.file, file);
        EXPECT_EQ(check.lost, c.lost);
        const bool retaken = *c.lost != '\0' && *c.refused == '\0';
        EXPECT_EQ(check.retaken, retaken);
        EXPECT_EQ(check.failure, *c.refused == '\0' ? "" : std::string("it is ") + c.refused);
        EXPECT_EQ(textOf(other), "kept");
        // Held again, a second holder is refused as in use; where the lock cannot be taken, as at
        // its own start.
        const std::string inUse = "Storage " + storage + " is in use by process " + std::to_string(getpid());
        EXPECT_EQ(refusal(storage), *c.refused == '\0' ? inUse
                                                       : "Storage " + storage + " cannot be locked : " +
                                                             StorageLock::FileName + " is " + c.refused);
        if (*c.refused == '\0')
        {
            EXPECT_EQ(textOf(file), std::to_string(getpid()) + "\n");
        }
        const StorageLock::Check again = held.check();
        EXPECT_EQ(again.lost, "");
        EXPECT_EQ(again.failure, check.failure) << "said at every look while it cannot be taken";
    }
}

// Where another holder took the name's place, every look names its process until it lets go;
// the lock is then taken again.
TEST(StorageLockTest, ALockFileThatAnotherHoldsIsNamedAtEveryLookUntilItIsFree)
{
    TempDir temp("storage-lock");
    const std::string storage = temp / "storage";
    StorageLock held(storage);
    ::unlink(Utils::combinePath(storage, StorageLock::FileName).c_str());
    auto other = std::make_unique<StorageLock>(storage);

    const std::string holds = "process " + std::to_string(getpid()) + " holds it";
    const StorageLock::Check first = held.check();
    EXPECT_EQ(first.lost, "replaced");
    EXPECT_EQ(first.failure, holds);
    EXPECT_FALSE(first.retaken);
    const StorageLock::Check second = held.check();
    EXPECT_EQ(second.lost, "");
    EXPECT_EQ(second.failure, holds);

    other.reset();
    const StorageLock::Check freed = held.check();
    EXPECT_TRUE(freed.retaken);
    EXPECT_EQ(freed.failure, "");
    EXPECT_NE(refusal(storage), "");
}

TEST(StorageLockTest, ALockNeverTakenIsNotLookedAfter)
{
    StorageLock unheld("/proc");
    const StorageLock::Check check = unheld.check();
    EXPECT_EQ(check.lost, "");
    EXPECT_EQ(check.failure, "");
    EXPECT_FALSE(check.retaken);
}
