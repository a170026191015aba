#include "StorageLock.h"

#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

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
