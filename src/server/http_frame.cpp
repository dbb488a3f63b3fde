// The accept loop, the Request and Response helpers, and the connection table, a connection's life.
#include "server/http_frame.h"
// The frame's open connections and their admission counts: who gets in (choose_admission
// decides, this applies it), whom a newcomer evicts, which peers are paired, and the closing
// of connections left waiting past their time-out.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/http_frame.h"

namespace server::frame {

struct Connection;

// Threads: every call from any thread; everything here is guarded by mutex_, and so are the
// admission marks of each connection (Connection::paired, counted_off).
class ConnectionTable {
public:
    explicit ConnectionTable(const FrameLimits& limits) : limits_(limits) {}

    // Counts c in, or false when its peer is over a limit. A counted peer may take the place
    // of another's connection, which is shut at once (its counts go back here).
    bool admit(Connection& c);
    // c has ended: its counts go back, once.
    void release(Connection& c);
    // A request of peer showed the pairing token: it counts as paired from now on.
    void mark_paired(const std::string& peer);
    // Shuts connections waiting in a loop longer than the idle time-out; all: every one
    // that waits for its next request, however short.
    void expire_waiting(bool all);

    int counted();   // non-loopback connections now open
    // True once every connection has ended, false when one is still open after limit.
    bool wait_until_empty(std::chrono::milliseconds limit);

private:
    bool _evict_locked(std::vector<Connection*>::iterator it);

    const FrameLimits& limits_;
    std::mutex mutex_;
    int total_ = 0;
    int loopback_ = 0;
    std::map<std::string, int> per_ip_;
    std::vector<Connection*> counted_;       // open counted connections, oldest first
    std::vector<Connection*> open_;          // every open connection
    std::set<std::string> paired_peers_;     // addresses that showed the token
    std::vector<HeldConnection> held_;       // admission's scratch
    std::condition_variable released_;       // signalled whenever a connection ends
};

}  // namespace server::frame

// A connection of the frame and what moves it through its life: admitted, it waits in an
// event loop for its next request; a worker reads a request that came whole, runs the handler
// and sends what the socket takes at once, the rest waiting in the loop for room; what would
// wait on the socket otherwise (a header or body still arriving, a stream, an upgrade, the
// lingering close) goes on to a thread of the connection's own, which hands the connection back
// to its loop once it waits for its next request.
//
// Long-lived answers (Response::stream for event streams and downloads, Response::upgrade)
// always run on a thread of the connection's own, never on a worker: the worker that ran the
// handler hands the connection over with its answer, and the thread sends the head, runs the
// stream and then ends the connection (or, for a stream of announced length that wrote exactly
// that much, serves its next request). A stream may block on its socket for as long as it lives.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "common/net.h"
#include "server/answer_writer.h"
#include "server/http_frame.h"
#include "server/loop_pool.h"

namespace server::frame {

class ConnectionRunner;

// One admitted connection. Its phase says who owns it: owned while a worker or a thread of its
// own serves it (that one owns everything below phase); awaiting_request while it waits in its
// loop for the next request, awaiting_room while it waits there for the socket to take more of
// an answer. A waiting connection may be taken from its loop: evicted to make room for a new
// peer (its counts already given back), or expired past its idle time-out; the worker its shut
// socket wakes then closes it. Whoever moves it out of a waiting phase owns it.
struct Connection {
    enum Phase { owned, awaiting_request, evicted, expired, awaiting_room };
    // What a thread of its own goes on with when it takes the connection over.
    enum class Errand { serve_requests, send_answer, finish_answer, close_lingering };

    common::Fd socket;
    std::string peer;
    bool counted = false;                   // a non-loopback peer, held against the limits
    bool paired = false;                    // its peer showed the token; guarded by the table
    bool counted_off = false;               // evicted: its counts went back; guarded by the table
    bool showed_token = false;              // the owner's: the peer was reported paired once
    std::atomic<int> phase{owned};
    std::atomic<int64_t> waiting_since{0};  // steady clock in nanoseconds
    std::shared_ptr<ConnectionRunner> runner;
    size_t loop = 0;                        // the event loop it waits in

    bool watched = false;                   // added to its loop once
    boost::beast::flat_buffer buffer;       // read and not yet parsed
    OutgoingAnswer answer;
    Errand errand = Errand::serve_requests;
    std::shared_ptr<Connection> self_while_waiting;   // keeps it alive while it waits in the loop

    Connection();
};

// The steady clock in nanoseconds, as waiting_since holds it.
int64_t steady_ns();

// Runs the admitted connections: the admission table, the loop pool, the handler. Shared with
// the connections, the workers and the connections' own threads, which may outlive the server.
// Threads: admit and tick from the accept loop's thread; stop, close_waiting and the counts
// from any thread.
class ConnectionRunner : public std::enable_shared_from_this<ConnectionRunner> {
public:
    ConnectionRunner(Handler handler, FailureAnswer on_failure, const FrameLimits& limits);

