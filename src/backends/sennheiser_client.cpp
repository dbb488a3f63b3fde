/*
 * Finds Sennheiser receivers, keeps one connection for each address and publishes what they report
 * as immutable snapshots. A discovery thread attaches the configured addresses and those heard
 * over mDNS; attach probes the protocol and starts a connection, whose loop polls and folds
 * answers into the device through _update. Each visible change ends in _publish_locked, which
 * copies the devices into a new map for snapshot() to hand out. mutex_ guards the devices,
 * connections and login state, snapshot_mutex_ just the published pointer, and thread_mutex_
 * starting and stopping. Network waits are made without mutex_, so a silent receiver does not hold
 * up the others.
 */
#include "backends/sennheiser_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "backends/sennheiser_conns.h"
#include "backends/sennheiser_protocol.h"
#include "backends/shure_discovery.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"

namespace backends {
namespace {

using std::chrono::milliseconds;

const char* const TAG = "[Sennheiser]";
const char* const MDNS_GROUP = "224.0.0.251";
constexpr uint16_t MDNS_PORT = 5353;

// An unset variable and an empty one both come back as "", so callers need not tell them apart.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The leading number of the variable as read (std::stoi, std::stod); fallback when it is unset,
// blank or starts with no number.
template <class T, class Read>
T env_number(const char* name, T fallback, Read read) {
    std::string v = common::trim(env(name));
    if (v.empty()) return fallback;
    try {
        // A number with trailing text counts, so "12abc" gives 12. Text without a number and a
        // number too large for the type both throw, and both end in the fallback.
        return read(v);
    } catch (const std::exception&) {
        return fallback;
    }
}

int env_int(const char* name, int fallback) {
    return env_number(name, fallback, [](const std::string& v) { return std::stoi(v); });
}

double env_double(const char* name, double fallback) {
    return env_number(name, fallback, [](const std::string& v) { return std::stod(v); });
}

Json sorted(const std::set<std::string>& s) { return Json(std::vector<std::string>(s.begin(), s.end())); }

}  // namespace

// Addresses from the settings come first, then those of the environment; the first mention fixes
// the place and repeats are dropped. User and password fall back to the environment separately, so
// one can come from each source.
SennheiserOptions senn_options(const SennSettings& settings, const std::filesystem::path& data_folder) {
    SennheiserOptions o;
    std::vector<std::string> ips = settings.ips;
    for (const auto& e : senn_ips_from(Json(env("SENNHEISER_IPS")))) ips.push_back(e);
    for (const auto& ip : ips)
        if (allowed_address(ip) && std::find(o.ips.begin(), o.ips.end(), ip) == o.ips.end()) o.ips.push_back(ip);
    o.v2_user = settings.v2_user.empty() ? env("SENN_SSCV2_USER") : settings.v2_user;
    o.v2_pass = settings.password.empty() ? env("SENN_SSCV2_PASS") : settings.password;
    o.data_folder = data_folder;
    o.ssc_port = env_int("SENN_SSC_PORT", 45);
    // TCP is off unless the variable is exactly 1, whereas mDNS below is on unless its variable is
    // exactly 0.
    o.ssc_tcp = common::trim(env("SENN_SSC_TCP")) == "1";
    o.v2_port = env_int("SENN_SSCV2_PORT", 443);
    // The lower bounds catch odd settings: a negative interval becomes 0, and a slow-round count
    // of 0 or less becomes 1.
    o.v2_fast_s = std::max(0.0, env_double("SENN_SSCV2_FAST", 0.4));
    o.v2_slow_every = std::max(1, env_int("SENN_SSCV2_SLOW_EVERY", 6));
    o.mdns = common::trim(env("SENN_MDNS")) != "0";
    return o;
}

// ---- the backend ----

SennheiserClient::SennheiserClient(SennheiserOptions options) : options_(std::move(options)) {
    if (!options_.data_folder.empty()) certs_ = load_senn_certs(options_.data_folder);
    // Starting from an empty map means snapshot() has a map to return before any receiver has
    // answered.
    snapshot_ = std::make_shared<DeviceMap>();
}

// stop_polling moves the connections to retired_, and they are joined here. The list is taken out
// under the lock but joined without it, because a connection finishing its round may still need
// mutex_ for _update or _mark_offline; waiting with the lock held would deadlock.
SennheiserClient::~SennheiserClient() {
    stop_polling();
    std::vector<std::shared_ptr<SennConn>> all;
    {
        std::lock_guard lock(mutex_);
        all = std::move(retired_);
    }
    for (auto& c : all) c->join();
}

// Takes only snapshot_mutex_, so readers do not wait for work done under mutex_. The map they hold
// stays unchanged while later ones are published.
Snapshot SennheiserClient::snapshot() {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

// The caller holds mutex_; snapshot_mutex_ is taken second, and that order must be kept elsewhere.
// Each device is copied, so later edits to devices_ cannot reach a published map. order_ gives the
// order of first appearance, which the lookup in devices_ follows.
void SennheiserClient::_publish_locked() {
    auto map = std::make_shared<DeviceMap>();
    for (const auto& ip : order_)
        if (auto i = devices_.find(ip); i != devices_.end()) map->devices.push_back(std::make_shared<const Device>(i->second));
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(map);
}

// Creates the device on first use and tells change so through its flag, letting it fill in the
// fixed fields once. change runs with mutex_ held and before publishing, so readers see all its
// edits together, and a slow one delays every other user of the lock.
void SennheiserClient::_update(const std::string& ip, const std::function<void(Device&, bool)>& change) {
    std::lock_guard lock(mutex_);
    auto [it, added] = devices_.try_emplace(ip);
    if (added) order_.push_back(ip);
    change(it->second, added);
    _publish_locked();
}

// Only the online flags of the device and its channels change; the last known values stay. An
// address that never answered has no device, and none is created for it.
void SennheiserClient::_mark_offline(const std::string& ip) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(ip);
    if (it == devices_.end()) return;
    it->second.online = false;
    for (auto& [n, ch] : it->second.channels) ch.set_flag(Key::online, false);
    _publish_locked();
}

// bad_pass_ is kept even when no device exists yet, so health() can report the address before
// there is a record to show the fault on.
void SennheiserClient::_set_bad_pass(const std::string& ip, bool bad) {
    std::lock_guard lock(mutex_);
    if (bad) bad_pass_.insert(ip);
    else bad_pass_.erase(ip);
    _show_fault_locked(ip, UnitFault::bad_password, bad);
}

void SennheiserClient::_set_refusing(const std::string& ip, bool refusing) {
    std::lock_guard lock(mutex_);
    _show_fault_locked(ip, UnitFault::refuses_commands, refusing);
}

// The caller holds mutex_. A device shows one fault at a time: switching one on replaces the
// current one, switching one off clears it only if it is the one shown. With cert_changed showing,
// for example, clearing bad_password changes nothing. An unchanged fault returns early and saves a
// publish.
void SennheiserClient::_show_fault_locked(const std::string& ip, UnitFault fault, bool on) {
    auto it = devices_.find(ip);
    if (it == devices_.end()) return;
    UnitFault& now = it->second.fault;
    const UnitFault next = on ? fault : (now == fault ? UnitFault::none : now);
    if (next == now) return;
    now = next;
    _publish_locked();
}

// Returns the fingerprint trusted for this address, which is the presented one only if none was
// known or it matches. The caller has to compare the two. Reading the file, adding and saving
// happen under one lock, so two connections cannot overwrite each other's new entries.
std::string SennheiserClient::_trust_on_first_use(const std::string& ip, const std::string& presented) {
    std::lock_guard lock(mutex_);
    // Another writer (a trust from the settings screen) may have changed the file since.
    if (!options_.data_folder.empty())
        for (const auto& [known_ip, fp] : load_senn_certs(options_.data_folder)) certs_[known_ip] = fp;
    // try_emplace leaves an existing entry alone, so a different certificate never replaces a
    // trusted one here.
    auto [it, added] = certs_.try_emplace(ip, presented);
    if (added) {
        common::log_line(TAG, "Trusting the certificate first seen at " + ip + " (" + presented + ")");
        if (!options_.data_folder.empty()) save_senn_certs(options_.data_folder, certs_);
    }
    return it->second;
}

std::string SennheiserClient::_trusted(const std::string& ip) {
    std::lock_guard lock(mutex_);
    auto it = certs_.find(ip);
    return it == certs_.end() ? "" : it->second;
}

void SennheiserClient::_set_cert_changed(const std::string& ip, const std::string& trusted, const std::string& presented) {
    std::lock_guard lock(mutex_);
    // Logged once for each change, not on each retry; _clear_cert_changed removes the entry and so
    // arms the message again. The stored pair is still refreshed each time.
    if (!cert_changed_.count(ip))
        common::log_line(TAG, "Certificate changed at " + ip + ": no login is sent until it is trusted");
    cert_changed_[ip] = {trusted, presented};
    _show_fault_locked(ip, UnitFault::cert_changed, true);
}

void SennheiserClient::_clear_cert_changed(const std::string& ip) {
    std::lock_guard lock(mutex_);
    cert_changed_.erase(ip);
    _show_fault_locked(ip, UnitFault::cert_changed, false);
}

// Built under mutex_ so that the counts and lists belong to the same moment. It counts as
// configured when addresses were given or a receiver was found.
std::optional<Json> SennheiserClient::health() {
    std::lock_guard lock(mutex_);
    Json changed = Json::array();
    for (const auto& [ip, fps] : cert_changed_) changed.push_back(Json{{"ip", ip}, {"trusted", fps.first}, {"presented", fps.second}});
    return Json{{"name", "Sennheiser"},
                {"configured", !options_.ips.empty() || !found_.empty()},
                {"connected", conns_.size()},
                {"devices", devices_.size()},
                {"found", sorted(found_)},
                {"needs_pass", sorted(needs_pass_)},
                {"bad_pass", sorted(bad_pass_)},
                {"cert_changed", changed},
                {"has_pass", !options_.v2_user.empty() && !options_.v2_pass.empty()}};
}

bool SennheiserClient::identify(const std::string& ip, std::optional<int>) {
    // The shared pointer keeps the connection alive after the lock is released, so a stop_polling
    // in between cannot destroy it. Sending happens outside the lock because it can take seconds.
    std::shared_ptr<SennConn> conn;
    {
        std::lock_guard lock(mutex_);
        if (auto it = conns_.find(ip); it != conns_.end()) conn = it->second;
    }
    return conn && conn->identify();
}

void SennheiserClient::start_polling() {
    std::lock_guard lock(thread_mutex_);
    if (polling_) return;
    // Set before the thread starts, since the loop ends as soon as it finds polling_ false. A
    // second call while polling returns above and starts nothing.
    polling_ = true;
    discovery_ = std::jthread([this](std::stop_token stop) { _discovery_loop(stop); });
}

// The order matters. polling_ is cleared and sleepers are woken first, then discovery is joined
// before mutex_ is taken, as attach needs that lock to finish. Once discovery has ended it can add
// no connection behind the loop below. Connections are only told to stop here and are joined in
// the destructor.
void SennheiserClient::stop_polling() {
    std::lock_guard tl(thread_mutex_);
    polling_ = false;
    discovery_.request_stop();
    wake_.notify_all();
    // A thread cannot join itself, so a call from the discovery thread skips the wait.
    if (discovery_.joinable() && discovery_.get_id() != std::this_thread::get_id()) discovery_.join();
    std::lock_guard lock(mutex_);
    for (auto& [ip, c] : conns_) {
        c->stop();
        retired_.push_back(c);
    }
    conns_.clear();
}

// Removes records, not connections: a receiver still in conns_ that answers again is added anew by
// _update, at the end of the order.
int SennheiserClient::purge_offline() {
    std::lock_guard lock(mutex_);
    int removed = 0;
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (device_online(it->second)) {
            ++it;
            continue;
        }
        // Must come before the erase below, which destroys the key that it->first refers to.
        order_.erase(std::remove(order_.begin(), order_.end(), it->first), order_.end());
        it = devices_.erase(it);
        ++removed;
    }
    if (removed) _publish_locked();
    return removed;
}

