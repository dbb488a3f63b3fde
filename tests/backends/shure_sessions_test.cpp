// The Shure session loop against units on addresses of lo in the test's private network
// namespace: a unit that stops taking what is written to it holds up neither identify nor
// the other units' sessions, and its own session ends and starts anew.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "backends/record_json.h"
#include "backends/shure_client.h"
#include "common/net.h"
#include "common/settings_file.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace backends {
namespace {

const std::string STALLED = "10.77.71.11", LIVE = "10.77.71.12";

// A unit's port: counts its sessions; a live unit reads and says what it is told, a stalled
// one never reads a byte (its receive buffer as small as the system allows).
class LoopbackUnit {
public:
    LoopbackUnit(const std::string& ip, bool stalled) : stalled_(stalled) {
        listener_ = common::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1, tiny = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (stalled) ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        auto at = common::ipv4_endpoint(ip, SHURE_PORT);
        ok_ = at && ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*at), sizeof *at) == 0 &&
              ::listen(listener_.get(), 8) == 0;
        if (ok_) thread_ = std::jthread([this](std::stop_token stop) { _serve(stop); });
    }
    bool ok() const { return ok_; }
    int sessions() const { return sessions_; }
    void say(const std::string& message) {
        std::lock_guard lock(mutex_);
        outgoing_ += message;
    }

private:
    void _serve(std::stop_token stop) {
        std::vector<common::Fd> kept;   // a stalled unit's sessions stay open, unread
        common::Fd session;
        char buf[4096];
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {session.get(), POLLIN, 0}};
            ::poll(fds, session ? 2 : 1, 20);
            if (fds[0].revents & POLLIN) {
                common::Fd next(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                ++sessions_;
                if (stalled_) kept.push_back(std::move(next));
                else session = std::move(next);
            }
            if (!session) continue;
            if ((fds[1].revents & (POLLIN | POLLHUP)) && ::recv(session.get(), buf, sizeof buf, 0) <= 0) session.reset();
            std::string out;
            {
                std::lock_guard lock(mutex_);
                out.swap(outgoing_);
            }
            if (session && !out.empty()) common::write_all(session.get(), out, std::chrono::seconds{1});
        }
    }

    const bool stalled_;
    bool ok_ = false;
    common::Fd listener_;
    std::atomic<int> sessions_{0};
    std::mutex mutex_;
    std::string outgoing_;   // guarded by mutex_
    std::jthread thread_;
};

TEST(ShureSessions, AUnitThatTakesNoWritesHoldsUpNoOtherUnit) {
    if (!support::in_private_namespace()) GTEST_SKIP() << "needs a private network namespace with only lo";
    ASSERT_TRUE(support::add_loopback_address(STALLED));
    ASSERT_TRUE(support::add_loopback_address(LIVE));
    LoopbackUnit stalled(STALLED, true), live(LIVE, false);
    ASSERT_TRUE(stalled.ok() && live.ok());

    support::TempDir dir;
    ShureOptions options;
    options.cache_file = dir.path() / "devices_cache.json";
    options.ips_configured = {"10.77.71.99"};   // the round sweeps nothing that answers
    options.own_addresses = std::vector<std::string>{};
    // Past every wait below: only the write limit may end a session here, never the silence.
    options.silence_limit_s = 600;
    ASSERT_TRUE(common::write_settings(options.cache_file, Json::array({STALLED, LIVE})));
    ShureClient client(options);
    client.start_polling();
    auto online = [&](const std::string& ip) {
        Json s = device_map_json(client.get_status());
        return s.contains(ip) && s[ip]["online"] == true;
    };
    ASSERT_TRUE(support::wait_seconds([&] { return online(STALLED) && online(LIVE); }, 10));

    // Identify never waits on the stalled unit: its bytes queue until its socket is full and
    // the write limit ends its session, which then connects again. Meanwhile the live unit
    // goes on being heard.
    live.say("< REP 1 CHAN_NAME {While the other stalls} >");
    EXPECT_TRUE(support::wait_seconds([&] {
        client.identify(STALLED, 1, 0.0);
        return stalled.sessions() >= 2;
    }, 60, std::chrono::milliseconds{0}));
    EXPECT_TRUE(support::wait_seconds([&] {
        Json s = device_map_json(client.get_status());
        return s[LIVE]["channels"].contains("1") && s[LIVE]["channels"]["1"]["name"] == "While the other stalls";
    }, 10));
    EXPECT_EQ(live.sessions(), 1) << "the live unit's session went on throughout";
    client.stop_polling();
}

}  // namespace
}  // namespace backends