    bool valid() const { return pool_.valid(); }
    const FrameLimits& limits() const { return limits_; }
    void start();                 // the workers, once
    // A new connection: admitted into its loop to wait for its first request, or closed at
    // once (nothing read, nothing written) when admission refuses it.
    void admit(common::Fd socket, const std::string& peer);
    void tick();                  // idle connections past their time-out; spare workers
    bool stopping() const { return pool_.stopping(); }
    void stop() { pool_.stop(); }   // no connection starts a further request
    void close_waiting();         // after stop: connections between requests close
    int open_counted() { return table_.counted(); }
    bool wait_for_connections(std::chrono::milliseconds limit) { return table_.wait_until_empty(limit); }

private:
    // Where a connection goes after a step of its serving.
    enum class Step {
        next_request,    // read and serve the next request
        wait_request,    // wait in the loop for the next request
        wait_room,       // wait in the loop until the socket takes more of the answer
        to_own_thread,   // go on on a thread of its own
        close,           // end, letting unread input drain first
        drop,            // end at once: the peer is gone or no answer is owed
    };
    using Shared = std::shared_ptr<Connection>;

    LoopPool::EventHandler _event_handler();
    void _on_event(Connection* waiting);
    void _wait_in_loop(Shared c, Connection::Phase phase);
    void _go_on(Shared c, Step step, bool on_worker);
    void _hand_to_own_thread(Shared c);
    void _serve_on_own_thread(Shared c);
    void _close(Connection& c, bool linger);

    Step _read_what_came(Connection& c);
    Step _send_more(Connection& c);
    Step _serve_requests(Connection& c, bool on_worker);
    bool _handle(Connection& c, Request& request);
    Step _send_answer(Connection& c, bool on_worker);
    Step _finish_answer(Connection& c);
    Step _after_answer(const Connection& c) const;

    const FrameLimits limits_;
    const Handler handler_;
    const FailureAnswer on_failure_;
    ConnectionTable table_;
    LoopPool pool_;
};

}  // namespace server::frame


#include <sys/socket.h>

#include <algorithm>


namespace server::frame {

namespace {

constexpr size_t PAIRED_PEERS_MAX = 4096;   // addresses remembered as paired

}  // namespace

bool ConnectionTable::admit(Connection& c) {
    std::lock_guard lock(mutex_);
    if (!c.counted) {
        if (loopback_ >= limits_.max_loopback) return false;
        ++loopback_;
    } else {
        c.paired = paired_peers_.contains(c.peer);
        held_.clear();
        for (const Connection* s : counted_)
            held_.push_back({s->peer, s->paired, s->phase.load() == Connection::awaiting_request});
        auto mine = per_ip_.find(c.peer);
        auto choice = choose_admission(held_, c.paired, mine == per_ip_.end() ? 0 : mine->second, limits_);
        if (!choice.admit) return false;
        if (choice.evict && !_evict_locked(counted_.begin() + static_cast<std::ptrdiff_t>(*choice.evict))) return false;
        ++total_;
        ++per_ip_[c.peer];
        counted_.push_back(&c);
    }
    open_.push_back(&c);
    return true;
}

// Closes a counted connection to make room; its counts go to the caller at once. One waiting
// in the loop is marked, and the worker its shut socket wakes closes it; one being served
// finds its socket shut at its next read or write and ends. A paired one is taken only while
// it waits in a loop. Holds the mutex, so the owner cannot close the socket meanwhile.
bool ConnectionTable::_evict_locked(std::vector<Connection*>::iterator it) {
    Connection& s = **it;
    int was = Connection::awaiting_request;
    const bool waiting = s.phase.compare_exchange_strong(was, Connection::evicted) ||
                         (was == Connection::awaiting_room && s.phase.compare_exchange_strong(was, Connection::evicted));
    if (!waiting && s.paired) return false;
    ::shutdown(s.socket.get(), SHUT_RDWR);
    s.counted_off = true;
    --total_;
    auto peer = per_ip_.find(s.peer);
    if (peer != per_ip_.end() && --peer->second <= 0) per_ip_.erase(peer);
    counted_.erase(it);
    return true;
}

void ConnectionTable::release(Connection& c) {
    std::lock_guard lock(mutex_);
    released_.notify_all();
    std::erase(open_, &c);
    if (!c.counted) {
        --loopback_;
        return;
    }
    c.phase.store(Connection::owned);
    if (c.counted_off) return;   // counted off by the eviction
    std::erase(counted_, &c);
    --total_;
    auto it = per_ip_.find(c.peer);
    if (it == per_ip_.end()) return;
    if (it->second <= 1) per_ip_.erase(it);
    else --it->second;
}

void ConnectionTable::mark_paired(const std::string& peer) {
    std::lock_guard lock(mutex_);
    if (paired_peers_.size() < PAIRED_PEERS_MAX) paired_peers_.insert(peer);
    for (Connection* s : counted_)
        if (s->peer == peer) s->paired = true;
}

void ConnectionTable::expire_waiting(bool all) {
    const int64_t before = steady_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.idle_timeout).count();
    std::lock_guard lock(mutex_);
    for (Connection* s : open_) {
        int was = s->phase.load();
        if (was != Connection::awaiting_request && was != Connection::awaiting_room) continue;
        // Stopping closes only connections between requests; an answer waiting for its
        // socket has the time-out like any other.
        if ((!all || was == Connection::awaiting_room) && s->waiting_since.load() > before) continue;
        if (s->phase.compare_exchange_strong(was, Connection::expired)) ::shutdown(s->socket.get(), SHUT_RDWR);
    }
}

