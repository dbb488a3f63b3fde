// The accept loop, the Request and Response helpers, and answer writing, the connection table, request reading, a connection's life.
#include "server/http_frame.h"
// Writing an answer on a connection: a plain answer laid out as its header block and body
// pieces and sent as far as the socket takes it (the rest later, from the event loop or on a
// thread of the connection's own), and the long-lived answers, a stream or an upgraded
// protocol, which run on a thread of the connection's own over its RawConnection.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_frame.h"

namespace server::frame {

// An answer on its way out. Threads: the one that owns its connection at the time.
struct OutgoingAnswer {
    Response response;
    bool head = false;                     // for a HEAD request: no body goes out
    std::string path;                      // of a stream or upgrade, for its failure
    std::string header_block;              // (a small body joins it)
    std::vector<std::string_view> pieces;  // of a plain answer, in order
    size_t sent = 0;                       // bytes of pieces already sent

    // A plain answer's pieces: small bodies join the header block (one copy is cheaper than
    // a gathered write); large and shared ones go out from where they are.
    void lay_out();
    bool all_sent() const;
    // Sends what the socket takes now of what is left; false on an error.
    bool send_what_fits(int fd);
    // Sends what is left, each wait for the socket bounded by timeout; false on an error or
    // when the time ran out.
    bool send_rest(int fd, std::chrono::milliseconds timeout);
    // The connection ends once this answer is out.
    bool closes_connection() const;
    // Lets go of the answer's bytes while the connection waits for its next request.
    void clear() { response = Response{}; }
};

// Runs the upgraded protocol with the bytes already read past the request; a failure is
// logged. The connection ends after it.
void run_upgrade(RawConnection& raw, OutgoingAnswer& answer, std::string already_read);

// Sends a stream's head, then (but for a HEAD request) runs the stream; a failure is logged.
// True when the connection may go on to its next request: the stream had an announced length
// and wrote exactly that much.
bool run_stream(RawConnection& raw, OutgoingAnswer& answer);

}  // namespace server::frame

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

// Reading requests on a connection: a head a worker already has whole in its buffer, or one
// read from the socket within the header deadline, and the body through the Request's readers
// (read_body, read_body_to), within the idle time-out per read and the least body rate; after
// the answer is chosen, what is left of a body the route did not read.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>

#include "server/http_frame.h"
#include "server/request_parse.h"

namespace server::frame {

class SocketReadStream;

// Threads: the one that owns the connection at the time, one request after the other. The
// readers it gives a Request call back into it, so it outlives the request's handling.
class RequestReader {
public:
    RequestReader(int fd, boost::beast::flat_buffer& buffer, const FrameLimits& limits);
    ~RequestReader();

    // The request at the front of the buffer when all of it is there, head and body (a
    // worker's case: nothing waits): its head is parsed into request and consumed. False, with
    // nothing consumed, when it needs waiting for or an answer that closes (a malformed or
    // refused head).
    bool take_whole(Request& request);

    // The head from the socket, whole within the header deadline of its first byte. False when
    // the connection ends instead: the peer closed or the time ran out (no answer is owed), or
    // the head is malformed or announces a chunked body (a 400 went out).
    bool read_head(Request& request);

    // Gives request its body readers; they read through this reader.
    void offer_body(Request& request);

    // After the handler: resp closes the connection when the body failed, the client asked
    // to close, or a body the route left unread cannot be drained for the next request. A body
    // a client holds back for "100 Continue" is never asked for then: the connection ends.
    void settle(Response& resp);

private:
    SocketReadStream& _stream();
    void _start_head(Request& request);
    bool _read_rest(uint64_t limit);
    bool _refuse_longer_than(size_t max_bytes);
    void _continue_if_asked();
    std::optional<std::string> _read_body(size_t max_bytes);
    bool _read_body_to(size_t max_bytes, const std::function<bool(std::string_view)>& sink);

