#include "backends/shure_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "backends/shure_discovery.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/net.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace backends {
namespace {

constexpr const char* TAG = "[ShureClient]";
constexpr const char* CONN_TAG = "[ShureConn]";
constexpr int SLICE_MS = 100;   // every wait checks for a stop this often
constexpr size_t PROBE_READ_BYTES = 2048;
constexpr size_t SLP_READ_BYTES = 2048;

using Active = std::function<bool()>;

int _remaining_ms(double deadline) {
    double left = deadline - common::now_monotonic();
    return left <= 0 ? 0 : std::min(SLICE_MS, static_cast<int>(left * 1000) + 1);
}

// A connected TCP socket (non-blocking) to ip:port within timeout_s, else -1.
int _connect_within(const std::string& ip, int port, double timeout_s, const Active& active) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    double deadline = common::now_monotonic() + timeout_s;
    while (active()) {
        int wait = _remaining_ms(deadline);
        if (wait == 0) break;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) break;
        return fd;
    }
    ::close(fd);
    return -1;
}

bool _write_all(int fd, std::string_view bytes, double timeout_s) {
    double deadline = common::now_monotonic() + timeout_s;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait = _remaining_ms(deadline);
            if (wait == 0) return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, wait);
            continue;
        }
        return false;
    }
    return true;
}

enum class Rx { data, timeout, closed, error, stopped };

// One read of up to max bytes within timeout_s (a sweep probe's reply).
Rx _recv_within(int fd, std::string& out, size_t max, double timeout_s, const Active& active) {
    double deadline = common::now_monotonic() + timeout_s;
    while (true) {
        if (!active()) return Rx::stopped;
        int wait = _remaining_ms(deadline);
        if (wait == 0) return Rx::timeout;
        pollfd p[1] = {{fd, POLLIN, 0}};
        int r = ::poll(p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Rx::error;
        if (r == 0) continue;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        out.resize(max);
        ssize_t n = ::recv(fd, out.data(), max, 0);
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            return Rx::data;
        }
        out.clear();
        if (n == 0) return Rx::closed;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Rx::error;
    }
}

void _add_unique(std::vector<std::string>& list, const std::string& ip) {
    if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

}  // namespace

// One unit's persistent command session, driven by the client's event loop: connecting, in
// session, or waiting out the reconnect delay.
// Threads: the loop owns every field; fd_ is also read by send() from any thread (identify),
// under send_mutex_.
class ShureDeviceConn {
public:
    explicit ShureDeviceConn(std::string unit_ip) : ip(std::move(unit_ip)) {}
    ~ShureDeviceConn() {
        if (sock >= 0) ::close(sock);
    }

    // False when there is no connection at the moment or the write fails.
    bool send(std::string_view bytes) {
        std::lock_guard lock(send_mutex_);
        if (fd_ < 0) return false;
        return _write_all(fd_, bytes, 2.0);
    }
    void publish_fd(int fd) {
        std::lock_guard lock(send_mutex_);
        fd_ = fd;
    }

    enum class Phase { waiting, connecting, connected };
    const std::string ip;
    Phase phase = Phase::waiting;
    int sock = -1;                     // the loop's socket: connecting or connected
    double until = 0;                  // waiting: connect at; connecting: give up at
    std::optional<SessionTimer> timer;
    double last_heard = 0;
    double last_check = -1e9;          // of the due writes and the silence limit
    std::string buffer;                // received text not yet cut into messages

private:
    std::mutex send_mutex_;
    int fd_ = -1;
};

namespace {

// Due writes and silence are looked at this often per session (the polls are due every 1 s
// at the fastest, the refresh every 60 s).
constexpr double CHECK_EVERY_S = 0.25;
// A pass of the loop handles every unit that has something to read; passes are at least this
// far apart, so about 2,000 meter messages a second make 50 wake-ups and 50 snapshots, not
// 2,000.
constexpr double PASS_MIN_S = 0.02;
constexpr int MAX_EVENTS = 256;

// Starts a non-blocking connect: the socket (connected already when *done), or -1.
int _connect_start(const std::string& ip, int port, bool* done) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    *done = false;
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        *done = true;
        return fd;
    }
    if (errno == EINPROGRESS) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