int ConnectionTable::counted() {
    std::lock_guard lock(mutex_);
    return total_;
}

bool ConnectionTable::wait_until_empty(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return released_.wait_for(lock, limit, [this] { return loopback_ == 0 && total_ == 0; });
}

}  // namespace server::frame


#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <iostream>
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
        std::cerr << "Route " << request.method << " " << request.path << " failed: " << e.what() << std::endl;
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


#include <algorithm>
#include <cerrno>

#include "platform/poller.h"
#include "server/loop_pool.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto ACCEPT_BACK_OFF = std::chrono::milliseconds{100};   // when out of descriptors

}  // namespace

bool is_loopback_peer(std::string_view peer) {
    return peer == "127.0.0.1" || peer == "::1" || peer == "localhost";
}

std::optional<std::string> Request::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

size_t Response::body_size() const {
    if (shared_body.empty()) return body.size();
    size_t n = 0;
    for (const auto& piece : shared_body) n += piece ? piece->size() : 0;
    return n;
}

HttpServer::HttpServer(Handler handler, FailureAnswer on_failure, FrameLimits limits)
    : accept_wait_(std::make_unique<platform::Poller>()),
      runner_(std::make_shared<frame::ConnectionRunner>(std::move(handler), std::move(on_failure), limits)) {}

HttpServer::~HttpServer() { stop(); }

std::error_code HttpServer::listen(uint16_t port) {
    if (!runner_->valid() || !accept_wait_->valid()) return {EMFILE, std::system_category()};
    std::error_code ec;
    common::Fd fd = common::listen_tcp("", port, LISTEN_BACKLOG, ec);
    if (!fd) return ec;
    port_ = static_cast<uint16_t>(common::bound_port(fd.get()));
    accept_wait_->add(fd.get(), platform::Poller::INPUT, &listen_socket_);
    listen_socket_ = std::move(fd);
    return {};
}

void HttpServer::serve() {
    std::lock_guard running(serve_mutex_);
    frame::ConnectionRunner& runner = *runner_;
    if (!listen_socket_) return;
    runner.start();
    // Idle connections are closed at most a tenth of their time-out late.
    const auto tick = std::clamp<std::chrono::milliseconds>(runner_->limits().idle_timeout / 10,
                                                            std::chrono::milliseconds{10}, std::chrono::milliseconds{100});
    auto next_tick = Clock::now() + tick;
    while (!runner.stopping()) {
        void* ready[1];
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
        int n = accept_wait_->wait(ready, static_cast<int>(std::max<int64_t>(0, wait.count())));
        if (Clock::now() >= next_tick) {
            runner.tick();
            next_tick = Clock::now() + tick;
        }
        if (n < 0 || runner.stopping()) break;   // a failed wait, or stop's wake-up
        if (n > 0) _accept_one();
    }
}

void HttpServer::_accept_one() {
    std::string peer;
    int error = 0;
    common::Fd conn = frame::accept_connection(listen_socket_.get(), peer, error);
    if (conn) {
        runner_->admit(std::move(conn), peer);
        return;
    }
    // Out of descriptors (or memory): the pending connection stays in the backlog and would
    // wake the loop at once, so wait a little (or for stop) before accepting again.
    if (frame::out_of_resources(error)) accept_wait_->wait_for_wake(ACCEPT_BACK_OFF);
}

void HttpServer::stop() {
    runner_->stop();
    accept_wait_->wake();
    std::lock_guard wait_for_serve(serve_mutex_);
    // The port is free once stop returns.
    if (listen_socket_) accept_wait_->remove(listen_socket_.get());
    listen_socket_.reset();
    runner_->close_waiting();   // connections between requests close; the others once answered
}

int HttpServer::open_counted_connections() { return runner_->open_counted(); }

bool HttpServer::wait_for_connections(std::chrono::milliseconds limit) { return runner_->wait_for_connections(limit); }

}  // namespace server
