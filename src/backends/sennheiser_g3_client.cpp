/*
 * Keeps a live map of receivers from UDP traffic: queries and push requests go out, and each
 * answer is folded into a raw record from which a fresh device record is built and published.
 * Discovery only sends; whatever answers comes in through the receive loop, so a receiver enters
 * the map by being heard, not by being configured. Working state lives under mutex_, and readers
 * get finished snapshots under snapshot_mutex_, which is taken after mutex_ when both are needed.
 * start_polling opens the socket before any thread exists, and stop_polling joins the threads
 * before closing it.
 */
#include "backends/sennheiser_g3_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "common/clock.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/text.h"

namespace backends {
namespace {

using std::chrono::milliseconds;

constexpr const char* TAG = "[SennheiserG3]";
// Pass 0 counts, so the first poll pass asks at once and then, at about one pass a second, roughly
// every 10 s.
constexpr int NAME_EVERY_PASSES = 10;

// A value out of range is replaced by the fallback, not clamped: 70000 for the port gives G3_PORT,
// not 65535. Unset and unparsable values end the same way.
int env_int(const char* name, int fallback, int lo, int hi) {
    const char* v = std::getenv(name);
    auto n = v ? common::parse_int(v) : std::nullopt;
    return n && *n >= lo && *n <= hi ? static_cast<int>(*n) : fallback;
}

std::vector<std::string> own_addresses(const G3Options& o) {
    if (o.own_addresses) return *o.own_addresses;
    std::vector<std::string> out;
    for (const auto& a : common::interface_addresses()) out.push_back(a.ip);
    for (const auto& a : common::host_name_addresses()) out.push_back(a);
    out.push_back("127.0.0.1");
    return out;
}

}  // namespace

std::vector<std::string> split_g3_ips(const std::string& value) {
    std::vector<std::string> out;
    for (auto& entry : common::split_list(value, ','))
        if (common::ipv4_endpoint(entry, 0) && std::find(out.begin(), out.end(), entry) == out.end())
            out.push_back(std::move(entry));
    return out;
}

G3Options g3_options_from_env() {
    G3Options o;
    o.port = env_int("SENN_G3_PORT", G3_PORT, 1, 65535);
    o.push_interval = env_int("SENN_G3_PUSH", G3_PUSH_DEFAULT, 1, 100000);
    const char* ips = std::getenv("SENNHEISER_G3_IPS");
    if (ips) o.ips_configured = split_g3_ips(ips);
    return o;
}

std::vector<std::string> g3_sweep_prefixes(const std::vector<std::string>& own) {
    std::vector<std::string> out;
    for (const auto& a : own) {
        if (a.starts_with("127.") || a.starts_with("169.254.") || !common::ipv4_endpoint(a, 0)) continue;
        std::string prefix = a.substr(0, a.rfind('.'));
        if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(prefix);
    }
    return out;
}

// The initialisers read options_, not the parameter, which has already been moved from; this
// relies on options_ being declared first. A calibration passed in is held by reference and must
// outlive the client. The snapshot starts as an empty map, so snapshot() has something to return
// before the first datagram.
SennheiserG3Client::SennheiserG3Client(G3Options options)
    : options_(std::move(options)),
      calibration_(options_.calibration ? *options_.calibration : g3_calibration()),
      own_([this] {
          auto list = own_addresses(options_);
          return std::set<std::string>(list.begin(), list.end());
      }()),
      snapshot_(std::make_shared<DeviceMap>()) {}

SennheiserG3Client::~SennheiserG3Client() { stop_polling(); }

Snapshot SennheiserG3Client::snapshot() {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

// Builds a new map each time instead of changing the published one, so a reader can go on using
// the snapshot it holds without a lock. Only the pointers to the constant device records are
// copied.
void SennheiserG3Client::_publish_locked() {
    auto map = std::make_shared<DeviceMap>();
    map->devices = devices_;
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(map);
}

// Existing device records are not recomputed; a receiver shows the new calibration once its next
// datagram is folded.
G3Cal SennheiserG3Client::set_cal(std::optional<double> rf_max, std::optional<double> af_max) {
    return calibration_.set_cal(rf_max, af_max);
}

std::optional<Json> SennheiserG3Client::health() {
    size_t count = snapshot()->size();
    Json h = Json::object();
    h["name"] = "SennheiserG3";
    h["configured"] = true;
    h["connected"] = count;
    h["devices"] = count;
    h["peaks"] = g3_peaks_json(calibration_.peaks());
    h["cal"] = g3_cal_json(calibration_.cal());
    return h;
}

// The queries go out after _fold has released mutex_, so sending does not hold up the poll thread
// or a purge.
void SennheiserG3Client::handle_datagram(const std::string& ip, std::string_view bytes, double now_mono) {
    if (own_.contains(ip)) return;
    // The unit's settings changed (a new name or frequency perhaps): ask again at once.
    if (_fold(ip, bytes, now_mono)) {
        _send(ip, g3_query_name());
        _send(ip, g3_query_frequency());
    }
}

bool SennheiserG3Client::_fold(const std::string& ip, std::string_view bytes, double now_mono) {
    std::lock_guard lock(mutex_);
    auto it = raw_.find(ip);
    const bool is_new = it == raw_.end();
    // The limit counts all raw records, but stops only new senders that discovery has not put in
    // known_; a configured receiver gets in even when the table is full.
    if (is_new && !known_.contains(ip) && raw_.size() >= G3_MAX_UNKNOWN) return false;
    // Read into a copy: a datagram with nothing recognised (another station's probe) leaves
    // no record behind.
    G3Raw raw = is_new ? G3Raw{} : it->second;
    G3Read read = read_g3_datagram(raw, bytes);
    if (!read.got) return false;
    raw_[ip] = raw;
    const bool heard_before = last_frame_.contains(ip);
    // A sender's first device record needs a hard datagram. Until then its recognised lines are
    // kept in raw_ but it stays out of the map; once heard, any recognised datagram renews
    // last_frame_.
    if (!read.hard && !heard_before) return false;
    last_frame_[ip] = now_mono;
    // A new record replaces the old pointer in the same place, so older snapshots keep their
    // values and the order of devices does not change.
    auto device = std::make_shared<const Device>(g3_device(ip, raw, calibration_, now_mono));
    auto at = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d->ip == ip; });
    if (at != devices_.end()) *at = std::move(device);
    else devices_.push_back(std::move(device));
    _publish_locked();
    return read.config_changed;
}

