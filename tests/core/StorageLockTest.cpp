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