void ShureClient::_session_loop(std::stop_token stop) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        common::log_line(TAG, std::string("Error in polling loop: epoll: ") + std::strerror(errno));
        return;
    }
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd_, &wake_event);
    std::stop_callback wake(stop, [this] { _wake(); });

    std::vector<std::shared_ptr<ShureDeviceConn>> sessions;   // this loop's, in adoption order
    double next_adopt = 0;
    epoll_event events[MAX_EVENTS];
    std::string chunk(READ_CHUNK_BYTES, '\0');
    std::vector<std::pair<ShureDeviceConn*, std::vector<std::string>>> batch;
    std::vector<ShureDeviceConn*> due;

    auto watch = [ep](ShureDeviceConn& c, uint32_t what, int op) {
        epoll_event e{};
        e.events = what;
        e.data.ptr = &c;
        ::epoll_ctl(ep, op, c.sock, &e);
    };
    auto connected = [&](ShureDeviceConn& c, double now) {
        common::log_line(CONN_TAG, "Successfully connected to Shure device at " + c.ip);
        c.phase = ShureDeviceConn::Phase::connected;
        c.publish_fd(c.sock);
        _connected(c.ip);
        c.timer.emplace(now);
        c.last_heard = now;
        c.last_check = -1e9;   // the first poll is due at once
        c.buffer.clear();
        watch(c, EPOLLIN, EPOLL_CTL_MOD);
        if (!c.send(opening_write())) _end_session(c, now, ep);
    };

    while (!stop.stop_requested() && polling_) {
        try {
            double now = common::now_monotonic();
            const double pass_start = now;
            if (now >= next_adopt) {
                next_adopt = now + POLL_EVERY_S;
                _adopt_units(sessions);
            }

            // Deadlines: connects to start or to give up, due writes, silence.
            due.clear();
            for (auto& sp : sessions) {
                ShureDeviceConn& c = *sp;
                if (c.phase == ShureDeviceConn::Phase::waiting && now >= c.until) {
                    bool done = false;
                    c.sock = _connect_start(c.ip, SHURE_PORT, &done);
                    if (c.sock < 0) {
                        _disconnected(c.ip);
                        c.until = now + RECONNECT_DELAY_S;
                        continue;
                    }
                    c.phase = ShureDeviceConn::Phase::connecting;
                    c.until = now + CONNECT_TIMEOUT_S;
                    watch(c, EPOLLOUT, EPOLL_CTL_ADD);
                    if (done) connected(c, now);
                } else if (c.phase == ShureDeviceConn::Phase::connecting && now >= c.until) {
                    _end_session(c, now, ep);
                } else if (c.phase == ShureDeviceConn::Phase::connected && now - c.last_check >= CHECK_EVERY_S) {
                    if (now - c.last_heard > options_.silence_limit_s) {
                        common::log_line(CONN_TAG, "No reply from " + c.ip + ", reconnecting");
                        _end_session(c, now, ep);
                        continue;
                    }
                    due.push_back(&c);
                }
            }
            if (!due.empty()) {
                std::vector<PollInputs> inputs(due.size());
                {
                    std::lock_guard lock(mutex_);
                    for (size_t i = 0; i < due.size(); ++i) _session_inputs_locked(due[i]->ip, inputs[i]);
                }
                for (size_t i = 0; i < due.size(); ++i) {
                    ShureDeviceConn& c = *due[i];
                    c.last_check = now;
                    for (const auto& w : c.timer->due_writes(now, inputs[i]))
                        if (!c.send(w)) {
                            _end_session(c, now, ep);
                            break;
                        }
                }
            }

            // Wait for input or the next deadline.
            double next = next_adopt;
            for (const auto& sp : sessions) {
                const ShureDeviceConn& c = *sp;
                if (c.phase == ShureDeviceConn::Phase::connected) next = std::min(next, c.last_check + CHECK_EVERY_S);
                else next = std::min(next, c.until);
            }
            now = common::now_monotonic();
            int timeout_ms = next <= now ? 0 : static_cast<int>(std::min(next - now, 1.0) * 1000) + 1;
            int n = ::epoll_wait(ep, events, MAX_EVENTS, timeout_ms);
            if (n < 0 && errno != EINTR) {
                common::log_line(TAG, std::string("Error in polling loop: epoll_wait: ") + std::strerror(errno));
                break;
            }
            now = common::now_monotonic();
            batch.clear();
            for (int i = 0; i < n; ++i) {
                if (!events[i].data.ptr) {
                    uint64_t count = 0;
                    [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
                    continue;
                }
                ShureDeviceConn& c = *static_cast<ShureDeviceConn*>(events[i].data.ptr);
                if (c.phase == ShureDeviceConn::Phase::connecting) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(c.sock, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0) _end_session(c, now, ep);
                    else connected(c, now);
                    continue;
                }
                if (c.phase != ShureDeviceConn::Phase::connected) continue;
                ssize_t got = ::recv(c.sock, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (got <= 0) {
                    if (got == 0) common::log_line(CONN_TAG, "Socket closed by remote host " + c.ip);
                    _end_session(c, now, ep);
                    continue;
                }
                c.last_heard = now;
                append_capped(c.buffer, ascii_only(std::string_view(chunk.data(), static_cast<size_t>(got))));
                auto messages = cut_messages(c.buffer);
                if (!messages.empty()) batch.emplace_back(&c, std::move(messages));
            }
            if (!batch.empty()) _handle_batch(batch, now);

            // Let the next pass gather what arrives meanwhile; a stop still ends the wait.
            double rest = pass_start + PASS_MIN_S - common::now_monotonic();
            if (n > 0 && rest > 0 && !stop.stop_requested()) {
                pollfd p{wake_fd_, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(rest * 1000) + 1);
            }
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("Error in polling loop: ") + e.what());
            if (!common::sleep_or_stop(stop, SWEEP_PAUSE_S)) break;
        }
    }
    for (auto& sp : sessions)
        if (sp->phase != ShureDeviceConn::Phase::waiting) _end_session(*sp, common::now_monotonic(), ep);
    ::close(ep);
}

