// The Shure client's session loop: one thread for every unit's connection (connects, reads,
// due writes, the silence and write limits, reconnects) and what it folds into the units.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backends/shure_client.h"
#include "backends/shure_discovery.h"
#include "backends/shure_session.h"
#include "common/clock.h"
#include "common/log.h"
#include "platform/poller.h"

namespace backends {
namespace {

constexpr const char* TAG = "[ShureClient]";
constexpr const char* CONN_TAG = "[ShureConn]";

// Due writes and silence are looked at this often per session (the polls are due every 1 s
// at the fastest, the refresh every 60 s).
constexpr double CHECK_EVERY_S = 0.25;
// A pass of the loop handles every unit that has something to read; passes are at least this
// far apart, so about 2,000 meter messages a second make 50 wake-ups and 50 snapshots, not
// 2,000.
constexpr double PASS_MIN_S = 0.02;
constexpr int MAX_EVENTS = 256;

using common::seconds_to_ms;

}  // namespace

bool ShureDeviceConn::queue(std::string_view bytes) {
    std::lock_guard lock(outbox_mutex_);
    if (!outbox_open_ || queued_.size() + bytes.size() > OUTBOX_MAX_BYTES) return false;
    queued_.append(bytes);
    return true;
}

void ShureDeviceConn::open_outbox() {
    std::lock_guard lock(outbox_mutex_);
    outbox_open_ = true;
    queued_.clear();
}

void ShureDeviceConn::close_outbox() {
    std::lock_guard lock(outbox_mutex_);
    outbox_open_ = false;
    queued_.clear();
}

void ShureDeviceConn::take_queued() {
    std::lock_guard lock(outbox_mutex_);
    unsent.append(queued_);
    queued_.clear();
}

// What one loop keeps from pass to pass.
struct ShureClient::LoopState {
    std::vector<std::shared_ptr<ShureDeviceConn>> sessions;   // in adoption order
    double next_adopt = 0;
    std::vector<void*> ready = std::vector<void*>(MAX_EVENTS);
    std::string chunk = std::string(READ_CHUNK_BYTES, '\0');
    std::vector<std::pair<ShureDeviceConn*, std::vector<std::string>>> batch;
    std::vector<ShureDeviceConn*> due;
};

void ShureClient::_session_loop(std::stop_token stop) {
    if (!poller_->valid()) {
        common::log_line(TAG, "Error in polling loop: " + poller_->error());
        return;
    }
    std::stop_callback wake(stop, [this] { _wake(); });
    LoopState loop;
    while (!stop.stop_requested() && polling_) {
        try {
            const double pass_start = common::now_monotonic();
            if (pass_start >= loop.next_adopt) {
                loop.next_adopt = pass_start + POLL_EVERY_S;
                _adopt_units(loop.sessions);
            }
            _run_deadlines(loop, pass_start);
            _write_due(loop, pass_start);
            _flush_all(loop, pass_start);
            int n = poller_->wait(loop.ready, _wait_ms(loop));
            if (n < 0) {
                common::log_line(TAG, std::string("Error in polling loop: wait: ") + std::strerror(errno));
                break;
            }
            _handle_ready(loop, n, common::now_monotonic());
            // Let the next pass gather what arrives meanwhile; a stop still ends the wait.
            double rest = pass_start + PASS_MIN_S - common::now_monotonic();
            if (n > 0 && rest > 0 && !stop.stop_requested())
                poller_->wait_for_wake(seconds_to_ms(rest) + std::chrono::milliseconds{1});
        } catch (const std::exception& e) {
            common::log_line(TAG, std::string("Error in polling loop: ") + e.what());
            if (!common::sleep_or_stop(stop, SWEEP_PAUSE_S)) break;
        }
    }
    for (auto& sp : loop.sessions)
        if (sp->phase != ShureDeviceConn::Phase::waiting) _end_session(*sp, common::now_monotonic());
}

// Connects to start or to give up, and the sessions due a check (writes, silence) into due.
void ShureClient::_run_deadlines(LoopState& loop, double now) {
    loop.due.clear();
    for (auto& sp : loop.sessions) {
        ShureDeviceConn& c = *sp;
        if (c.phase == ShureDeviceConn::Phase::waiting && now >= c.until) {
            _start_connect(c, now);
        } else if (c.phase == ShureDeviceConn::Phase::connecting && now >= c.until) {
            _end_session(c, now);
        } else if (c.phase == ShureDeviceConn::Phase::connected && now - c.last_check >= CHECK_EVERY_S) {
            if (now - c.last_heard > options_.silence_limit_s) {
                common::log_line(CONN_TAG, "No reply from " + c.ip + ", reconnecting");
                _end_session(c, now);
                continue;
            }
            loop.due.push_back(&c);
        }
    }
}

void ShureClient::_start_connect(ShureDeviceConn& c, double now) {
    bool done = false;
    std::error_code ec;
    if (auto to = common::ipv4_endpoint(c.ip, SHURE_PORT)) c.sock = common::connect_start(*to, done, ec);
    if (!c.sock) {
        _disconnected(c.ip);
        c.until = now + RECONNECT_DELAY_S;
        return;
    }
    c.phase = ShureDeviceConn::Phase::connecting;
    c.until = now + CONNECT_TIMEOUT_S;
    poller_->add(c.sock.get(), platform::Poller::OUTPUT, &c);
    if (done) _session_started(c, now);
}

void ShureClient::_session_started(ShureDeviceConn& c, double now) {
    common::log_line(CONN_TAG, "Successfully connected to Shure device at " + c.ip);
    c.phase = ShureDeviceConn::Phase::connected;
    PollInputs inputs = _connected(c.ip);
    c.timer.emplace(now);
    c.last_heard = now;
    c.last_check = -1e9;   // the first poll is due at once
    c.buffer.clear();
    c.unsent.clear();
    c.watching_output = false;
    poller_->change(c.sock.get(), platform::Poller::INPUT, &c);
    c.open_outbox();
    _write(c, c.timer->connect_write(inputs), now);
    _flush(c, now);
}

// The due sessions' writes, from their inputs read under one lock.
void ShureClient::_write_due(LoopState& loop, double now) {
    if (loop.due.empty()) return;
    std::vector<PollInputs> inputs(loop.due.size());
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < loop.due.size(); ++i) _session_inputs_locked(loop.due[i]->ip, inputs[i]);
    }
    for (size_t i = 0; i < loop.due.size(); ++i) {
        ShureDeviceConn& c = *loop.due[i];
        c.last_check = now;
        for (const auto& w : c.timer->due_writes(now, inputs[i])) _write(c, w, now);
    }
}