// Sleeps until the time is up, polling stops or running turns false. The condition is checked
// before waiting, so a nap begun after a stop returns at once. mutex_ is released while asleep.
void SennheiserClient::_nap(double seconds, const std::atomic<bool>& running) {
    common::MutexLock lock(mutex_);
    wake_.wait_for(lock.native(), common::seconds_to_ms(seconds), [&] { return !polling_ || !running; });
}

void SennheiserClient::_discovery_loop(std::stop_token stop) {
    // Discovery has no running flag of its own, so its naps end early only through polling_.
    const std::atomic<bool> always{true};
    while (!stop.stop_requested() && polling_) {
        for (const auto& ip : options_.ips) {
            if (!polling_) return;
            // Caught for each address so that one failure does not keep the rest from being
            // attached; an exception leaving the thread would end the process. Addresses already
            // connected return from attach at once, so each round just retries the others.
            try {
                attach(ip, true);
            } catch (const std::exception& e) {
                common::log_line(TAG, "attach " + ip + " failed: " + e.what());
            }
        }
        if (options_.mdns && polling_) {
            try {
                mdns_browse();
            } catch (const std::exception&) {
                // A browse that fails finds nothing this round.
            }
        }
        _nap(SENN_DISCOVERY_EVERY_S, always);
    }
}