void SennheiserG3Client::_send(const std::string& ip, const std::string& bytes) {
    int fd = fd_.load();
    if (fd < 0) return;
    auto to = common::ipv4_endpoint(ip, static_cast<uint16_t>(options_.port));
    if (!to) return;
    // Errors are ignored: an unreachable receiver is marked offline by its silence.
    (void)common::try_send_datagram(fd, *to, bytes);
}

// Targets are copied under the lock and sent to without it, so datagrams can be folded meanwhile.
// Known addresses without a device are polled too, which picks up a receiver switched on later.
void SennheiserG3Client::poll_once(int pass, double now_mono) {
    std::vector<std::string> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : devices_) targets.push_back(d->ip);
        for (const auto& k : known_)
            if (std::find(targets.begin(), targets.end(), k) == targets.end()) targets.push_back(k);
    }
    const std::string push = g3_push(options_.push_interval);
    for (const auto& ip : targets) {
        if (pass % NAME_EVERY_PASSES == 0) {
            _send(ip, g3_query_name());
            _send(ip, g3_query_frequency());
        }
        _send(ip, push);
    }
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (auto& d : devices_) {
        auto lf = last_frame_.find(d->ip);
        // A frame folded during the sends above can be later than now_mono; the difference is then
        // negative and the receiver stays online.
        if (lf != last_frame_.end() && now_mono - lf->second <= options_.offline_after_s) continue;
        if (!device_online(*d)) continue;   // already marked
        d = std::make_shared<const Device>(g3_offline(*d));
        changed = true;
    }
    if (changed) _publish_locked();
}

// known_ is left alone, so a purged receiver that is in it is still polled and returns when heard.
// With last_frame_ erased, it needs a hard datagram again.
int SennheiserG3Client::purge_offline() {
    std::lock_guard lock(mutex_);
    int removed = 0;
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (device_online(**it)) {
            ++it;
            continue;
        }
        raw_.erase((*it)->ip);
        last_frame_.erase((*it)->ip);
        it = devices_.erase(it);
        ++removed;
    }
    if (removed > 0) _publish_locked();
    return removed;
}

void SennheiserG3Client::start_polling() {
    std::lock_guard lock(thread_mutex_);
    if (running_) return;
    std::error_code error;
    // When the bind fails running_ stays false, so a later call tries again.
    socket_ = common::open_udp("", options_.port, {.reuse_address = true}, error);
    if (!socket_) {
        common::log_line(TAG, "could not bind :" + std::to_string(options_.port) + " (" + error.message() + "); G3 disabled");
        return;
    }
    if (int port = common::bound_port(socket_.get())) bound_port_ = port;
    // fd_ and running_ must be set before the threads start: the receive loop reads the descriptor
    // once, and the loops end as soon as they see running_ false.
    fd_ = socket_.get();
    running_ = true;
    receive_thread_ = std::jthread([this](std::stop_token stop) { _receive_loop(stop); });
    discovery_thread_ = std::jthread([this](std::stop_token stop) { _discovery_loop(stop); });
    common::log_line(TAG, "started (UDP :" + std::to_string(options_.port) + ")");
}

