#include "server/ui_events.h"

#include "common/json.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace server;
using namespace std::chrono_literals;

namespace {

// One page on the far end of a socket pair: its stream runs on a thread of its own.
struct Page {
    int fds[2] = {-1, -1};
    std::thread stream;
    explicit Page(UiEvents& ui) {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        stream = std::thread([this, &ui] {
            RawConnection conn(fds[0]);
            ui.serve_stream(conn, 50ms);   // pings notice a page gone soon
        });
    }
    ~Page() {
        ::shutdown(fds[1], SHUT_RDWR);
        if (stream.joinable()) stream.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Reads until text has arrived (or the stream went quiet for 3 s).
    std::string read_until(std::string_view text) {
        std::string got;
        pollfd p{fds[1], POLLIN, 0};
        while (got.find(text) == std::string::npos && ::poll(&p, 1, 3000) > 0) {
            char buf[65536];
            ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

// Waits until a broadcast reaches n pages (a page subscribes on its own thread).
bool reaches(UiEvents& ui, int n) {
    for (int i = 0; i < 300; ++i) {
        if (ui.broadcast(Json{{"action", "hello"}}) == n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(UiEventQueues, AStalledPageIsDroppedAndToldWhileOthersKeepReceiving) {
    UiEvents ui(4);
    Page stalled(ui);   // never reads until the end
    Page live(ui);
    std::atomic<bool> reading{true};
    std::atomic<size_t> live_bytes{0};
    std::thread reader([&] {
        char buf[65536];
        pollfd p{live.fds[1], POLLIN, 0};
        while (reading)
            if (::poll(&p, 1, 50) > 0) {
                ssize_t n = ::recv(live.fds[1], buf, sizeof buf, 0);
                if (n <= 0) break;
                live_bytes += static_cast<size_t>(n);
            }
    });
    ASSERT_TRUE(reaches(ui, 2));
    // Large commands fill the stalled page's socket, then its queue: the next one drops it.
    // Each waits until the live page has it, so only the stalled one falls behind.
    const Json big{{"action", "focus"}, {"card", std::string(64 * 1024, 'x')}};
    const size_t one = common::dump_json(big).size();
    auto live_has = [&](size_t bytes) {
        for (int i = 0; i < 300 && live_bytes < bytes; ++i) std::this_thread::sleep_for(1ms);
        return live_bytes >= bytes;
    };
    int sent = 0;
    int delivered = 2;
    for (; sent < 1000 && delivered == 2; ++sent) {
        size_t before = live_bytes;
        delivered = ui.broadcast(big);
        ASSERT_TRUE(live_has(before + one)) << sent;
    }
    EXPECT_EQ(delivered, 1) << "after " << sent << " commands";
    // Never before its queue of 4 is full; how much its socket took first is the machine's.
    EXPECT_GE(sent, 4);
    EXPECT_EQ(ui.broadcast(big), 1);   // the live page still receives

    std::string got = stalled.read_until(UI_DROPPED_EVENT);
    EXPECT_TRUE(got.ends_with(UI_DROPPED_EVENT)) << got.size() << " bytes, ending " << got.substr(got.size() - std::min<size_t>(got.size(), 80));
    EXPECT_LT(got.size(), size_t(sent) * 64 * 1024) << "the dropped queue's messages are not sent";
    stalled.stream.join();   // its stream ended
    reading = false;
    reader.join();
}
