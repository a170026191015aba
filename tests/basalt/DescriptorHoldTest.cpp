#include "DescriptorHold.h"

#include "Waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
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

bool holds(const DescriptorHold& hold, int fd)
{
    const std::vector<int> held = hold.held();
    return std::find(held.begin(), held.end(), fd) != held.end();
}

// Lowers the process's limit of open descriptors for the life of the object.
class Limit
{
public:
    explicit Limit(rlim_t most)
    {
        ::getrlimit(RLIMIT_NOFILE, &before);
        rlimit lowered = before;
        lowered.rlim_cur = most;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~Limit() { ::setrlimit(RLIMIT_NOFILE, &before); }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

private:
    rlimit before{};
};
} // namespace

// A socket is given the lowest free number, which the copies that the last hold keeps push up. A
// thousand times over, as sockets fail and their numbers are held, the closed socket's number is
// among those held, a number held while it was made never is, and the hold never keeps more than
// its fixed count: the process's descriptors stay within what it had before and that count.
TEST(DescriptorHoldTest, HoldsTheClosedSocketsNumberAThousandTimesWithinItsCount)
{
    constexpr int kSockets = 1000;
    DescriptorHold hold;
    const size_t before = DescriptorHold::openNumbers().size();
    const int highestBefore = DescriptorHold::highestOpen();
    size_t most = 0;
    for (int socket = 1; socket <= kSockets; ++socket)
    {
        SCOPED_TRACE("socket " + std::to_string(socket));
        const std::vector<int> heldWhileMade = hold.held();
        // A descriptor opened beside the socket, and closed with it, as a waker's may be.
        const int beside = openNull();
        const int fd = openNull();
        ASSERT_FALSE(holds(hold, fd));
        most = std::max(most, DescriptorHold::openNumbers().size());
        ::close(beside);
        ::close(fd);
        hold.holdClosedSocket(8);
        const std::vector<int> held = hold.held();
        ASSERT_TRUE(holds(hold, fd)) << "the closed socket's number " << fd << " is held";
        ASSERT_LE(held.size(), static_cast<size_t>(DescriptorHold::MostHeld));
        for (int old : heldWhileMade)
            ASSERT_FALSE(holds(hold, old)) << old << " was held as the socket was made";
        ASSERT_LE(held.back(), highestBefore + 2 + 2 * DescriptorHold::MostHeld);
    }
    std::cout << "[ figures  ] " << kSockets << " sockets: at most " << most << " descriptors open, "
              << before << " before" << std::endl;
    EXPECT_LE(most, before + DescriptorHold::MostHeld + 2);
    hold.release();
    EXPECT_TRUE(hold.held().empty());
    EXPECT_EQ(DescriptorHold::openNumbers().size(), before);
}

// With the process near its limit of open descriptors, the hold keeps MostHeld numbers free for
// others: it holds only what leaves them, none once fewer are left, and lets go at its next look
// of what it held when the process has come that near since.
TEST(DescriptorHoldTest, LeavesItsCountOfNumbersFreeBelowTheProcesssLimit)
{
    DescriptorHold hold;
    const rlim_t open = DescriptorHold::openNumbers().size();
    const struct
    {
        const char* name;
        rlim_t limit;
        size_t most;
    } cases[] = {
        {"room for three more", open + DescriptorHold::MostHeld + 3, 3},
        {"room for its count only", open + DescriptorHold::MostHeld, 0},
        {"no room", open, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            Limit limit(c.limit);
            const int fd = openNull();
            ::close(fd);
            hold.holdClosedSocket(8);
            EXPECT_LE(hold.held().size(), c.most);
            EXPECT_TRUE(c.most == 0 || holds(hold, fd));
        }
        hold.release();
    }
    const int fd = openNull();
    ::close(fd);
    hold.holdClosedSocket(8);
    ASSERT_TRUE(holds(hold, fd));
    const std::vector<int> held = hold.held();
    {
        Limit limit(DescriptorHold::openNumbers().size() + DescriptorHold::MostHeld - 1);
        hold.letGoIfShort();
        EXPECT_TRUE(hold.held().empty());
        for (int number : held)
            EXPECT_FALSE(isOpen(number)) << number;
    }
    hold.holdClosedSocket(8);
    hold.letGoIfShort();
    EXPECT_FALSE(hold.held().empty()) << "with room enough, the next look keeps what is held";
}

// Nothing else lets the numbers go (no next attempt comes): the hold does after its time.
TEST(DescriptorHoldTest, LetsGoOfItsNumbersAfterItsTime)
{
    DescriptorHold hold;
    const int fd = openNull();
    ::close(fd);
    const auto start = std::chrono::steady_clock::now();
    hold.holdClosedSocket(8);
    const std::vector<int> held = hold.held();
    ASSERT_FALSE(held.empty());
    ASSERT_TRUE(waitUntil([&] { return hold.held().empty(); },
                          DescriptorHold::HoldTime + std::chrono::seconds(5),
                          std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, DescriptorHold::HoldTime);
    for (int number : held)
        EXPECT_FALSE(isOpen(number)) << number;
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
