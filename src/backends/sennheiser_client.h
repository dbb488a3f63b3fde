// The backend for Sennheiser receivers that speak SSC: discovery (configured addresses and an
// mDNS browse), one connection per receiver (SSC v1 JSON over UDP or TCP port 45, or SSC v2
// over HTTPS with a login), the device map and the health record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend.h"
#include "backends/sennheiser_settings.h"
#include "common/mutex.h"

namespace backends {

constexpr double SENN_DISCOVERY_EVERY_S = 15.0;
constexpr double SENN_PROBE_TIMEOUT_S = 1.0;
constexpr double SENN_MDNS_LISTEN_S = 2.5;
constexpr double SSC1_POLL_PAUSE_S = 0.5;
constexpr size_t SSC1_READ_MAX = 65536;   // one datagram at most
constexpr int SSC1_READS_PER_POLL = 64;
constexpr double SENN_RETRY_S = 2.0;
constexpr double SSC2_BAD_PASS_RETRY_S = 7.0;
constexpr double SSC2_TIMEOUT_S = 6.0;
constexpr double SSC2_IDENTIFY_TIMEOUT_S = 4.0;
constexpr double SSC2_DIAG_TIMEOUT_S = 5.0;

struct SennheiserOptions {
    std::vector<std::string> ips;   // configured: the settings' then SENNHEISER_IPS, allowed prefixes only
    std::string v2_user, v2_pass;   // the SSC v2 login ("" when not set)
    // Where the receivers' first-seen certificates are kept; empty: in memory only.
    std::filesystem::path data_folder;
    int ssc_port = 45;
    bool ssc_tcp = false;
    int v2_port = 443;
    double v2_fast_s = 0.4;
    int v2_slow_every = 6;
    bool mdns = true;
};

// Options from the settings and the SENN_* environment variables.
SennheiserOptions senn_options(const SennSettings& settings, const std::filesystem::path& data_folder);

class SennConn;
class Ssc1Conn;
class Ssc2Conn;

// Threads: the discovery loop and one thread per connection. Every public call is safe from
// any thread; mutex_ guards the working devices and the address sets.
class SennheiserClient : public Backend {
public:
    explicit SennheiserClient(SennheiserOptions options);
    ~SennheiserClient() override;
    SennheiserClient(const SennheiserClient&) = delete;
    SennheiserClient& operator=(const SennheiserClient&) = delete;

    Snapshot snapshot() override;
    // The whole receiver is identified; channel is not used.
    bool identify(const std::string& ip, std::optional<int> channel) override;
    void start_polling() override;
    void stop_polling() override;
    int purge_offline() override;
    // {name "Sennheiser", configured, connected, devices, found, needs_pass, bad_pass,
    //  cert_changed: [{ip, trusted, presented}], has_pass}
    std::optional<Json> health() override;

    // One attach of ip (as configured or discovered); runs on the discovery thread.
    void attach(const std::string& ip, bool configured);
    // One mDNS browse for the SSC service types.
    void mdns_browse();

    const SennheiserOptions& options() const { return options_; }

private:
    friend class SennConn;
    friend class Ssc1Conn;
    friend class Ssc2Conn;

    void _discovery_loop(std::stop_token stop);
    bool _polling() const { return polling_.load(); }
    // Sleeps up to seconds, ending early when polling stops or running turns false.
    void _nap(double seconds, const std::atomic<bool>& running);

    // Called by connection threads.
    // change(device, newly added) under the lock, then a new snapshot.
    void _update(const std::string& ip, const std::function<void(Device&, bool)>& change);
    void _mark_offline(const std::string& ip);
    void _set_bad_pass(const std::string& ip, bool bad);
    // The unit takes the login but refuses to be controlled (403).
    void _set_refusing(const std::string& ip, bool refusing);
    // The fingerprint trusted for ip: the one first seen (recorded now when ip has none).
    std::string _trust_on_first_use(const std::string& ip, const std::string& presented);
    void _set_cert_changed(const std::string& ip, const std::string& trusted, const std::string& presented);
    void _clear_cert_changed(const std::string& ip);
    std::string _trusted(const std::string& ip);

    void _publish_locked() REQUIRES(mutex_);
    // A unit's fault on its record (so on its cards and as an alert) while it lasts; off clears
    // only that fault. A unit without a record has no cards to show it; its health says it.
    void _show_fault_locked(const std::string& ip, UnitFault fault, bool on) REQUIRES(mutex_);

    const SennheiserOptions options_;

    common::Mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Device> devices_ GUARDED_BY(mutex_);   // in first-seen order below
    std::vector<std::string> order_ GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<SennConn>> conns_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<SennConn>> retired_ GUARDED_BY(mutex_);   // stopped, joined on destruction
    std::set<std::string> found_ GUARDED_BY(mutex_), needs_pass_ GUARDED_BY(mutex_), bad_pass_ GUARDED_BY(mutex_);
    std::map<std::string, std::pair<std::string, std::string>> cert_changed_ GUARDED_BY(mutex_);   // ip -> trusted, presented
    SennCerts certs_ GUARDED_BY(mutex_);

    common::Mutex snapshot_mutex_;
    Snapshot snapshot_ GUARDED_BY(snapshot_mutex_);

    std::atomic<bool> polling_{false};
    common::Mutex thread_mutex_;
    std::jthread discovery_;
};

// The SSC v2 diagnostics probe: what the receiver answers on each resource of the probe list.
// trusted is the fingerprint first seen at ip ("" when none): a receiver presenting another
// key gets no login. Never fails; always answers a report.
Json sscv2_diag(const std::string& ip, const std::string& user, const std::string& password, int port,
                const std::string& trusted);

// The SHA-256 fingerprint of the public key ip presents on port ("AB:CD:..."), or "" when no
// TLS handshake completed within timeout_s.
std::string tls_key_fingerprint(const std::string& ip, int port, double timeout_s);
// The same, with the protocol name of the handshake ("TLSv1.3") in version.
std::string tls_key_fingerprint(const std::string& ip, int port, double timeout_s, std::string& version);

}  // namespace backends
