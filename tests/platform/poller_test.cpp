// The event loops' poller: readiness by tag, the connect's writable turn, and the wake-up.
#include "platform/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) a = fds[0], b = fds[1];
    }
    ~Pair() {
        ::close(a);
        ::close(b);
    }
};

TEST(Poller, ReportsReadyDescriptorsByTagUntilRemoved) {
    platform::Poller poller;
    ASSERT_TRUE(poller.valid()) << poller.error();
    Pair quiet, talking;
    int quiet_tag = 0, talking_tag = 0;
    poller.add(quiet.a, platform::Poller::INPUT, &quiet_tag);
    poller.add(talking.a, platform::Poller::INPUT, &talking_tag);
    std::array<void*, 4> ready{};
    EXPECT_EQ(poller.wait(ready, 0), 0);
    ASSERT_EQ(::write(talking.b, "x", 1), 1);
    ASSERT_EQ(poller.wait(ready, 1000), 1);
    EXPECT_EQ(ready[0], &talking_tag);

    // Watched for output: a connected socket is writable at once; back to input, it is quiet.
    poller.change(quiet.a, platform::Poller::OUTPUT, &quiet_tag);
    poller.remove(talking.a);
    ASSERT_EQ(poller.wait(ready, 1000), 1);
    EXPECT_EQ(ready[0], &quiet_tag);
    poller.change(quiet.a, platform::Poller::INPUT, &quiet_tag);
    EXPECT_EQ(poller.wait(ready, 0), 0);
}

TEST(Poller, AWakeEndsTheWaitAndIsTakenThere) {
    platform::Poller poller;
    ASSERT_TRUE(poller.valid()) << poller.error();
    std::array<void*, 4> ready{};
    std::thread ringer([&poller] { poller.wake(); });
    EXPECT_EQ(poller.wait(ready, 60'000), 0);   // returns on the wake, long before its limit
    ringer.join();
    EXPECT_EQ(poller.wait(ready, 0), 0);

    // A pause ends on a wake and leaves it, so the wait after it returns at once too.
    poller.wake();
    poller.wait_for_wake(std::chrono::minutes{1});
    EXPECT_EQ(poller.wait(ready, 60'000), 0);
}

}  // namespace
