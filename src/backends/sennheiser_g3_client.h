// The backend for evolution wireless G3 rack receivers: one UDP socket on port 53212 (the
// receivers answer to that port of the sender, whatever the source port), a receive thread that
// folds each receiver's lines into its working record, a poll thread that renews the meter push
// every second and marks silent receivers offline, and discovery (configured addresses, else a
// sweep of the host's own /24 networks).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend.h"
#include "backends/sennheiser_g3_protocol.h"
#include "common/mutex.h"
#include "common/net.h"

namespace backends {

constexpr double G3_POLL_EVERY_S = 1.0;
constexpr double G3_DISCOVER_EVERY_S = 300.0;
constexpr double G3_RECV_TIMEOUT_S = 0.5;
constexpr double G3_SWEEP_PAUSE_S = 0.002;
constexpr double G3_SWEEP_SETTLE_S = 1.5;

struct G3Options {
    int port = G3_PORT;                       // SENN_G3_PORT
    int push_interval = G3_PUSH_DEFAULT;      // SENN_G3_PUSH
    std::vector<std::string> ips_configured = {};  // SENNHEISER_G3_IPS; when set, no sweep
    // The host's own addresses (ignored as senders, and whose /24s are swept); absent: the
    // interface list, the host name's addresses and 127.0.0.1, with only the interface list's
    // /24s swept.
    std::optional<std::vector<std::string>> own_addresses = {};
    double offline_after_s = G3_OFFLINE_AFTER;
    G3Calibration* calibration = nullptr;     // absent: the process-wide one
};

// The settings from SENN_G3_PORT, SENN_G3_PUSH and SENNHEISER_G3_IPS.
G3Options g3_options_from_env();

// "10.0.0.5, 10.0.0.6": trimmed, empty and non-IPv4 entries dropped.
std::vector<std::string> split_g3_ips(const std::string& value);

// The distinct "a.b.c" prefixes of the addresses, 127.* and 169.254.* left out.
std::vector<std::string> g3_sweep_prefixes(const std::vector<std::string>& own);

// Threads: the receive, discovery and poll threads. Every public call is safe from any
// thread; mutex_ guards the working records and the device records.
class SennheiserG3Client : public Backend {
public:
    explicit SennheiserG3Client(G3Options options);
    ~SennheiserG3Client() override;
    SennheiserG3Client(const SennheiserG3Client&) = delete;
    SennheiserG3Client& operator=(const SennheiserG3Client&) = delete;

    Snapshot snapshot() override;
    // A G3 receiver has no identify request.
    bool identify(const std::string&, std::optional<int>) override { return false; }
    void start_polling() override;
    void stop_polling() override;
    std::optional<Json> health() override;
    // Drops offline receivers with their working record and last-frame time.
    int purge_offline() override;

    G3Cal set_cal(std::optional<double> rf_max, std::optional<double> af_max);
    bool running() const { return running_.load(); }
    // The port bound while running (the setting, or the one the system chose for port 0).
    int bound_port() const { return bound_port_.load(); }

    // Folds one datagram from ip as the receive thread does (own addresses, the limit of
    // unknown senders, got and hard); now_mono is its arrival time.
    void handle_datagram(const std::string& ip, std::string_view bytes, double now_mono);
    // One poll pass: pass 0, 10, 20 ... also ask Name and Frequency.
    void poll_once(int pass, double now_mono);

private:
    void _receive_loop(std::stop_token stop);
    void _discovery_loop(std::stop_token stop);
    void _poll_loop(std::stop_token stop);
    std::vector<std::string> _discover(std::stop_token stop);
    void _send(const std::string& ip, const std::string& bytes);
    // handle_datagram's fold under mutex_; answers whether the unit's settings counter moved.
    bool _fold(const std::string& ip, std::string_view bytes, double now_mono);
    // With mutex_ held.
    void _publish_locked() REQUIRES(mutex_);

    // Set in the constructor, then constant.
    const G3Options options_;
    G3Calibration& calibration_;
    const std::set<std::string> own_;

    // Guarded by mutex_.
    common::Mutex mutex_;
    std::map<std::string, G3Raw> raw_ GUARDED_BY(mutex_);
    std::map<std::string, double> last_frame_ GUARDED_BY(mutex_);   // monotonic s
    std::set<std::string> known_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<const Device>> devices_ GUARDED_BY(mutex_);   // in the order first heard

    common::Mutex snapshot_mutex_;
    Snapshot snapshot_ GUARDED_BY(snapshot_mutex_);

    std::atomic<bool> running_{false};
    std::atomic<int> bound_port_{0};
    std::atomic<int> fd_{-1};   // socket_'s descriptor while running, for the threads

    common::Mutex thread_mutex_;   // start_polling and stop_polling; guards socket_
    common::Fd socket_ GUARDED_BY(thread_mutex_);   // closed after the threads end
    std::jthread receive_thread_;
    std::jthread discovery_thread_;   // owns the poll thread
};

}  // namespace backends