// Leaves a connect or a session: the unit shows offline, and the next connect is due after the
// reconnect delay.
void ShureClient::_end_session(ShureDeviceConn& c, double now, int ep) {
    if (c.sock >= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.sock, nullptr);
        c.publish_fd(-1);
        ::close(c.sock);
        c.sock = -1;
    }
    c.phase = ShureDeviceConn::Phase::waiting;
    c.timer.reset();
    c.until = now + RECONNECT_DELAY_S;
    _disconnected(c.ip);
}

// Every known unit without a session gets one, connecting at once.
void ShureClient::_adopt_units(std::vector<std::shared_ptr<ShureDeviceConn>>& sessions) {
    std::vector<std::string> ips;
    {
        std::lock_guard lock(mutex_);
        for (const auto& u : units_) ips.push_back(u.rec.ip);
    }
    std::lock_guard lock(conn_mutex_);
    for (const auto& ip : ips) {
        if (connections_.contains(ip)) continue;
        common::log_line(CONN_TAG, "Persistent connection thread started for " + ip);
        auto conn = std::make_shared<ShureDeviceConn>(ip);
        connections_[ip] = conn;
        sessions.push_back(std::move(conn));
    }
}

void ShureClient::_wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);   // a full counter is awake already
}

struct ShureClient::Timer {
    std::atomic<bool> done{false};
    std::jthread thread;
};

ShureClient::ShureClient(ShureOptions options)
    : options_(std::move(options)),
      snapshot_(std::make_shared<DeviceMap>()),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    _load_cache();
}

ShureClient::~ShureClient() {
    stop_polling();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    std::vector<std::unique_ptr<Timer>> timers;
    {
        std::lock_guard lock(timer_mutex_);
        timers.swap(timers_);
    }
    timers.clear();   // each timer stops at once and sends nothing
}

void ShureClient::_load_cache() {
    const auto& path = options_.cache_file;
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return;
    auto text = common::read_file(path);
    if (!text) {
        common::log_line(TAG, "Error loading IP cache: cannot read " + path.string());
        return;
    }
    std::string error;
    std::lock_guard lock(mutex_);
    auto loaded = load_cache(units_, *text, error);
    _publish_locked();
    if (!error.empty()) common::log_line(TAG, "Error loading IP cache: " + error);
    else common::log_line(TAG, "Loaded cached IPs from " + path.string() + ": " + common::join(loaded));
}

bool ShureClient::save_cache() {
    if (options_.cache_file.empty()) return false;
    Json cache;
    {
        std::lock_guard lock(mutex_);
        cache = cache_json(units_);
    }
    std::vector<std::string> ips;
    for (auto it = cache.begin(); it != cache.end(); ++it) ips.push_back(it.key());
    if (!common::write_settings(options_.cache_file, cache)) {
        common::log_line(TAG, "Error saving IP cache: cannot write " + options_.cache_file.string());
        return false;
    }
    common::log_line(TAG, "Saved discovered IPs to cache: " + common::join(ips));
    return true;
}

