#include "server/frame_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "common/log.h"
#include "platform/host_system.h"
#include "server/request_parse.h"
#include "server/request_reader.h"

namespace server::frame {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t READ_BUFFER_LIMIT = HEADER_LIMIT + 64 * 1024;   // bodies go to the parser's own string
constexpr size_t WORKER_READ = 16 * 1024;    // what a worker reads of a request that came
constexpr size_t LINGER_BYTES = 1 << 20;     // read and dropped after our last answer
constexpr auto LINGER_TIME = std::chrono::milliseconds{500};   // each read of it
constexpr auto LINGER_TOTAL = std::chrono::seconds{2};         // all of it

// A close with unread input (a refused upload still arriving) would reset the connection and
// could destroy the answer before the peer reads it: end our side, then let the peer's bytes
// drain for a moment.
void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    RawConnection raw(fd);
    char sink[16384];
    size_t drained = 0;
    const auto end = Clock::now() + LINGER_TOTAL;
    while (drained < LINGER_BYTES && Clock::now() < end) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        long n = raw.read_some(sink, sizeof sink, std::min<std::chrono::milliseconds>(LINGER_TIME, left));
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

}  // namespace

Connection::Connection() : buffer(READ_BUFFER_LIMIT) {}

int64_t steady_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

ConnectionRunner::ConnectionRunner(Handler handler, FailureAnswer on_failure, const FrameLimits& limits)
    : limits_(limits), handler_(std::move(handler)), on_failure_(std::move(on_failure)), table_(limits_) {}

LoopPool::EventHandler ConnectionRunner::_event_handler() {
    return [self = shared_from_this()](void* tag) { self->_on_event(static_cast<Connection*>(tag)); };
}

void ConnectionRunner::start() { pool_.start(_event_handler()); }

void ConnectionRunner::tick() {
    table_.expire_waiting(false);
    pool_.supervise(_event_handler());
}

void ConnectionRunner::close_waiting() {
    table_.expire_waiting(true);   // connections between requests close; the others once answered
    pool_.end_when_idle();
}