    const int fd_;
    boost::beast::flat_buffer& buffer_;
    const FrameLimits& limits_;
    std::unique_ptr<SocketReadStream> stream_;
    std::optional<HeadParser> parser_;   // this request's
    bool keep_alive_ = false;
    bool expects_continue_ = false;      // the client waits for "100 Continue" before its body
    bool body_failed_ = false;
    bool body_streamed_ = false;         // read_body_to took the parser over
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


#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include <iostream>
#include "common/net.h"
#include "server/answer_head.h"
#include "server/loop_pool.h"

namespace server {

namespace {

constexpr size_t SMALL_BODY = 2048;   // copied behind the header rather than gathered

size_t total_size(std::span<const std::string_view> pieces) {
    size_t n = 0;
    for (std::string_view piece : pieces) n += piece.size();
    return n;
}

}  // namespace

bool RawConnection::write_all(std::string_view data, std::chrono::milliseconds timeout) {
    std::string_view one[] = {data};
    return write_all(std::span<const std::string_view>(one), timeout);
}

bool RawConnection::write_all(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout) {
    const size_t all = total_size(pieces);
    size_t done = 0;
    while (done < all) {
        long n = frame::send_what_fits(fd_, pieces, done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
        if (done < all && !common::wait_ready(fd_, POLLOUT, timeout)) return false;
    }
    return true;
}

long RawConnection::read_some(char* buf, size_t max, std::chrono::milliseconds timeout) {
    if (!common::wait_ready(fd_, POLLIN, timeout)) return -1;
    for (;;) {
        ssize_t n = ::recv(fd_, buf, max, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

namespace frame {

void OutgoingAnswer::lay_out() {
    const Response& r = response;
    header_block.clear();
    append_head(header_block, r, true, closes_after(r));
    const bool own_body = !head && r.shared_body.empty();
    pieces.clear();
    if (own_body && r.body.size() <= SMALL_BODY) header_block += r.body;
    pieces.emplace_back(header_block);
    if (own_body && r.body.size() > SMALL_BODY) pieces.emplace_back(r.body);
    if (!head)
        for (const auto& piece : r.shared_body)
            if (piece) pieces.emplace_back(*piece);
    sent = 0;
}

bool OutgoingAnswer::all_sent() const { return sent >= total_size(pieces); }

bool OutgoingAnswer::send_what_fits(int fd) {
    long n = frame::send_what_fits(fd, pieces, sent);
    if (n < 0) return false;
    sent += static_cast<size_t>(n);
    return true;
}

bool OutgoingAnswer::send_rest(int fd, std::chrono::milliseconds timeout) {
    for (;;) {
        if (!send_what_fits(fd)) return false;
        if (all_sent()) return true;
        if (!common::wait_ready(fd, POLLOUT, timeout)) return false;
    }
}

bool OutgoingAnswer::closes_connection() const { return closes_after(response); }

void run_upgrade(RawConnection& raw, OutgoingAnswer& answer, std::string already_read) {
    try {
        answer.response.upgrade(raw, std::move(already_read));
    } catch (const std::exception& e) {
        std::cerr << "Upgrade " << answer.path << " failed: " << e.what() << std::endl;
    }
}

bool run_stream(RawConnection& raw, OutgoingAnswer& answer) {
    const Response& r = answer.response;
    const bool closing = closes_after(r);
    answer.header_block.clear();
    append_head(answer.header_block, r, false, closing);
    if (!raw.write_all(answer.header_block)) return false;
    if (answer.head) return !closing;
    const uint64_t before = raw.written();
    try {
        r.stream(raw);
    } catch (const std::exception& e) {
        std::cerr << "Stream " << answer.path << " failed: " << e.what() << std::endl;
        return false;
    }
    return !closing && raw.written() - before == *r.stream_length;
}

}  // namespace frame
}  // namespace server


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


#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "server/answer_head.h"

namespace server::frame {
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t DRAIN_LIMIT = 1 << 20;   // an unread body longer than this closes instead
const std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

std::chrono::milliseconds ms_until(Clock::time_point t) {
    return std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

// A blocking socket as Beast's synchronous read stream. Each read waits at most the idle
// time-out and never past the deadline when one is set; the time-out is the socket's receive
// time-out, changed only when a deadline makes it shorter, so a read is one system call.
class SocketReadStream {
public:
    SocketReadStream(int fd, std::chrono::milliseconds idle) : fd_(fd), idle_(idle) {}

    void set_deadline(Clock::time_point d) { deadline_ = d; }
    void clear_deadline() { deadline_.reset(); }
    // A body's least rate: its deadline moves with every read.
    void set_pace(BodyPace* pace) { pace_ = pace; }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        ec = {};
        auto it = boost::asio::buffer_sequence_begin(buffers);
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (; it != end; ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() != 0) return _read_into(b, ec);
        }
        return 0;
    }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    size_t _read_into(boost::asio::mutable_buffer b, error_code& ec) {
        for (;;) {
            auto wait = idle_;
            bool cut = false;   // the deadline comes before the idle time-out
            std::optional<Clock::time_point> until = deadline_;
            if (pace_) until = until ? std::min(*until, pace_->deadline()) : pace_->deadline();
            if (until) {
                auto left = ms_until(*until);
                if (left.count() <= 0) {
                    ec = boost::asio::error::timed_out;
                    return 0;
                }
                cut = left < wait;
                wait = std::min(wait, left);
            }
            _set_timeout(wait);
            ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (cut) continue;   // the next round finds the deadline passed
                ec = boost::asio::error::timed_out;
                return 0;
            }
            if (n < 0) {
                ec = error_code(errno, boost::system::system_category());
                return 0;
            }
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (pace_) pace_->add(static_cast<size_t>(n), Clock::now());
            return static_cast<size_t>(n);
        }
    }

    void _set_timeout(std::chrono::milliseconds wait) {
        wait = std::max(wait, std::chrono::milliseconds{1});   // zero would mean no time-out
        if (wait == timeout_) return;
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        timeout_ = wait;
    }

    int fd_;
    std::chrono::milliseconds idle_;
    std::chrono::milliseconds timeout_{0};
    std::optional<Clock::time_point> deadline_;
    BodyPace* pace_ = nullptr;
};

RequestReader::RequestReader(int fd, boost::beast::flat_buffer& buffer, const FrameLimits& limits)
    : fd_(fd), buffer_(buffer), limits_(limits) {}

RequestReader::~RequestReader() = default;

// Made when first needed: a worker's whole requests never read from the socket.
SocketReadStream& RequestReader::_stream() {
    if (!stream_) stream_ = std::make_unique<SocketReadStream>(fd_, limits_.idle_timeout);
    return *stream_;
}

void RequestReader::_start_head(Request& request) {
    parser_.emplace();
    prepare_head_parser(*parser_);
    keep_alive_ = false;
    expects_continue_ = false;
    body_failed_ = false;
    body_streamed_ = false;
    request = Request{};
}

bool RequestReader::take_whole(Request& request) {
    _start_head(request);
    auto data = buffer_.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (bytes.find("\r\n\r\n") == std::string_view::npos) return false;
    error_code ec;
    size_t used = parser_->put(data, ec);
    if (ec || !parser_->is_header_done()) return false;
    if (auto length = parser_->content_length(); length && *length > bytes.size() - used) return false;
    if (!request_from_head(*parser_, request, keep_alive_)) return false;
    buffer_.consume(used);
    auto expect = request.header("expect");
    expects_continue_ = expect && iequals(*expect, "100-continue");
    return true;
}

bool RequestReader::read_head(Request& request) {
    _start_head(request);
    RawConnection raw(fd_);
    _stream().set_deadline(Clock::now() + limits_.header_deadline);
    error_code ec;
    http::read_header(_stream(), buffer_, *parser_, ec);
    _stream().clear_deadline();
    if (ec) {
        if (ec != boost::asio::error::eof && ec != boost::asio::error::timed_out && buffer_.size() > 0)
            raw.write_all(BAD_REQUEST);
        return false;
    }
    // Refused before anything past the header is read (a chunked body).
    if (!request_from_head(*parser_, request, keep_alive_)) {
        raw.write_all(BAD_REQUEST);
        return false;
    }
    auto expect = request.header("expect");
    expects_continue_ = expect && iequals(*expect, "100-continue");
    return true;
}

void RequestReader::offer_body(Request& request) {
    request.read_body = [this](size_t max_bytes) { return _read_body(max_bytes); };
    request.read_body_to = [this](size_t max_bytes, const std::function<bool(std::string_view)>& sink) {
        return _read_body_to(max_bytes, sink);
    };
}

// Reads the rest of the body within the idle time-out per read and the least rate.
bool RequestReader::_read_rest(uint64_t limit) {
    parser_->body_limit(limit);
    BodyPace pace(limits_.body_min_rate, limits_.body_window, Clock::now());
    _stream().set_pace(&pace);
    error_code ec;
    http::read(_stream(), buffer_, *parser_, ec);
    _stream().set_pace(nullptr);
    return !ec;
}

bool RequestReader::_refuse_longer_than(size_t max_bytes) {
    if (!parser_->content_length() || *parser_->content_length() <= max_bytes) return false;
    body_failed_ = true;
    return true;
}

void RequestReader::_continue_if_asked() {
    if (expects_continue_ && buffer_.size() == 0) RawConnection(fd_).write_all(CONTINUE);
}

std::optional<std::string> RequestReader::_read_body(size_t max_bytes) {
    if (body_streamed_) return std::nullopt;
    if (parser_->is_done()) return parser_->get().body();
    if (_refuse_longer_than(max_bytes)) return std::nullopt;
    _continue_if_asked();
    if (!_read_rest(max_bytes)) {
        body_failed_ = true;
        return std::nullopt;
    }
    return parser_->get().body();
}

bool RequestReader::_read_body_to(size_t max_bytes, const std::function<bool(std::string_view)>& sink) {
    if (body_streamed_) return false;
    if (parser_->is_done()) return sink(parser_->get().body());
    if (_refuse_longer_than(max_bytes)) return false;
    _continue_if_asked();
    body_streamed_ = true;
    http::request_parser<http::buffer_body> pieces{std::move(*parser_)};
    pieces.body_limit(max_bytes);
    BodyPace pace(limits_.body_min_rate, limits_.body_window, Clock::now());
    _stream().set_pace(&pace);
    char chunk[64 * 1024];
    bool ok = true;
    while (ok && !pieces.is_done()) {
        pieces.get().body().data = chunk;
        pieces.get().body().size = sizeof chunk;
        error_code ec;
        http::read(_stream(), buffer_, pieces, ec);
        if (ec == http::error::need_buffer) ec = {};
        size_t got = sizeof chunk - pieces.get().body().size;
        if (ec) ok = false;
        else if (got > 0) ok = sink(std::string_view(chunk, got));
    }
    _stream().set_pace(nullptr);
    if (!ok) body_failed_ = true;
    return ok;
}

void RequestReader::settle(Response& resp) {
    if (body_failed_ || !keep_alive_) resp.close = true;
    // A body the route left unread is drained so the next request parses cleanly, unless
    // the connection ends after this answer anyway: then the answer goes out at once.
    const bool body_read = body_streamed_ || parser_->is_done();
    if (!body_read && buffer_.size() == 0 && expects_continue_) resp.close = true;
    if (resp.close || closes_after(resp) || body_read) return;
    if (_refuse_longer_than(DRAIN_LIMIT) || !_read_rest(DRAIN_LIMIT)) resp.close = true;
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
