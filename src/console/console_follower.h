// The console follower: one background thread that listens to the mixing console (OSC over
// UDP, Yamaha lines or Allen & Heath MIDI over TCP) and recalls or creates the scene with the
// number the console reports, through the SceneActions it is given. It keeps the follower
// report and the list of heard messages the page shows.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "console/console_config.h"
#include "console/follower.h"

namespace console {

struct FollowerHooks {
    SceneActions scenes;
    // The OSC follower found its named console at a new address: store it ("ip:port") as
    // osc_addr and save the settings. Called on the follower thread; may be empty.
    std::function<void(const std::string& addr)> console_moved;
    // The host's LAN addresses for discovery; empty: the host's own (common::host_addresses).
    std::function<std::vector<std::string>()> lan_ips;
};

// Threads: owns the follower thread. Every public call is safe from any thread but the
// follower thread itself: the hooks must not call start or stop.
class ConsoleFollower {
public:
    explicit ConsoleFollower(FollowerHooks hooks);
    ~ConsoleFollower();
    ConsoleFollower(const ConsoleFollower&) = delete;
    ConsoleFollower& operator=(const ConsoleFollower&) = delete;

    // Stops the running follower, then starts one for these settings when following is on
    // and a console can be addressed; true when one started. Resets heard, target and
    // unresolved in the report.
    bool start(const ConsoleSettings& settings);
    // Returns within a tenth of a second plus a scene recall in progress.
    void stop();
    // A follower thread is running (false once a listen-mode bind has failed).
    bool running() const { return running_.load(); }

    FollowerReport report() const;
    // The newest n heard messages, oldest first.
    std::vector<SeenEntry> seen(size_t n = SEEN_MAX) const;
    void forget_seen();

private:
    void _run(std::stop_token stop, ConsoleSettings settings);
    void _run_osc(std::stop_token stop, const ConsoleSettings& settings, FollowerReport& work);
    void _run_tcp(std::stop_token stop, const ConsoleSettings& settings, FollowerReport& work);
    // Reads one TCP connection until the console closes it, an error or a stop; the error
    // text, or "" for a normal ending.
    std::string _read_tcp(std::stop_token stop, int fd, Transport transport, TcpFollowerCore& core,
                          FollowerReport& work);
    std::vector<std::string> _lan_ips() const;
    void _publish(const FollowerReport& work);
    void _heard(SeenEntry entry);

    // Set in the constructor, then constant.
    const FollowerHooks hooks_;
    // Guarded by mutex_.
    mutable common::Mutex mutex_;
    FollowerReport report_ GUARDED_BY(mutex_);
    SeenList seen_ GUARDED_BY(mutex_);
    // start and stop one at a time.
    common::Mutex control_mutex_;
    std::atomic<bool> running_{false};
    std::jthread thread_;
};

}  // namespace console