void ConnectionRunner::admit(common::Fd socket, const std::string& peer) {
    auto c = std::make_shared<Connection>();
    c->socket = std::move(socket);
    c->peer = peer;
    c->counted = !is_loopback_peer(peer);
    if (!table_.admit(*c)) return;   // over the limit: the socket closes with c
    c->runner = shared_from_this();
    c->loop = pool_.next_loop();
    int one = 1;
    ::setsockopt(c->socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    _wait_in_loop(std::move(c), Connection::awaiting_request);   // its first request is read by a worker
}

// Puts a connection into its loop: to wait for its next request, or until the socket takes
// more of its answer. From the moment it is watched another worker may own it, so nothing
// here touches it after the watch.
void ConnectionRunner::_wait_in_loop(Shared c, Connection::Phase phase) {
    if (phase == Connection::awaiting_request) c->answer.clear();
    c->waiting_since.store(steady_ns());
    c->phase.store(phase);
    pool_.enter();
    if (pool_.stopping()) {
        pool_.leave();
        if (phase == Connection::awaiting_request) {
            _close(*c, false);
        } else {   // the answer still goes out
            c->phase.store(Connection::owned);
            c->errand = Connection::Errand::finish_answer;
            _hand_to_own_thread(std::move(c));
        }
        return;
    }
    Connection* raw = c.get();
    raw->self_while_waiting = std::move(c);
    const bool first = !raw->watched;
    raw->watched = true;
    const auto want = phase == Connection::awaiting_request ? LoopPool::Want::request : LoopPool::Want::writable;
    if (!pool_.watch(raw->loop, raw->socket.get(), want, raw, first)) {
        c = std::move(raw->self_while_waiting);
        pool_.leave();
        _close(*c, false);
    }
}

// A worker took the event of a connection waiting in its loop.
void ConnectionRunner::_on_event(Connection* waiting) {
    Shared c = std::move(waiting->self_while_waiting);
    pool_.leave();
    int was = Connection::awaiting_request;
    if (c->phase.compare_exchange_strong(was, Connection::owned)) {
        const Step step = _read_what_came(*c);
        _go_on(std::move(c), step, true);
        return;
    }
    if (was != Connection::awaiting_room || !c->phase.compare_exchange_strong(was, Connection::owned)) {
        _close(*c, false);   // evicted or expired
        return;
    }
    const Step step = _send_more(*c);
    _go_on(std::move(c), step, true);
}

void ConnectionRunner::_go_on(Shared c, Step step, bool on_worker) {
    switch (step) {
        case Step::wait_request: _wait_in_loop(std::move(c), Connection::awaiting_request); return;
        case Step::wait_room: _wait_in_loop(std::move(c), Connection::awaiting_room); return;
        case Step::to_own_thread: _hand_to_own_thread(std::move(c)); return;
        case Step::drop: _close(*c, false); return;
        case Step::next_request:
        case Step::close:
            if (!on_worker) {
                _close(*c, true);
                return;
            }
            c->errand = Connection::Errand::close_lingering;   // the lingering waits: not on a worker
            _hand_to_own_thread(std::move(c));
            return;
    }
}

void ConnectionRunner::_hand_to_own_thread(Shared c) {
    try {
        std::thread([self = shared_from_this(), c] { self->_serve_on_own_thread(c); }).detach();
    } catch (const std::exception&) {
        _close(*c, false);
    }
}

void ConnectionRunner::_serve_on_own_thread(Shared c) {
    platform::name_this_thread("http_conn");
    using Errand = Connection::Errand;
    // A stream or an upgrade handed over while the server stops never begins.
    const Response& r = c->answer.response;
    if (pool_.stopping() && c->errand == Errand::send_answer && (r.stream || r.upgrade)) c->errand = Errand::close_lingering;
    Step step = Step::next_request;
    switch (std::exchange(c->errand, Errand::serve_requests)) {
        case Errand::serve_requests: break;
        case Errand::send_answer: step = _send_answer(*c, false); break;
        case Errand::finish_answer: step = _finish_answer(*c); break;
        case Errand::close_lingering: step = Step::close; break;
    }
    if (step == Step::next_request) step = _serve_requests(*c, false);
    _go_on(std::move(c), step, false);
}

void ConnectionRunner::_close(Connection& c, bool lingering) {
    table_.release(c);
    if (lingering) linger(c.socket.get());
    c.socket.reset();
}

// What a worker reads of a connection its loop found readable.
ConnectionRunner::Step ConnectionRunner::_read_what_came(Connection& c) {
    auto space = c.buffer.prepare(std::min(WORKER_READ, READ_BUFFER_LIMIT - c.buffer.size()));
    ssize_t n = ::recv(c.socket.get(), space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Step::wait_request;
    if (n <= 0) return Step::drop;   // the peer closed, or the connection failed: no answer is owed
    c.buffer.commit(static_cast<size_t>(n));
    return _serve_requests(c, true);
}

// The socket of an answer waiting in the loop takes more of it.
ConnectionRunner::Step ConnectionRunner::_send_more(Connection& c) {
    if (!c.answer.send_what_fits(c.socket.get())) return Step::drop;
    if (!c.answer.all_sent()) return Step::wait_room;
    if (c.answer.closes_connection()) return Step::close;
    return _serve_requests(c, true);
}

// Serves the requests in the connection's buffer. On a worker only those that came whole and
// need no waiting; the rest are handed over. On a thread of its own it reads as it must.
ConnectionRunner::Step ConnectionRunner::_serve_requests(Connection& c, bool on_worker) {
    RequestReader reader(c.socket.get(), c.buffer, limits_);
    for (bool first = true;; first = false) {
        // Once the server stops, a connection ends when its answer is out; one that a thread
        // took over reads no further request (the worker's first came before the stop).
        if (pool_.stopping() && (!on_worker || !first)) return Step::close;
        if (c.buffer.size() == 0) return Step::wait_request;
        Request request;
        if (on_worker && !reader.take_whole(request)) return Step::to_own_thread;
        if (!on_worker && !reader.read_head(request)) return Step::close;
        if (!on_worker && pool_.stopping()) return Step::close;   // the header came after the stop
        request.peer = c.peer;
        reader.offer_body(request);
        if (!_handle(c, request)) return Step::close;
        reader.settle(c.answer.response);
        c.answer.head = request.method == "HEAD";
        if (c.answer.response.stream || c.answer.response.upgrade) c.answer.path = request.path;
        const Step step = _send_answer(c, on_worker);
        if (step != Step::next_request) return step;
    }
}

// Runs the handler, and the answer of last resort when it throws; false when that throws too.
bool ConnectionRunner::_handle(Connection& c, Request& request) {
    Response& resp = c.answer.response;
    try {
        resp = handler_(request);
    } catch (const std::exception& e) {
        common::log_line("[HTTP]", "route " + request.method + " " + request.path + " failed: " + e.what());
        try {
            resp = on_failure_(request);
        } catch (const std::exception&) {
            return false;
        }
    }
    if (resp.peer_paired && c.counted && !c.showed_token) {
        c.showed_token = true;
        table_.mark_paired(c.peer);
    }
    return true;
}

// Sends the connection's answer. On a worker only a plain answer, and only what the socket
// takes at once (the rest when the loop finds the socket writable); a stream or an upgrade go
// to a thread of the connection's own.
ConnectionRunner::Step ConnectionRunner::_send_answer(Connection& c, bool on_worker) {
    OutgoingAnswer& answer = c.answer;
    const Response& r = answer.response;
    if (r.upgrade || r.stream) {
        if (on_worker) {
            c.errand = Connection::Errand::send_answer;
            return Step::to_own_thread;
        }
        RawConnection raw(c.socket.get());
        if (r.upgrade) {
            run_upgrade(raw, answer, std::string(static_cast<const char*>(c.buffer.data().data()), c.buffer.size()));
            return Step::close;
        }
        return run_stream(raw, answer) ? Step::next_request : Step::close;
    }
    answer.lay_out();
    if (!on_worker) {
        RawConnection raw(c.socket.get());
        if (!raw.write_all(std::span<const std::string_view>(answer.pieces))) return Step::close;
        return _after_answer(c);
    }
    if (!answer.send_what_fits(c.socket.get())) return Step::close;
    if (!answer.all_sent()) return Step::wait_room;
    return _after_answer(c);
}

// The rest of an answer a worker began, waiting for the socket as long as it must.
ConnectionRunner::Step ConnectionRunner::_finish_answer(Connection& c) {
    if (!c.answer.send_rest(c.socket.get(), limits_.idle_timeout)) return Step::close;
    return _after_answer(c);
}

ConnectionRunner::Step ConnectionRunner::_after_answer(const Connection& c) const {
    return c.answer.closes_connection() ? Step::close : Step::next_request;
}

}  // namespace server::frame