void ShureClient::_write(ShureDeviceConn& c, std::string_view bytes, double now) {
    if (c.unsent.empty()) c.wrote_at = now;
    c.unsent.append(bytes);
}

void ShureClient::_flush_all(LoopState& loop, double now) {
    for (auto& sp : loop.sessions)
        if (sp->phase == ShureDeviceConn::Phase::connected) _flush(*sp, now);
}

// Writes what the socket takes without waiting; watches for it to turn writable while bytes
// are left, and ends a session whose bytes make no progress within the write limit.
void ShureClient::_flush(ShureDeviceConn& c, double now) {
    while (true) {
        if (c.unsent.empty()) {
            // The outbox waits while the socket has bytes left, so a unit that takes nothing
            // holds at most a full outbox.
            c.wrote_at = now;
            c.take_queued();
            if (c.unsent.empty()) break;
        }
        ssize_t sent = ::send(c.sock.get(), c.unsent.data(), c.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (sent <= 0) {
            common::log_line(CONN_TAG, "Write to " + c.ip + " failed: " + std::strerror(errno));
            return _end_session(c, now);
        }
        c.unsent.erase(0, static_cast<size_t>(sent));
        c.wrote_at = now;
    }
    if (!c.unsent.empty() && now - c.wrote_at > WRITE_LIMIT_S) {
        common::log_line(CONN_TAG, "Write to " + c.ip + " timed out, reconnecting");
        return _end_session(c, now);
    }
    const bool want_output = !c.unsent.empty();
    if (want_output == c.watching_output) return;
    c.watching_output = want_output;
    poller_->change(c.sock.get(), platform::Poller::INPUT | (want_output ? platform::Poller::OUTPUT : 0), &c);
}

// Until the next deadline of any session, the next adoption, or at most a second.
int ShureClient::_wait_ms(const LoopState& loop) const {
    double next = loop.next_adopt;
    for (const auto& sp : loop.sessions) {
        const ShureDeviceConn& c = *sp;
        if (c.phase != ShureDeviceConn::Phase::connected) next = std::min(next, c.until);
        else if (!c.unsent.empty()) next = std::min({next, c.last_check + CHECK_EVERY_S, c.wrote_at + WRITE_LIMIT_S});
        else next = std::min(next, c.last_check + CHECK_EVERY_S);
    }
    const double now = common::now_monotonic();
    return next <= now ? 0 : static_cast<int>(std::min(next - now, 1.0) * 1000) + 1;
}

// Connects that ended, writes the sockets now take, and what arrived, folded in as one batch.
void ShureClient::_handle_ready(LoopState& loop, int n, double now) {
    loop.batch.clear();
    for (int i = 0; i < n; ++i) {
        ShureDeviceConn& c = *static_cast<ShureDeviceConn*>(loop.ready[static_cast<size_t>(i)]);
        if (c.phase == ShureDeviceConn::Phase::connecting) {
            if (common::connect_result(c.sock.get())) _end_session(c, now);
            else _session_started(c, now);
            continue;
        }
        if (c.phase != ShureDeviceConn::Phase::connected) continue;
        if (!c.unsent.empty()) _flush(c, now);
        if (c.phase == ShureDeviceConn::Phase::connected) _read(c, loop, now);
    }
    if (!loop.batch.empty()) _handle_batch(loop.batch, now);
}

void ShureClient::_read(ShureDeviceConn& c, LoopState& loop, double now) {
    ssize_t got = ::recv(c.sock.get(), loop.chunk.data(), loop.chunk.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
        if (got == 0) common::log_line(CONN_TAG, "Socket closed by remote host " + c.ip);
        return _end_session(c, now);
    }
    c.last_heard = now;
    append_capped(c.buffer, ascii_only(std::string_view(loop.chunk.data(), static_cast<size_t>(got))));
    auto messages = cut_messages(c.buffer);
    if (!messages.empty()) loop.batch.emplace_back(&c, std::move(messages));
}

// Leaves a connect or a session: the unit shows offline, and the next connect is due after the
// reconnect delay.
void ShureClient::_end_session(ShureDeviceConn& c, double now) {
    c.close_outbox();
    if (c.sock) {
        poller_->remove(c.sock.get());
        c.sock.reset();
    }
    c.unsent.clear();
    c.watching_output = false;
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

bool ShureClient::_send(ShureDeviceConn& c, std::string_view bytes) {
    if (!c.queue(bytes)) return false;
    _wake();
    return true;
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
