#include "backends/shure_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "backends/shure_discovery.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/net.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "platform/poller.h"

namespace backends {
namespace {

constexpr const char* TAG = "[ShureClient]";
constexpr const char* CONN_TAG = "[ShureConn]";
constexpr auto SEND_TIMEOUT = std::chrono::seconds{2};   // a command to a unit in session
constexpr size_t PROBE_READ_BYTES = 2048;
constexpr size_t SLP_READ_BYTES = 2048;

using common::seconds_to_ms;

// Milliseconds left until deadline (on the monotonic clock, in seconds); 0 once it passed.
std::chrono::milliseconds ms_left(double deadline) {
    double left = deadline - common::now_monotonic();
    return left <= 0 ? std::chrono::milliseconds{0} : seconds_to_ms(left) + std::chrono::milliseconds{1};
}

void add_unique(std::vector<std::string>& list, const std::string& ip) {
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

    // False when there is no connection at the moment or the write fails.
    bool send(std::string_view bytes) {
        std::lock_guard lock(send_mutex_);
        if (fd_ < 0) return false;
        return common::write_all(fd_, bytes, SEND_TIMEOUT);
    }
    void publish_fd(int fd) {
        std::lock_guard lock(send_mutex_);
        fd_ = fd;
    }

    enum class Phase { waiting, connecting, connected };
    const std::string ip;
    Phase phase = Phase::waiting;
    common::Fd sock;                   // the loop's socket: connecting or connected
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

}  // namespace

void ShureClient::_session_loop(std::stop_token stop) {
    platform::Poller& poller = *poller_;
    if (!poller.valid()) {
        common::log_line(TAG, "Error in polling loop: " + poller.error());
        return;
    }
    std::stop_callback wake(stop, [this] { _wake(); });

    std::vector<std::shared_ptr<ShureDeviceConn>> sessions;   // this loop's, in adoption order
    double next_adopt = 0;
    std::vector<void*> ready(MAX_EVENTS);
    std::string chunk(READ_CHUNK_BYTES, '\0');
    std::vector<std::pair<ShureDeviceConn*, std::vector<std::string>>> batch;
    std::vector<ShureDeviceConn*> due;

    auto connected = [&](ShureDeviceConn& c, double now) {
        common::log_line(CONN_TAG, "Successfully connected to Shure device at " + c.ip);
        c.phase = ShureDeviceConn::Phase::connected;
        c.publish_fd(c.sock.get());
        PollInputs inputs = _connected(c.ip);
        c.timer.emplace(now);
        c.last_heard = now;
        c.last_check = -1e9;   // the first poll is due at once
        c.buffer.clear();
        poller.change(c.sock.get(), platform::Poller::INPUT, &c);
        if (!c.send(c.timer->connect_write(inputs))) _end_session(c, now);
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
                    std::error_code ec;
                    if (auto to = common::ipv4_endpoint(c.ip, SHURE_PORT)) c.sock = common::connect_start(*to, done, ec);
                    if (!c.sock) {
                        _disconnected(c.ip);
                        c.until = now + RECONNECT_DELAY_S;
                        continue;
                    }
                    c.phase = ShureDeviceConn::Phase::connecting;
                    c.until = now + CONNECT_TIMEOUT_S;
                    poller.add(c.sock.get(), platform::Poller::OUTPUT, &c);
                    if (done) connected(c, now);
                } else if (c.phase == ShureDeviceConn::Phase::connecting && now >= c.until) {
                    _end_session(c, now);
                } else if (c.phase == ShureDeviceConn::Phase::connected && now - c.last_check >= CHECK_EVERY_S) {
                    if (now - c.last_heard > options_.silence_limit_s) {
                        common::log_line(CONN_TAG, "No reply from " + c.ip + ", reconnecting");
                        _end_session(c, now);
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
                            _end_session(c, now);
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
            int n = poller.wait(ready, timeout_ms);
            if (n < 0) {
                common::log_line(TAG, std::string("Error in polling loop: wait: ") + std::strerror(errno));
                break;
            }
            now = common::now_monotonic();
            batch.clear();
            for (int i = 0; i < n; ++i) {
                ShureDeviceConn& c = *static_cast<ShureDeviceConn*>(ready[static_cast<size_t>(i)]);
                if (c.phase == ShureDeviceConn::Phase::connecting) {
                    if (common::connect_result(c.sock.get())) _end_session(c, now);
                    else connected(c, now);
                    continue;
                }
                if (c.phase != ShureDeviceConn::Phase::connected) continue;
                ssize_t got = ::recv(c.sock.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (got <= 0) {
                    if (got == 0) common::log_line(CONN_TAG, "Socket closed by remote host " + c.ip);
                    _end_session(c, now);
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
            if (n > 0 && rest > 0 && !stop.stop_requested())
                poller.wait_for_wake(seconds_to_ms(rest) + std::chrono::milliseconds{1});
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("Error in polling loop: ") + e.what());
            if (!common::sleep_or_stop(stop, SWEEP_PAUSE_S)) break;
        }
    }
    for (auto& sp : sessions)
        if (sp->phase != ShureDeviceConn::Phase::waiting) _end_session(*sp, common::now_monotonic());
}

// Leaves a connect or a session: the unit shows offline, and the next connect is due after the
// reconnect delay.
void ShureClient::_end_session(ShureDeviceConn& c, double now) {
    if (c.sock) {
        poller_->remove(c.sock.get());
        c.publish_fd(-1);
        c.sock.reset();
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

void ShureClient::_wake() { poller_->wake(); }

struct ShureClient::Timer {
    std::atomic<bool> done{false};
    std::jthread thread;
};

ShureClient::ShureClient(ShureOptions options)
    : options_(std::move(options)),
      snapshot_(std::make_shared<DeviceMap>()),
      poller_(std::make_unique<platform::Poller>()) {
    _load_cache();
}

ShureClient::~ShureClient() {
    stop_polling();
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
    if (poller_->valid()) poller_->clear_wake();   // a wake left from the last stop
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
    auto to = common::ipv4_endpoint(ip, SHURE_PORT);
    if (!to) return;
    {
        // A unit in session that has named its family tells the session all the probe would
        // learn, and a P10T has no identity keys to ask.
        std::lock_guard lock(mutex_);
        if (ShureUnit* u = find_unit(units_, ip); u && u->rec.online && poll_inputs(*u).identified) return;
    }
    const auto timeout = seconds_to_ms(PROBE_TIMEOUT_S);
    std::error_code ec;
    common::Fd fd = common::connect_within(*to, timeout, ec, stop);
    if (!fd) return;
    if (!common::write_all(fd.get(), encode_commands({"GET DEVICE_ID", "GET MODEL"}), timeout)) return;
    std::string reply(PROBE_READ_BYTES, '\0');
    long n = common::read_within(fd.get(), reply.data(), reply.size(), timeout, stop);
    if (n <= 0) return;
    reply.resize(static_cast<size_t>(n));
    fd.reset();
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
        if (!a.starts_with("127.") && allowed_address(a)) add_unique(out, a);
    return out;
}

void ShureClient::_slp_probe(Json& found, std::stop_token stop) {
    const auto own = _own_addresses();
    auto fail = [](const std::string& what) { common::log_line(TAG, "Multicast scan setup failed: " + what); };
    std::error_code ec;
    common::Fd fd = common::open_udp("", SLP_PORT, {.reuse_address = true}, ec);
    if (!fd) return fail("bind: " + ec.message());
    if (own.empty()) return fail("no usable local address");
    // One membership per interface: a host with two addresses on one card joins once, and
    // "already joined" counts as joined. Only a probe with no membership at all gives up.
    std::vector<LocalAddress> local;
    for (const auto& a : own) local.push_back({a, common::interface_index_of(a)});
    int joined = 0;
    std::string last_error;
    for (const auto& m : slp_memberships(local)) {
        ec = common::join_group(fd.get(), SLP_GROUP, m.if_index, m.ip);
        if (!ec || ec == std::errc::address_in_use) {
            ++joined;
            continue;
        }
        last_error = "join on " + m.ip + ": " + ec.message();
        common::log_line(TAG, "Multicast " + last_error);
    }
    if (joined == 0) return fail(last_error);

    const std::string requests[] = {slp_service_request("service:shure"), slp_service_request("service:directory-agent")};
    const auto dest = *common::ipv4_endpoint(SLP_GROUP, SLP_PORT);
    for (const auto& a : own) {
        std::string error;
        if (auto set = common::set_multicast_interface(fd.get(), a)) error = set.message();
        for (const auto& r : requests)
            if (error.empty() && !common::send_datagram(fd.get(), dest, r)) error = std::strerror(errno);
        if (error.empty()) common::log_line(TAG, "Sent multicast SLP probes on interface " + a);
        else common::log_line(TAG, "Failed to send probes on interface " + a + ": " + error);
    }

    const std::unordered_set<std::string> ignored(own.begin(), own.end());
    const double deadline = common::now_monotonic() + SLP_LISTEN_S;
    common::Datagram d;
    while (!stop.stop_requested()) {
        auto wait = ms_left(deadline);
        if (wait.count() == 0) break;
        auto got = common::receive_datagram(fd.get(), d, SLP_READ_BYTES, wait, stop);
        if (got == common::Received::timeout) continue;
        if (got == common::Received::error) break;
        if (d.from_ip == "127.0.0.1" || ignored.contains(d.from_ip)) continue;
        auto record = slp_record(d.bytes, d.from_ip);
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
}

PollInputs ShureClient::_connected(const std::string& ip) {
    std::lock_guard lock(mutex_);
    ShureUnit* u = find_unit(units_, ip);
    if (!u) {
        ShureUnit fresh;
        fresh.rec.ip = ip;
        fresh.rec.model = UNKNOWN_DEVICE;
        fresh.rec.device_id = UNKNOWN_DEVICE;
        units_.push_back(std::move(fresh));
        u = &units_.back();
    }
    u->rec.online = true;
    u->model_reported = false;   // this session asks again
    u->published.reset();
    _publish_locked();
    return poll_inputs(*u);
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
    std::vector<std::string> dropped;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [conn, messages] : batch) {
            ShureUnit* u = find_unit(units_, conn->ip);
            if (!u) continue;   // purged while connected: the next session re-creates it
            for (const auto& m : messages) {
                MessageEffect e = apply_message(*u, m, now);
                if (!e.dropped.empty()) dropped.push_back(conn->ip + ": " + e.dropped);
            }
            prune_charger_bays(*u);
            u->published.reset();
        }
        _publish_locked();
    }
    for (const auto& d : dropped)
        common::log_line(CONN_TAG, "Dropped a value no unit can mean from " + d + " (later ones from this unit are dropped unlogged)");
}

bool ShureClient::_session_inputs_locked(const std::string& ip, PollInputs& inputs) {
    ShureUnit* u = find_unit(units_, ip);
    if (!u) return false;
    inputs = poll_inputs(*u);
    return true;
}

}  // namespace backends