Snapshot ShureClient::snapshot() {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

void ShureClient::_publish_locked() {
    auto map = std::make_shared<DeviceMap>();
    map->devices.reserve(units_.size());
    for (auto& u : units_) {
        if (!u.published) u.published = std::make_shared<const Device>(publish_device(u));
        map->devices.push_back(u.published);
    }
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(map);
}

bool ShureClient::identify(const std::string& ip, std::optional<int> channel) {
    return identify(ip, channel, FLASH_DURATION_S);
}

bool ShureClient::identify(const std::string& ip, std::optional<int> channel, double duration_s) {
    std::shared_ptr<ShureDeviceConn> conn;
    {
        std::lock_guard lock(conn_mutex_);
        auto it = connections_.find(ip);
        if (it != connections_.end()) conn = it->second;
    }
    if (!conn || !conn->send(flash_write(channel, true))) return false;
    try {
        std::lock_guard lock(timer_mutex_);
        std::erase_if(timers_, [](const auto& t) { return t->done.load(); });
        auto timer = std::make_unique<Timer>();
        Timer* t = timer.get();
        std::string off = flash_write(channel, false);
        t->thread = std::jthread([t, conn, off, duration_s](std::stop_token stop) {
            if (common::sleep_or_stop(stop, duration_s)) conn->send(off);
            t->done = true;
        });
        timers_.push_back(std::move(timer));
    } catch (const std::exception&) {
        // Without the timer the unit stops flashing on its own time; the request went out.
    }
    return true;
}

void ShureClient::start_polling() {
    std::lock_guard lock(thread_mutex_);
    if (polling_) return;
    polling_ = true;
    {
        std::lock_guard conn_lock(conn_mutex_);
        connections_.clear();
    }
    if (wake_fd_ >= 0) {   // a wake left from the last stop
        uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
    }
    loop_thread_ = std::jthread([this](std::stop_token stop) { _session_loop(stop); });
    scan_thread_ = std::jthread([this](std::stop_token stop) { _scan_loop(stop); });
}

void ShureClient::stop_polling() {
    std::lock_guard lock(thread_mutex_);
    polling_ = false;
    loop_thread_.request_stop();   // wakes the loop, which closes every session
    scan_thread_.request_stop();
    if (loop_thread_.joinable()) loop_thread_.join();
    {
        std::lock_guard conn_lock(conn_mutex_);
        connections_.clear();
    }
    // Every wait of the scan checks for a stop each 100 ms, so the join is short.
    if (scan_thread_.joinable()) scan_thread_.join();
}

int ShureClient::purge_offline() {
    int removed = 0;
    {
        std::lock_guard lock(mutex_);
        removed = static_cast<int>(std::erase_if(units_, [](const ShureUnit& u) { return !device_online(u.rec); }));
        if (removed > 0) _publish_locked();
    }
    if (removed > 0) save_cache();
    return removed;
}

void ShureClient::_scan_loop(std::stop_token stop) {
    if (!common::sleep_or_stop(stop, FIRST_SCAN_AFTER_S)) return;
    while (!stop.stop_requested() && polling_) {
        try {
            scan_subnet(stop);
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("Error in periodic scan: ") + e.what());
        }
        if (!common::sleep_or_stop(stop, SCAN_EVERY_S)) break;
    }
}

void ShureClient::merge_found_devices(const Json& found) {
    std::lock_guard lock(mutex_);
    _merge_locked(found);
}

void ShureClient::_merge_locked(const Json& found) {
    merge_found(units_, found);
    for (auto& u : units_) {
        prune_charger_bays(u);
        u.published.reset();
    }
    _publish_locked();
}

