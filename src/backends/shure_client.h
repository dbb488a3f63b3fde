// The backend for Shure networked receivers, in-ear transmitters and chargers: discovery by a
// TCP sweep of port 2202 and an SLP probe, one persistent command session per unit, and a
// small cache file of the units seen in earlier runs.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "backends/backend.h"
#include "backends/shure_discovery.h"
#include "backends/shure_protocol.h"
#include "common/net.h"

namespace platform {
class Poller;
}

namespace backends {

constexpr double POLL_EVERY_S = 2.5;
constexpr double FIRST_SCAN_AFTER_S = 4.0;
constexpr double SCAN_EVERY_S = 300.0;
constexpr double CONNECT_TIMEOUT_S = 2.5;
constexpr double RECONNECT_DELAY_S = 3.0;
constexpr double PROBE_TIMEOUT_S = 0.6;
constexpr int SWEEP_BATCH = 10;
constexpr double SWEEP_PAUSE_S = 0.12;
constexpr double SLP_LISTEN_S = 2.0;
constexpr double SLP_RECV_TIMEOUT_S = 0.5;
// A session that hears nothing for this long is ended: every family streams meters or
// answers a poll at least every 8 s, so only a hung or vanished unit is this quiet.
constexpr double SILENCE_LIMIT_S = 30.0;

struct ShureOptions {
    // Address entries from SHURE_IPS; when non-empty only these are swept.
    std::vector<std::string> ips_configured;
    // The device cache file; empty: nothing is read or written.
    std::filesystem::path cache_file;
    // The host's own addresses for the SLP probe; absent: read from the host's interfaces.
    std::optional<std::vector<std::string>> own_addresses;
    double silence_limit_s = SILENCE_LIMIT_S;
};

class ShureDeviceConn;

// Threads: the session loop (one thread for every unit's connection: connects, reads, writes,
// polls, reconnects; shure_sessions.cpp), the periodic scan thread (with up to ten sweep workers
// and the SLP thread during a round; shure_scan.cpp) and short identify timers. Every public
// call is safe from any thread; mutex_ guards the working units. No thread waits on a unit's
// write: identify queues its bytes, and the loop writes what each socket takes.
class ShureClient : public Backend {
public:
    explicit ShureClient(ShureOptions options);
    ~ShureClient() override;
    ShureClient(const ShureClient&) = delete;
    ShureClient& operator=(const ShureClient&) = delete;

    Snapshot snapshot() override;
    bool identify(const std::string& ip, std::optional<int> channel) override;
    // Flashes for duration_s, then sends the matching FLASH OFF.
    bool identify(const std::string& ip, std::optional<int> channel, double duration_s);
    void start_polling() override;
    void stop_polling() override;
    // Removes every device that is offline with all its channels; rewrites the cache when
    // anything went.
    int purge_offline() override;

    bool save_cache();
    // One discovery round; a call while a round runs returns at once.
    void scan_subnet(std::stop_token stop = {});
    // Folds a round's found map into the device map (used by the round).
    void merge_found_devices(const FoundUnits& found);

private:
    void _load_cache();
    // The session loop and its steps, one pass after the other.
    struct LoopState;
    void _session_loop(std::stop_token stop);
    void _adopt_units(std::vector<std::shared_ptr<ShureDeviceConn>>& sessions);
    void _run_deadlines(LoopState& loop, double now);
    void _start_connect(ShureDeviceConn& conn, double now);
    void _session_started(ShureDeviceConn& conn, double now);
    void _write_due(LoopState& loop, double now);
    void _write(ShureDeviceConn& conn, std::string_view bytes, double now);
    void _flush_all(LoopState& loop, double now);
    void _flush(ShureDeviceConn& conn, double now);
    int _wait_ms(const LoopState& loop) const;
    void _handle_ready(LoopState& loop, int n, double now);
    void _read(ShureDeviceConn& conn, LoopState& loop, double now);
    void _end_session(ShureDeviceConn& conn, double now);
    void _wake();
    // Queues bytes for a unit in session and wakes the loop; false without a session.
    bool _send(ShureDeviceConn& conn, std::string_view bytes);
    void _scan_loop(std::stop_token stop);
    void _probe(const std::string& ip, FoundUnits& found, std::stop_token stop);
    void _slp_probe(FoundUnits& found, std::stop_token stop);
    std::vector<std::string> _own_addresses() const;
    // With mutex_ held: the units as a new snapshot (records of unchanged units are shared).
    void _publish_locked() REQUIRES(mutex_);
    void _merge_locked(const FoundUnits& found) REQUIRES(mutex_);

    // Called by the session loop.
    // What the new session is to ask.
    PollInputs _connected(const std::string& ip);
    void _disconnected(const std::string& ip);
    // The messages of one pass, every unit's, folded in under one lock and published once.
    void _handle_batch(const std::vector<std::pair<ShureDeviceConn*, std::vector<std::string>>>& batch, double now);
    bool _session_inputs_locked(const std::string& ip, PollInputs& inputs) REQUIRES(mutex_);

    // Set in the constructor, then constant.
    const ShureOptions options_;

    // Guarded by mutex_ (also the round's found map while a round runs). Only the backend's
    // own threads take it; readers take the snapshot.
    common::Mutex mutex_;
    ShureUnits units_ GUARDED_BY(mutex_);

    // The published map, swapped whole under snapshot_mutex_, which is held for a pointer
    // copy only.
    common::Mutex snapshot_mutex_;
    Snapshot snapshot_ GUARDED_BY(snapshot_mutex_);

    // Guarded by conn_mutex_: every unit's session, for identify. The loop owns their state.
    common::Mutex conn_mutex_;
    std::map<std::string, std::shared_ptr<ShureDeviceConn>> connections_ GUARDED_BY(conn_mutex_);
    const std::unique_ptr<platform::Poller> poller_;   // the session loop's wait and its wake-up

    common::Mutex timer_mutex_;
    struct Timer;
    std::vector<std::unique_ptr<Timer>> timers_ GUARDED_BY(timer_mutex_);

    // Plain flags read without the lock: a stale read delays a scan or a stop by one pass.
    std::atomic<bool> scanning_{false};
    std::atomic<bool> polling_{false};

    common::Mutex thread_mutex_;   // start_polling and stop_polling
    std::jthread loop_thread_;
    std::jthread scan_thread_;
};

}  // namespace backends
