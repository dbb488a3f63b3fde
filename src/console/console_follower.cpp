/*
 * Runs a background thread that turns what a mixing console reports into scene recalls and stores.
 * start hands the thread its own copy of the settings, and _run picks the OSC loop or the TCP loop
 * from the console family. Both loops feed a follower core, which calls the scene hooks and edits
 * a private FollowerReport. _publish then copies that report in under mutex_, so readers are not
 * held up while a scene is being recalled. control_mutex_ orders start and stop; the loops never
 * take it, so a join made while holding it does not block them.
 */
#include "console/console_follower.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "common/clock.h"
#include "common/log.h"
#include "common/net.h"
#include "console/finder.h"
#include "console/sockets.h"

namespace console {
namespace {

constexpr const char* TAG = "[ConsoleFollower]";
constexpr auto NO_HOST_PAUSE = std::chrono::seconds{1};
constexpr auto GREETING_TIMEOUT = std::chrono::seconds{1};
constexpr std::string_view LISTEN_BIND_FAILED = "listen bind failed: ";

using common::seconds_to_ms;

}  // namespace

ConsoleFollower::ConsoleFollower(FollowerHooks hooks) : hooks_(std::move(hooks)) {}

ConsoleFollower::~ConsoleFollower() { stop(); }

bool ConsoleFollower::start(const ConsoleSettings& settings) {
    std::lock_guard control(control_mutex_);
    if (thread_.joinable()) {
        // The old thread is joined before running_ is set below, because _run clears running_ as
        // its last step and would otherwise mark the new follower as stopped. mutex_ must not be
        // held here, since the old thread may still need it to publish.
        thread_.request_stop();
        thread_.join();
    }
    if (!follower_wanted(settings)) return false;
    {
        std::lock_guard lock(mutex_);
        report_.heard.reset();
        report_.target.reset();
        report_.unresolved = false;
    }
    // Set before the thread exists: a run that ends at once, as after a failed bind, then leaves
    // false behind instead of being overwritten with true.
    running_ = true;
    thread_ = std::jthread([this, settings](std::stop_token stop) { _run(stop, settings); });
    return true;
}

void ConsoleFollower::stop() {
    std::lock_guard control(control_mutex_);
    // Harmless when no follower was ever started: a jthread without a thread has no stop state,
    // and the request does nothing.
    thread_.request_stop();
    // From the follower thread itself the thread ends on its own; the next start joins it.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

FollowerReport ConsoleFollower::report() const {
    std::lock_guard lock(mutex_);
    return report_;
}

std::vector<SeenEntry> ConsoleFollower::seen(size_t n) const {
    std::lock_guard lock(mutex_);
    return seen_.newest(n);
}

void ConsoleFollower::forget_seen() {
    std::lock_guard lock(mutex_);
    seen_.clear();
}

void ConsoleFollower::_publish(const FollowerReport& work) {
    std::lock_guard lock(mutex_);
    report_ = work;
}

void ConsoleFollower::_heard(SeenEntry entry) {
    std::lock_guard lock(mutex_);
    seen_.add(std::move(entry));
}

std::vector<std::string> ConsoleFollower::_lan_ips() const {
    return hooks_.lan_ips ? hooks_.lan_ips() : common::host_addresses();
}

void ConsoleFollower::_run(std::stop_token stop, ConsoleSettings settings) {
    // The working copy begins with the published report, so the last scene number and result stay
    // visible across a restart until something replaces them.
    FollowerReport work = report();
    try {
        if (transport_of(resolved_family(settings)) == Transport::osc) _run_osc(stop, settings, work);
        else _run_tcp(stop, settings, work);
    } catch (const std::exception& e) {
        common::log_line(TAG, std::string("stopped: ") + e.what());
    }
    running_ = false;
}

// ---- OSC over UDP ----

void ConsoleFollower::_run_osc(std::stop_token stop, const ConsoleSettings& s, FollowerReport& work) {
    OscFollowerCore core(s, common::now_monotonic());
    // The search runs on the follower thread and holds up the loop for its window, though a stop
    // request is passed along to cut it short. Results come sorted by address text, so of two
    // consoles with the same name the first in that order wins.
    auto find_named = [&]() -> std::optional<std::string> {
        DiscoveryOptions options{FOLLOWER_DISCOVERY_WINDOW_S, _lan_ips(), stop};
        for (const auto& found : discover_consoles(options))
            if (found.name == s.name) return found.ip;
        return std::nullopt;
    };

    std::error_code ec;
    common::Fd fd;
    if (core.listen_mode()) {
        fd = common::open_udp("", s.listen_port, {}, ec);
        if (!fd) {
            work.result = std::string(LISTEN_BIND_FAILED) + ec.message();
            work.ts = common::now_epoch();
            _publish(work);
            common::log_line(TAG, "UDP " + std::to_string(s.listen_port) + ": " + ec.message());
            return;
        }
    } else {
        // An empty name skips the search and leaves the configured address. The outcome is
        // published before the socket is opened, so the target shows even if that fails.
        core.start_poll(s.name.empty() ? std::nullopt : find_named(), work);
        _publish(work);
        fd = common::open_udp("", 0, {}, ec);
        if (!fd) {
            common::log_line(TAG, "UDP socket: " + ec.message());
            return;
        }
    }

    // The console's endpoint: looked up when the target changes, and again at every poll
    // while a host name does not resolve.
    std::optional<HostPort> looked_up;
    std::optional<sockaddr_in> to;
    std::string to_ip;
    auto query_name = [&](int64_t index) {
        return osc_query(core.target(), scene_name_address(index), QUERY_TIMEOUT_S, stop);
    };

    common::Datagram d;
    while (!stop.stop_requested()) {
        double mono = common::now_monotonic();
        if (core.rediscovery_due(mono)) {
            auto ip = find_named();
            // The clock is read again because the search took time; the next rediscovery interval
            // counts from its end.
            auto moved = core.rediscovered(common::now_monotonic(), ip, work);
            _publish(work);
            if (moved && hooks_.console_moved) hooks_.console_moved(*moved);
        }
        auto sends = core.due_sends(mono);
        // A host name is resolved once per target, not on every pass. After a failed lookup, the
        // non-empty sends of the next poll trigger another try, which keeps retries at the polling
        // pace.
        if (core.target() && (looked_up != core.target() || (!to && !sends.empty()))) {
            looked_up = core.target();
            to = resolve_ipv4(looked_up->host, looked_up->port);
            // Without an address this becomes empty, which matches no sender, so in polling mode
            // every datagram is dropped until the lookup succeeds.
            to_ip = to ? common::ipv4_text(to->sin_addr) : "";
        }
        if (to)
            for (const auto& bytes : sends) common::send_datagram(fd.get(), *to, bytes);

        common::Received r =
            common::receive_datagram(fd.get(), d, FOLLOWER_RECEIVE_BYTES, seconds_to_ms(FOLLOWER_RECEIVE_TIMEOUT_S), stop);
        if (r == common::Received::timeout) continue;
        if (r == common::Received::error) {
            common::sleep_or_stop(stop, seconds_to_ms(RECEIVE_ERROR_PAUSE_S));
            continue;
        }
        // Polling, only the console's own answers count: anyone else on the network could
        // otherwise recall scenes by writing to this port.
        if (!core.listen_mode() && d.from_ip != to_ip) continue;
        auto messages = decode_osc_packet(d.bytes);
        if (!messages) continue;
        for (const auto& msg : *messages) {
            // Times are taken per message, since handling the one before may have waited for a
            // recall or a name query.
            FollowerNow now{common::now_monotonic(), common::now_epoch()};
            _heard(seen_from_osc(msg, now.epoch));
            core.on_message(msg, now, hooks_.scenes, query_name, work);
        }
        _publish(work);
    }
}

// ---- Yamaha and Allen & Heath over TCP ----

void ConsoleFollower::_run_tcp(std::stop_token stop, const ConsoleSettings& s, FollowerReport& work) {
    const Transport transport = transport_of(resolved_family(s));
    const HostPort hp = split_console_address(s.addr, default_port(transport));
    // The core outlives the connections, so a console that reports the same scene again after a
    // reconnect does not cause a second recall.
    TcpFollowerCore core(s);
    while (!stop.stop_requested()) {
        // With no host there is nothing to retry; the thread idles until it is stopped, and
        // running() stays true meanwhile.
        if (hp.host.empty()) {
            common::sleep_or_stop(stop, NO_HOST_PAUSE);
            continue;
        }
        std::string failure;
        if (auto to = resolve_ipv4(hp.host, hp.port); !to) {
            failure = "unknown host " + hp.host;
        } else {
            std::error_code ec;
            common::Fd fd = common::connect_within(*to, seconds_to_ms(TCP_CONNECT_TIMEOUT_S), ec, stop);
            if (!fd) {
                failure = ec.message();
            } else {
                auto greeting = tcp_greeting(transport, s.bank);
                if (!greeting.empty()) common::write_all(fd.get(), greeting, GREETING_TIMEOUT);
                // An established connection already counts as hearing the console, before it has
                // sent a byte.
                work.heard = common::now_epoch();
                work.target = hp.host;
                work.unresolved = false;
                _publish(work);
                failure = _read_tcp(stop, fd.get(), transport, core, work);
            }
        }
        if (stop.stop_requested()) break;
        // An empty failure means the console closed the connection normally; the last result is
        // kept, and the reconnect pause below still applies.
        if (!failure.empty()) {
            work.result = tcp_failure_text(transport, failure);
            work.ts = common::now_epoch();
            _publish(work);
        }
        common::sleep_or_stop(stop, seconds_to_ms(TCP_RECONNECT_DELAY_S));
    }
}

std::string ConsoleFollower::_read_tcp(std::stop_token stop, int fd, Transport transport, TcpFollowerCore& core,
                                       FollowerReport& work) {
    // A fresh parser for each connection keeps input left unfinished by a broken one from being
    // joined to the next.
    TcpParser parser(transport);
    char buf[TCP_RECEIVE_BYTES];
    while (!stop.stop_requested()) {
        // Waiting in short slices lets the loop notice a stop request on a silent connection. The
        // read after it needs no time-out of its own, and EAGAIN merely means another wait.
        if (!common::wait_ready(fd, POLLIN, STOP_SLICE)) continue;
        long n = common::read_within(fd, buf, sizeof buf, std::chrono::milliseconds{0});
        if (n == 0) return "";   // the console closed the connection
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::error_code(errno, std::system_category()).message();
        }
        double epoch = common::now_epoch();
        FeedResult fed = core.on_bytes(parser, std::string_view(buf, static_cast<size_t>(n)), epoch, hooks_.scenes, work);
        for (const auto& heard : fed.heard) _heard(seen_from_heard(heard, epoch));
        _publish(work);
    }
    return "";
}

}  // namespace console