namespace {

bool ssc1_answers(const std::string& ip, int port) {
    auto to = common::ipv4_endpoint(ip, static_cast<uint16_t>(port));
    if (!to) return false;
    std::error_code ec;
    common::Fd fd = common::open_udp("", 0, {}, ec);
    if (!fd || !common::send_datagram(fd.get(), *to, ssc1_ping())) return false;
    // The address is turned back into text from its binary form, so that the comparison with
    // from_ip does not depend on how it was typed.
    const std::string asked = common::ipv4_text(to->sin_addr);
    const double end = common::now_monotonic() + SENN_PROBE_TIMEOUT_S;
    common::Datagram reply;
    while (true) {
        // The time left is worked out anew for each wait, so datagrams from other hosts cannot
        // stretch the probe beyond its limit.
        double left = end - common::now_monotonic();
        if (left <= 0) return false;
        common::Received got = common::receive_datagram(fd.get(), reply, 4096, common::seconds_to_ms(left));
        if (got == common::Received::error) return false;
        if (got == common::Received::timeout) continue;
        if (reply.from_ip != asked) continue;   // only the receiver asked
        return common::trim(reply.bytes).starts_with("{");
    }
}

// Only tests that the port accepts a connection; nothing is sent, and the socket is not kept.
bool tcp_open(const std::string& ip, int port) {
    auto to = common::ipv4_endpoint(ip, static_cast<uint16_t>(port));
    if (!to) return false;
    std::error_code ec;
    return common::connect_within(*to, common::seconds_to_ms(SENN_PROBE_TIMEOUT_S), ec).valid();
}

}  // namespace