void ShureClient::scan_subnet(std::stop_token stop) {
    if (scanning_.exchange(true)) return;
    struct ClearScanning {
        std::atomic<bool>& flag;
        ~ClearScanning() { flag = false; }
    } clear{scanning_};

    std::vector<std::string> targets;
    if (!options_.ips_configured.empty()) {
        for (const auto& ip : parse_ip_ranges(options_.ips_configured))
            if (allowed_address(ip)) targets.push_back(ip);
        {
            std::lock_guard lock(mutex_);
            for (const auto& raw : options_.ips_configured) {
                std::string entry = common::trim(raw);
                if (entry.empty() || !single_address_entry(entry) || !allowed_address(entry) || find_unit(units_, entry))
                    continue;
                ShureUnit u;
                u.rec.ip = entry;
                u.rec.model = CONFIGURED_MODEL;
                u.rec.device_id = DEFAULT_DEVICE_ID;
                units_.push_back(std::move(u));
            }
            _publish_locked();
        }
        common::log_line(TAG, "Configured IPs to scan (" + std::to_string(targets.size()) + "): " + common::join(targets));
    } else {
        auto subnets = usable_subnets(common::host_addresses());
        for (const auto& s : subnets)
            for (int i = 1; i <= 254; ++i) targets.push_back(s + "." + std::to_string(i));
        common::log_line(TAG, "Dynamic local subnets to scan (" + std::to_string(subnets.size()) + "): " + common::join(subnets));
    }
    common::log_line(TAG, "Starting scan on port 2202 and multicast SLP...");

    Json found = Json::object();   // guarded by mutex_
    std::jthread slp([this, &found, stop] {
        try {
            _slp_probe(found, stop);
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("Multicast scan setup failed: ") + e.what());
        }
    });
    for (size_t start = 0; start < targets.size(); start += SWEEP_BATCH) {
        if (!polling_ || stop.stop_requested()) break;
        std::vector<std::jthread> batch;
        size_t end = std::min(targets.size(), start + SWEEP_BATCH);
        for (size_t i = start; i < end; ++i)
            batch.emplace_back([this, ip = targets[i], &found, stop] {
                try {
                    _probe(ip, found, stop);
                } catch (const std::exception&) {
                    // A probe that fails records nothing; the next round tries again.
                }
            });
        batch.clear();   // joins the whole batch
        if (!common::sleep_or_stop(stop, SWEEP_PAUSE_S)) break;
    }
    slp.join();

    std::vector<std::string> active;
    {
        std::lock_guard lock(mutex_);
        _merge_locked(found);
        for (const auto& u : units_) active.push_back(u.rec.ip);
    }
    scanning_ = false;
    common::log_line(TAG, "Scan completed. Active devices: " + common::join(active));
    save_cache();
}

void ShureClient::_probe(const std::string& ip, Json& found, std::stop_token stop) {
    Active active = [stop] { return !stop.stop_requested(); };
    int fd = _connect_within(ip, SHURE_PORT, PROBE_TIMEOUT_S, active);
    if (fd < 0) return;
    std::string reply;
    bool ok = _write_all(fd, encode_commands({"GET DEVICE_NAME", "GET DEVICE_ID", "GET MODEL"}), PROBE_TIMEOUT_S) &&
              _recv_within(fd, reply, PROBE_READ_BYTES, PROBE_TIMEOUT_S, active) == Rx::data;
    ::close(fd);
    if (!ok) return;
    Json record = probe_record(ip, ascii_only(reply));
    {
        std::lock_guard lock(mutex_);
        add_probe_found(found, record);
    }
    common::log_line(TAG, "Found Shure device at " + ip + " (" + record["model"].get<std::string>() + " | " +
                              record["device_id"].get<std::string>() + ")");
}

std::vector<std::string> ShureClient::_own_addresses() const {
    std::vector<std::string> candidates;
    if (options_.own_addresses) {
        candidates = *options_.own_addresses;
    } else {
        candidates = common::host_addresses();
    }
    std::vector<std::string> out;
    for (const auto& a : candidates)
        if (!a.starts_with("127.") && allowed_address(a)) _add_unique(out, a);
    return out;
}

