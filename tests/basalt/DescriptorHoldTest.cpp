#include "DescriptorHold.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace
{
bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int lowestFree()
{
    const int fd = openNull();
    ::close(fd);
    return fd;
}
} // namespace

// Every free number of the range is held, one in use is left to its owner, and letting go frees
// the held ones again; the next descriptor opened meanwhile gets a number past them.
TEST(DescriptorHoldTest, HoldsTheFreeNumbersOfItsRangeUntilLetGo)
{
    // Three numbers in a row, the middle one in use.
    const int first = lowestFree();
    std::vector<int> opened;
    for (int i = 0; i < 3; ++i)
        opened.push_back(openNull());
    ASSERT_EQ(opened, (std::vector<int>{first, first + 1, first + 2}));
    ::close(first);
    ::close(first + 2);

    DescriptorHold hold;
    hold.hold(first, 3);
    EXPECT_EQ(hold.held(), (std::vector<int>{first, first + 2}));
    const int next = openNull();
    EXPECT_GT(next, first + 2);
    ::close(next);

    const struct
    {
        const char* name;
        int first;
        int count;
        std::vector<int> held;
    } cases[] = {
        {"the range again: the last hold is let go first", first, 3, {first, first + 2}},
        {"a range of one", first + 2, 1, {first + 2}},
        {"a range wholly in use", first + 1, 1, {}},
        {"no number", -1, 8, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        hold.hold(c.first, c.count);
        EXPECT_EQ(hold.held(), c.held);
        for (int fd : {first, first + 2})
            EXPECT_EQ(isOpen(fd), std::find(c.held.begin(), c.held.end(), fd) != c.held.end()) << fd;
    }
    hold.hold(first, 3);
    hold.release();
    EXPECT_TRUE(hold.held().empty());
    EXPECT_EQ(lowestFree(), first);
    EXPECT_TRUE(isOpen(first + 1)) << "the number in use stays its owner's";
    ::close(first + 1);
}

// The highest number open is read from the process's table: it follows a descriptor placed far up
// and its close.
TEST(DescriptorHoldTest, TellsTheHighestNumberOpen)
{
    const int before = DescriptorHold::highestOpen();
    ASSERT_GE(before, 2);
    const int null = openNull();
    const int far = ::fcntl(null, F_DUPFD_CLOEXEC, before + 100);
    ::close(null);
    ASSERT_EQ(far, before + 100);
    EXPECT_EQ(DescriptorHold::highestOpen(), far);
    ::close(far);
    EXPECT_EQ(DescriptorHold::highestOpen(), before);
}