// The first check avoids probing an address that is connected already. The probes then run without
// the lock, as each may wait for its full time-out, and polling_ is checked again so that no
// connection starts after a stop.
void SennheiserClient::attach(const std::string& ip, bool configured) {
    {
        std::lock_guard lock(mutex_);
        if (conns_.count(ip) || !polling_) return;
    }
    bool v1 = ssc1_answers(ip, options_.ssc_port);
    // The v2 port is tried only when v1 gave no answer, so a receiver that speaks both is attached
    // as v1.
    bool v2 = !v1 && tcp_open(ip, options_.v2_port);
    std::lock_guard lock(mutex_);
    if (!polling_) return;
    // An address that was merely heard is forgotten when neither probe succeeds. A configured one
    // goes on and gets a v1 connection, whose own loop keeps retrying until the receiver is
    // switched on.
    if (!configured && !v1 && !v2) {
        found_.erase(ip);
        return;
    }
    found_.insert(ip);
    // Without a full login no v2 connection is made; the address is listed in needs_pass_ and,
    // being absent from conns_, is probed again in a later round.
    if (!v1 && v2 && (options_.v2_user.empty() || options_.v2_pass.empty())) {
        needs_pass_.insert(ip);
        return;
    }
    needs_pass_.erase(ip);
    std::shared_ptr<SennConn> conn;
    if (v2 && !v1) conn = std::make_shared<Ssc2Conn>(*this, ip, options_.v2_user, options_.v2_pass);
    else conn = std::make_shared<Ssc1Conn>(*this, ip);
    common::log_line(TAG, "Attached " + ip + (v2 && !v1 ? " (SSC v2)" : " (SSC v1)"));
    conns_[ip] = conn;
    conn->start();
}