void ShureClient::_slp_probe(Json& found, std::stop_token stop) {
    const auto own = _own_addresses();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto fail = [&](const std::string& what) {
        common::log_line(TAG, "Multicast scan setup failed: " + what);
        if (fd >= 0) ::close(fd);
    };
    if (fd < 0) return fail(std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in bind_addr{};
    bind_addr.sin_family = AF_INET;
    bind_addr.sin_port = htons(SLP_PORT);
    bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0)
        return fail(std::string("bind: ") + std::strerror(errno));
    if (own.empty()) return fail("no usable local address");
    in_addr group{};
    ::inet_pton(AF_INET, SLP_GROUP, &group);
    // One membership per interface: a host with two addresses on one card joins once, and
    // "already joined" counts as joined. Only a probe with no membership at all gives up.
    std::vector<LocalAddress> local;
    for (const auto& a : own) local.push_back({a, common::interface_index_of(a)});
    int joined = 0;
    std::string last_error;
    for (const auto& m : slp_memberships(local)) {
        ip_mreqn mreq{};
        mreq.imr_multiaddr = group;
        mreq.imr_ifindex = static_cast<int>(m.if_index);
        if (m.if_index == 0) ::inet_pton(AF_INET, m.ip.c_str(), &mreq.imr_address);
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE) {
            ++joined;
            continue;
        }
        last_error = "join on " + m.ip + ": " + std::strerror(errno);
        common::log_line(TAG, "Multicast " + last_error);
    }
    if (joined == 0) return fail(last_error);

    const std::string requests[] = {slp_service_request("service:shure"), slp_service_request("service:directory-agent")};
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(SLP_PORT);
    dest.sin_addr = group;
    for (const auto& a : own) {
        in_addr iface{};
        ::inet_pton(AF_INET, a.c_str(), &iface);
        std::string error;
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) error = std::strerror(errno);
        for (const auto& r : requests)
            if (error.empty() &&
                ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) < 0)
                error = std::strerror(errno);
        if (error.empty()) common::log_line(TAG, "Sent multicast SLP probes on interface " + a);
        else common::log_line(TAG, "Failed to send probes on interface " + a + ": " + error);
    }

    const std::unordered_set<std::string> ignored(own.begin(), own.end());
    const double deadline = common::now_monotonic() + SLP_LISTEN_S;
    std::string buf(SLP_READ_BYTES, '\0');
    while (!stop.stop_requested()) {
        int wait = _remaining_ms(deadline);
        if (wait == 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);   // within the 0.5-s receive timeout, in stop-checking slices
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        std::string sender = text;
        if (sender == "127.0.0.1" || ignored.contains(sender)) continue;
        auto record = slp_record(std::string_view(buf.data(), static_cast<size_t>(n)), sender);
        if (!record) continue;
        std::string ip = (*record)["ip"].get<std::string>();
        if (!allowed_address(ip)) continue;
        {
            std::lock_guard lock(mutex_);
            add_slp_found(found, *record);
        }
        common::log_line(TAG, "Discovered Shure device via SLP: " + ip + " (" + (*record)["model"].get<std::string>() +
                                  " | " + (*record)["device_id"].get<std::string>() + ")");
    }
    ::close(fd);
}

void ShureClient::_connected(const std::string& ip) {
    std::lock_guard lock(mutex_);
    ShureUnit* u = find_unit(units_, ip);
    if (!u) {
        ShureUnit fresh;
        fresh.rec.ip = ip;
        fresh.rec.model = UNKNOWN_DEVICE;
        fresh.rec.device_id = UNKNOWN_DEVICE;
        fresh.rec.online = true;
        units_.push_back(std::move(fresh));
    } else {
        u->rec.online = true;
        u->published.reset();
    }
    _publish_locked();
}

void ShureClient::_disconnected(const std::string& ip) {
    std::lock_guard lock(mutex_);
    ShureUnit* u = find_unit(units_, ip);
    if (!u) return;
    mark_offline(*u);
    u->published.reset();
    _publish_locked();
}

void ShureClient::_handle_batch(const std::vector<std::pair<ShureDeviceConn*, std::vector<std::string>>>& batch,
                                double now) {
    std::lock_guard lock(mutex_);
    for (const auto& [conn, messages] : batch) {
        ShureUnit* u = find_unit(units_, conn->ip);
        if (!u) continue;   // purged while connected: the next session re-creates it
        for (const auto& m : messages) apply_message(*u, m, now);
        prune_charger_bays(*u);
        u->published.reset();
    }
    _publish_locked();
}

bool ShureClient::_session_inputs_locked(const std::string& ip, PollInputs& inputs) {
    ShureUnit* u = find_unit(units_, ip);
    if (!u) return false;
    inputs.family = family_of(u->rec.model);
    inputs.num_bays = u->num_bays ? std::clamp(*u->num_bays, 0, 8) : DEFAULT_NUM_BAYS;
    for (const auto& [n, ch] : u->rec.channels) inputs.channels.push_back(std::to_string(n));
    return true;
}

}  // namespace backends