// thread_mutex_ is held during the joins, so the threads must never take it. Both are asked to
// stop before either is joined, so their waits overlap. A repeated call finds nothing to join.
void SennheiserG3Client::stop_polling() {
    std::lock_guard lock(thread_mutex_);
    running_ = false;
    for (auto* t : {&receive_thread_, &discovery_thread_}) t->request_stop();
    for (auto* t : {&receive_thread_, &discovery_thread_})
        if (t->joinable()) t->join();
    // Only after the joins: closing earlier could let the system reuse the descriptor number while
    // a thread still sends on it.
    fd_ = -1;
    socket_.reset();
}

void SennheiserG3Client::_receive_loop(std::stop_token stop) {
    const int fd = fd_.load();
    common::Datagram datagram;
    while (!stop.stop_requested() && running_) {
        try {
            auto got = common::receive_datagram(fd, datagram, G3_DATAGRAM_MAX,
                                                milliseconds(static_cast<long>(G3_RECV_TIMEOUT_S * 1000)), stop);
            // The pause keeps a lasting socket error from spinning the loop; a time-out just goes
            // round to test the stop conditions.
            if (got == common::Received::error) common::sleep_or_stop(stop, 0.2);
            if (got != common::Received::datagram) continue;
            handle_datagram(datagram.from_ip, datagram.bytes, common::now_monotonic());
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("receive error: ") + e.what());
        }
    }
}

std::vector<std::string> SennheiserG3Client::_discover(std::stop_token stop) {
    const std::string name = g3_query_name();
    const std::string freq = g3_query_frequency();
    if (!options_.ips_configured.empty()) {
        {
            // Entered before the queries go out, so the answers are not held to the limit on
            // unknown senders.
            std::lock_guard lock(mutex_);
            known_.insert(options_.ips_configured.begin(), options_.ips_configured.end());
        }
        for (const auto& ip : options_.ips_configured) {
            _send(ip, name);
            _send(ip, freq);
        }
        // These are the addresses asked, not the ones that answered.
        return options_.ips_configured;
    }
    // The networks of the interfaces only: a host name that resolves to an address the host
    // no longer has would send the sweep out through the default route.
    std::vector<std::string> sources;
    if (options_.own_addresses) sources = *options_.own_addresses;
    else
        for (const auto& a : common::interface_addresses()) sources.push_back(a.ip);
    // With 2 ms after each address, a full /24 takes at least 254 x 0.002 = 0.5 s; the settle time
    // then lets late answers be folded.
    for (const auto& prefix : g3_sweep_prefixes(sources))
        for (int i = 1; i <= 254; ++i) {
            std::string ip = prefix + "." + std::to_string(i);
            if (own_.contains(ip)) continue;
            _send(ip, name);
            _send(ip, freq);
            if (!common::sleep_or_stop(stop, G3_SWEEP_PAUSE_S)) return {};
        }
    if (!common::sleep_or_stop(stop, G3_SWEEP_SETTLE_S)) return {};
    std::vector<std::string> found;
    std::lock_guard lock(mutex_);
    // Takes every device in the map, including ones heard before this sweep or now offline, and
    // makes them lasting poll targets.
    for (const auto& d : devices_) {
        found.push_back(d->ip);
        known_.insert(d->ip);
    }
    return found;
}

void SennheiserG3Client::_discovery_loop(std::stop_token stop) {
    // The poll thread starts after the first discovery and ends with this thread.
    std::jthread poll;
    bool first = true;
    while (!stop.stop_requested() && running_) {
        try {
            auto found = _discover(stop);
            if (first && !stop.stop_requested())
                common::log_line(TAG, "discovered " + std::to_string(found.size()) + " receiver(s): " + common::join(found));
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("discovery error: ") + e.what());
        }
        // Reached even when the first discovery threw, so polling starts regardless. On leaving
        // the function, the destructor of poll requests its stop and joins it.
        if (first) {
            first = false;
            if (stop.stop_requested()) break;
            poll = std::jthread([this](std::stop_token s) { _poll_loop(s); });
        }
        if (!common::sleep_or_stop(stop, G3_DISCOVER_EVERY_S)) break;
    }
}

void SennheiserG3Client::_poll_loop(std::stop_token stop) {
    for (int pass = 0; !stop.stop_requested() && running_; ++pass) {
        // An exception leaving a thread function would end the process; caught here, it costs one
        // pass.
        try {
            poll_once(pass, common::now_monotonic());
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("poll error: ") + e.what());
        }
        if (!common::sleep_or_stop(stop, G3_POLL_EVERY_S)) break;
    }
}

}  // namespace backends