void SennheiserClient::mdns_browse() {
    std::error_code ec;
    common::Fd send = common::open_udp("", 0, {.reuse_address = true, .multicast_ttl = 2}, ec);
    if (!send) return;
    // Answers come to the group (the listen socket) or, for a querier off port 5353, straight
    // back to the sending socket.
    common::Fd listen = common::open_udp("", MDNS_PORT, {.reuse_address = true}, ec);
    // join_group reports failure as true. The browse then goes on with direct answers to the
    // sending socket.
    if (listen && common::join_group(listen.get(), MDNS_GROUP, "")) listen.reset();
    auto group = common::ipv4_endpoint(MDNS_GROUP, MDNS_PORT);
    for (const char* service : {"_ssc._udp", "_ssc._tcp", "_ssc-https._tcp"})
        common::send_datagram(send.get(), *group, mdns_query(service));
    const double end = common::now_monotonic() + SENN_MDNS_LISTEN_S;
    std::vector<std::string> heard;
    const int fds[] = {send.get(), listen.get()};
    common::Datagram answer;
    while (polling_ && common::now_monotonic() < end) {
        // Waiting in steps of half a second lets the loop notice a stop soon, rather than after
        // the whole listening time.
        if (common::receive_datagram(fds, answer, 4096, milliseconds(500)) != common::Received::datagram) continue;
        if (answer.bytes.empty() || !is_ssc_mdns_answer(answer.bytes)) continue;
        const std::string& ip = answer.from_ip;
        if (allowed_address(ip) && std::find(heard.begin(), heard.end(), ip) == heard.end()) heard.push_back(ip);
    }
    // Both sockets are closed before attaching, since the probes can take a while and the mDNS
    // port is not needed for them.
    send.reset();
    listen.reset();
    for (const auto& ip : heard) attach(ip, false);
}

// ---- connections ----

bool SennConn::going() const { return running_ && owner_._polling(); }

// The caller holds sock_mutex_. An open socket is reused, and a fresh one sends the subscription
// at once, so every reconnect renews it. Over UDP, success does not mean that a receiver is there;
// only an answer shows that.
bool Ssc1Conn::_open_locked() {
    if (sock_) return true;
    auto to = common::ipv4_endpoint(ip_, static_cast<uint16_t>(owner_.options().ssc_port));
    if (!to) return false;
    std::error_code ec;
    if (owner_.options().ssc_tcp) {
        sock_ = common::connect_within(*to, common::seconds_to_ms(2.0), ec);
    } else {
        sock_ = common::connect_udp(*to, ec);
    }
    if (!sock_) return false;
    // A receiver that ignores it still answers polls.
    (void)common::write_all(sock_.get(), subscribe_, common::seconds_to_ms(1.0));
    return true;
}

bool Ssc1Conn::_send(const std::string& msg) {
    std::lock_guard lock(sock_mutex_);
    if (!_open_locked()) return false;
    if (common::write_all(sock_.get(), msg, common::seconds_to_ms(1.0))) return true;
    // Dropping the socket makes the next _send open a new one and subscribe again.
    sock_.reset();
    return false;
}

// Stops at the first channel that cannot be sent to; the channels before it have already been
// asked by then. It may run on another thread than run(), which is why _send locks the socket.
bool Ssc1Conn::identify() {
    for (int n = 1; n <= SSC1_CHANNELS; ++n)
        if (!_send(ssc1_identify(n))) return false;
    return true;
}

std::optional<std::vector<Json>> Ssc1Conn::_read_answers() {
    int fd;
    {
        // Held only to copy the descriptor, so that identify() can send while this waits for an
        // answer.
        std::lock_guard lock(sock_mutex_);
        fd = sock_.get();
    }
    if (fd < 0) return std::nullopt;
    const bool tcp = owner_.options().ssc_tcp;
    std::string buf(SSC1_READ_MAX, '\0');
    std::vector<std::string> lines;
    const double deadline = common::now_monotonic() + 1.0;
    // The first answer within the time-out; then what else has come (subscribed meters, the
    // rest of a long answer over TCP) without waiting, oldest first.
    for (int reads = 0; reads < SSC1_READS_PER_POLL; ++reads) {
        // The wait lasts only until the first full line. If it comes after 0.3 s, later reads wait
        // 0 s; if those bytes were just part of a TCP line, 0.7 s remain for the rest.
        const double left = lines.empty() ? std::max(0.0, deadline - common::now_monotonic()) : 0.0;
        long n = common::read_within(fd, buf.data(), buf.size(), common::seconds_to_ms(left));
        // Zero bytes over TCP mean the other end closed. Lines gathered before that are still
        // used, and the loss shows on the next poll.
        if (n < 0 || (n == 0 && tcp)) {
            if (lines.empty()) return std::nullopt;
            break;
        }
        const std::string text = common::to_valid_utf8(std::string_view(buf.data(), static_cast<size_t>(n)), false);
        if (tcp) {
            for (auto& line : framer_.feed(text)) lines.push_back(std::move(line));
            if (framer_.overflowed()) return std::nullopt;
        } else {
            const std::string trimmed = common::trim(text);
            // An empty datagram is read as an empty object, so it counts as an answer without
            // changing values.
            for (auto& line : ssc1_lines(trimmed.empty() ? "{}" : trimmed)) lines.push_back(std::move(line));
        }
    }
    std::vector<Json> trees;
    for (const auto& line : lines) {
        Json tree = common::parse_json(line);
        // One line that is not JSON rejects the whole batch, and run() then treats it like a lost
        // connection.
        if (tree.is_discarded()) return std::nullopt;
        trees.push_back(std::move(tree));
    }
    if (trees.empty()) return std::nullopt;
    return trees;
}

// Each round sends one poll and reads its answers. Success updates the device and pauses; failure
// to send, read or parse drops the socket, shows the device offline and waits before retrying.
// Both naps watch running_, so stopping cuts them short.
void Ssc1Conn::run() {
    std::string poll = ssc1_poll(asked_);
    while (going()) {
        std::optional<std::vector<Json>> trees;
        if (_send(poll)) trees = _read_answers();
        if (trees) {
            // Addresses the receiver does not know are asked no more (nor subscribed): the next
            // poll goes out at once without them.
            bool learned = false;
            // ssc1_forget stands first so that it runs for each tree; the other way round, ||
            // would skip it once one tree had taught something.
            for (const auto& tree : *trees) learned = ssc1_forget(asked_, ssc1_error_paths(tree)) || learned;
            const double now = common::now_monotonic();
            owner_._update(ip_, [&](Device& d, bool added) {
                if (added) {
                    d.ip = ip_;
                    d.model = "Sennheiser (SSC)";
                    d.device_id = "Sennheiser";
                    d.serial = "";   // published as "" until a unit names its serial
                    d.vendor = "Sennheiser";
                }
                // All trees are folded in one _update, oldest first, so newer values win and one
                // snapshot is published for the whole batch.
                for (const auto& tree : *trees) fold_ssc1_tree(d, tree, asked_, last_audio_, now);
            });
            if (learned && !asked_.empty()) {
                poll = ssc1_poll(asked_);
                std::string sub = ssc1_subscribe(asked_);
                {
                    // subscribe_ is read by _open_locked under this lock, possibly from an
                    // identify() call, so it is replaced under it too. The block ends before
                    // _send, which takes the same lock.
                    std::lock_guard lock(sock_mutex_);
                    subscribe_ = sub;
                }
                (void)_send(sub);
                continue;
            }
            owner_._nap(SSC1_POLL_PAUSE_S, running_);
            continue;
        }
        {
            std::lock_guard lock(sock_mutex_);
            sock_.reset();
        }
        // Half a line left from the old TCP stream would otherwise be joined to the first bytes of
        // the new one.
        framer_ = Ssc1Framer{};
        owner_._mark_offline(ip_);
        owner_._nap(SENN_RETRY_S, running_);
    }
}

}  // namespace backends
