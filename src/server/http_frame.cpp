#include "server/http_frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/answer_head.h"
#include "server/kept_bytes.h"
#include "server/request_parse.h"

namespace server {
namespace http = boost::beast::http;
using boost::system::error_code;

bool is_loopback_peer(std::string_view peer) {
    return peer == "127.0.0.1" || peer == "::1" || peer == "localhost";
}

namespace {

using Clock = std::chrono::steady_clock;

// A wait for poll: a negative one (a deadline already passed) is no wait, and one past what an
// int holds is the longest it takes, never the -1 that waits for ever.
int poll_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, std::numeric_limits<int>::max()));
}

bool _wait(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, poll_ms(timeout));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

std::chrono::milliseconds ms_until(Clock::time_point t) {
    return std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
}

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

constexpr size_t READ_BUFFER_LIMIT = HEADER_LIMIT + 64 * 1024;   // bodies go to the parser's own string
constexpr size_t WORKER_READ = 16 * 1024;    // what a worker reads of a request that came
constexpr uint64_t DRAIN_LIMIT = 1 << 20;    // an unread body longer than this closes instead
constexpr size_t LINGER_BYTES = 1 << 20;     // read and dropped after our last answer
constexpr auto LINGER_TIME = std::chrono::milliseconds{500};          // each read of it
constexpr auto LINGER_TOTAL = std::chrono::seconds{2};                // all of it
constexpr size_t PAIRED_PEERS_MAX = 4096;    // addresses remembered as paired
constexpr size_t SMALL_BODY = 2048;          // copied behind the header rather than gathered
constexpr auto ACCEPT_BACK_OFF = std::chrono::milliseconds{100};   // when out of descriptors
constexpr auto HELD_AFTER = std::chrono::milliseconds{200};        // a worker this long in one request is held
constexpr auto SPARE_IDLE = std::chrono::seconds{5};               // an extra worker ends after this long unused
constexpr int MAX_WORKERS = 1024;
const std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Sends what the socket takes at once of the pieces past their first skip bytes: the bytes
// sent (0 when it takes none), or -1 on an error. Kept bytes with a file go out from it
// (sendfile), so the kernel takes their pages instead of a copy; the pieces before them are
// marked as having more to follow.
long send_now(int fd, std::span<const std::string_view> pieces, size_t skip) {
    constexpr size_t MAX_IOV = 16;
    long total = 0;
    for (;;) {
        iovec iov[MAX_IOV];
        size_t count = 0;
        size_t left = skip + static_cast<size_t>(total);
        int file = -1;             // the next piece to send is kept bytes with this file
        off_t file_offset = 0;
        size_t file_length = 0;
        bool more = false;         // more follows what goes out in this call
        for (std::string_view piece : pieces) {
            if (left >= piece.size()) {
                left -= piece.size();
                continue;
            }
            if (count == MAX_IOV) {
                more = true;
                break;
            }
            if (int kept = piece.size() >= KEPT_FILE_MIN_BYTES ? kept_file(piece.data()) : -1; kept >= 0) {
                if (count == 0) {
                    file = kept;
                    file_offset = static_cast<off_t>(left);
                    file_length = piece.size() - left;
                }
                more = true;
                break;
            }
            iov[count].iov_base = const_cast<char*>(piece.data() + left);
            iov[count].iov_len = piece.size() - left;
            ++count;
            left = 0;
        }
        ssize_t n;
        if (file >= 0) {
            // Connections are blocking sockets (their reads and writes ask not to wait); for
            // this call alone the socket does not wait either. It has no other status flags.
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            n = ::sendfile(fd, file, &file_offset, file_length);
            const int error = errno;
            ::fcntl(fd, F_SETFL, 0);
            errno = error;
        } else {
            if (count == 0) return total;
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return total;
            return -1;
        }
        if (n == 0 && file >= 0) return -1;   // the file ended early: never a short answer
        total += n;
    }
}

size_t total_size(std::span<const std::string_view> pieces) {
    size_t n = 0;
    for (std::string_view piece : pieces) n += piece.size();
    return n;
}

}  // namespace

// One admitted connection. state is idle while the connection waits in the event loop for its
// next request (it may then be closed to make room for a new peer: evicted, with its counts
// already given back; or for its idle time-out: expired), writing while it waits there for the
// socket to take the rest of an answer (expired too when that takes longer than the time-out),
// busy while a worker or a thread of its own serves it. Whoever takes it out of idle owns everything below state.
struct HttpServer::Slot {
    enum State { busy, idle, evicted, expired, writing };
    enum class Carry { none, answer, rest, linger };   // what a thread of its own goes on with
    int fd = -1;
    std::string peer;
    bool counted = false;                  // a non-loopback peer, held against the limits
    bool paired = false;                   // its peer showed the token; guarded by Core::mutex
    bool counted_off = false;              // evicted: its counts went back; guarded by Core::mutex
    bool showed_token = false;             // the owner's: the peer was reported paired once
    std::atomic<int> state{busy};
    std::atomic<int64_t> idle_since{0};    // since when it waits, steady clock in nanoseconds
    std::shared_ptr<Core> core;
    size_t shard = 0;                      // the event loop it waits in

    bool registered = false;               // added to the event loop once
    boost::beast::flat_buffer buffer{READ_BUFFER_LIMIT};
    Response resp;                         // the answer being sent
    bool head = false;                     // for a HEAD request
    std::string path;                      // of a stream or upgrade, for its failure
    std::string out;                       // its header block (and a small body)
    std::vector<std::string_view> pieces;  // of a plain answer, in order
    size_t sent = 0;                       // bytes of pieces already sent
    Carry carry = Carry::none;
    std::shared_ptr<Slot> armed_self;      // keeps the slot alive while it waits in the loop
};

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    enum class Next { more, idle, write, hand_over, close };
    struct Worker {
        std::atomic<int64_t> busy_since{0};   // 0 while it waits for work
        size_t shard = 0;                     // the event loop it serves
        bool spare = false;                   // one of the extras, ended when unused
        bool gone = false;                    // the entry may be reused
    };

    Core(Handler h, FailureAnswer f, const FrameLimits& l);
    ~Core();

    std::shared_ptr<Slot> admit(int fd, const std::string& peer);
    void release(Slot& slot);
    void mark_paired(const std::string& peer);

    void start_workers();
    void arm(std::shared_ptr<Slot> slot) { _arm(std::move(slot), Slot::idle); }
    void sweep(bool all);     // idle connections past their time-out (all: every idle one)
    void supervise();         // more workers where all of a loop's are held in long requests
    void disarmed();
    void signal_exit();

    const FrameLimits limits;
    const Handler handler;
    const FailureAnswer on_failure;
    // One event loop per two cores, each served by one worker (more while it is held), so that
    // workers never contend for a loop and a busy worker finds several requests per wake-up;
    // connections are dealt to the loops in turn.
    std::vector<int> epoll_fds;
    std::atomic<size_t> next_shard{0};
    int exit_fd = -1;             // readable once the workers may end
    std::atomic<bool> stopping{false};
    std::atomic<int> armed{0};    // connections waiting in the loop

    // Admission, guarded by mutex.
    std::mutex mutex;
    int total = 0;
    int loopback = 0;
    std::map<std::string, int> per_ip;
    std::vector<Slot*> counted;   // open counted connections, oldest first
    std::vector<Slot*> open;      // every open connection
    std::set<std::string> paired_peers;   // addresses that showed the token
    std::vector<HeldConnection> held;     // admission's scratch
    std::condition_variable released;   // signalled whenever a connection ends

private:
    bool _evict_locked(std::vector<Slot*>::iterator it);
    void _spawn_worker_locked(size_t shard, bool spare);
    void _run_worker(Worker& w);
    void _arm(std::shared_ptr<Slot> slot, int state);
    void _serve_event(Slot* raw);
    void _serve_on_thread(std::shared_ptr<Slot> slot);
    void _conclude(std::shared_ptr<Slot> slot, Next next, bool on_worker);
    void _hand_to_thread(std::shared_ptr<Slot> slot);
    void _finish(Slot& slot, bool linger);
    Next _run_requests(Slot& c, bool on_worker);
    Next _send_answer(Slot& c, bool on_worker);
    Next _send_rest(Slot& c);

    std::mutex workers_mutex;     // guards workers and started
    std::deque<Worker> workers;
    bool started = false;
};

namespace {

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
            if (b.size() == 0) continue;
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

// The request at the front of buffer when all of it is there, head and body: the head is
// parsed into request and consumed. False, with nothing consumed, when the request needs
// waiting for or an answer that closes (a malformed or refused head).
bool take_whole_request(boost::beast::flat_buffer& buffer, HeadParser& parser, Request& request, bool& keep_alive) {
    auto data = buffer.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (bytes.find("\r\n\r\n") == std::string_view::npos) return false;
    error_code ec;
    size_t used = parser.put(data, ec);
    if (ec || !parser.is_header_done()) return false;
    if (auto length = parser.content_length(); length && *length > bytes.size() - used) return false;
    if (!request_from_head(parser, request, keep_alive)) return false;
    buffer.consume(used);
    return true;
}

std::string peer_text(const sockaddr_in& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    return buf;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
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
        long n = send_now(fd_, pieces, done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
        if (done < all && !_wait(fd_, POLLOUT, timeout)) return false;
    }
    return true;
}

long RawConnection::read_some(char* buf, size_t max, std::chrono::milliseconds timeout) {
    if (!_wait(fd_, POLLIN, timeout)) return -1;
    for (;;) {
        ssize_t n = ::recv(fd_, buf, max, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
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
    : core_(std::make_shared<Core>(std::move(handler), std::move(on_failure), limits)) {}

HttpServer::~HttpServer() {
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::error_code HttpServer::listen(uint16_t port) {
    if (core_->exit_fd < 0 || std::ranges::any_of(core_->epoll_fds, [](int fd) { return fd < 0; }))
        return {EMFILE, std::system_category()};
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {errno, std::system_category()};
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, LISTEN_BACKLOG) < 0) {
        std::error_code ec{errno, std::system_category()};
        ::close(fd);
        return ec;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen_fd_ = fd;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return {};
}

// Out of descriptors (or memory): the pending connection stays in the backlog and would wake
// the loop at once, so wait a little (or for stop) before accepting again.
void HttpServer::_back_off() {
    pollfd wake{wake_fd_, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(ACCEPT_BACK_OFF.count()));
}

void HttpServer::serve() {
    std::lock_guard running(serve_mutex_);
    Core& core = *core_;
    if (listen_fd_ < 0) return;
    core.start_workers();
    // Idle connections are closed at most a tenth of their time-out late.
    const auto tick = std::clamp<std::chrono::milliseconds>(core.limits.idle_timeout / 10, std::chrono::milliseconds{10},
                                                            std::chrono::milliseconds{100});
    auto next_tick = Clock::now() + tick;
    while (!core.stopping) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, ms_until(next_tick).count())));
        if (Clock::now() >= next_tick) {
            core.sweep(false);
            core.supervise();
            next_tick = Clock::now() + tick;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (core.stopping || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int conn = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) _back_off();
            continue;
        }
        auto slot = core.admit(conn, peer_text(addr));
        if (!slot) {
            ::close(conn);   // over the limit: nothing read, nothing written
            continue;
        }
        int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        core.arm(std::move(slot));   // its first request is read by a worker
    }
}

void HttpServer::stop() {
    core_->stopping = true;
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
    std::lock_guard wait_for_serve(serve_mutex_);
    // The port is free once stop returns.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    core_->sweep(true);   // connections between requests close; the others once answered
    if (core_->armed == 0) core_->signal_exit();
}

int HttpServer::open_counted_connections() {
    std::lock_guard lock(core_->mutex);
    return core_->total;
}

bool HttpServer::wait_for_connections(std::chrono::milliseconds limit) {
    std::unique_lock lock(core_->mutex);
    return core_->released.wait_for(lock, limit, [this] { return core_->loopback == 0 && core_->total == 0; });
}

HttpServer::Core::Core(Handler h, FailureAnswer f, const FrameLimits& l)
    : limits(l), handler(std::move(h)), on_failure(std::move(f)) {
    exit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_fds.resize(std::max(2u, std::thread::hardware_concurrency() / 2), -1);
    for (int& fd : epoll_fds) {
        fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0 || exit_fd < 0) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;   // level-triggered: once readable, every worker sees it
        ev.data.ptr = nullptr;
        ::epoll_ctl(fd, EPOLL_CTL_ADD, exit_fd, &ev);
    }
}

HttpServer::Core::~Core() {
    for (int fd : epoll_fds)
        if (fd >= 0) ::close(fd);
    if (exit_fd >= 0) ::close(exit_fd);
}

std::shared_ptr<HttpServer::Slot> HttpServer::Core::admit(int fd, const std::string& peer) {
    auto slot = std::make_shared<Slot>();
    slot->fd = fd;
    slot->peer = peer;
    slot->counted = !is_loopback_peer(peer);
    std::lock_guard lock(mutex);
    if (!slot->counted) {
        if (loopback >= limits.max_loopback) return nullptr;
        ++loopback;
    } else {
        slot->paired = paired_peers.contains(peer);
        held.clear();
        for (const Slot* s : counted) held.push_back({s->peer, s->paired, s->state.load() == Slot::idle});
        auto mine = per_ip.find(peer);
        auto choice = choose_admission(held, slot->paired, mine == per_ip.end() ? 0 : mine->second, limits);
        if (!choice.admit) return nullptr;
        if (choice.evict && !_evict_locked(counted.begin() + static_cast<std::ptrdiff_t>(*choice.evict))) return nullptr;
        ++total;
        ++per_ip[peer];
        counted.push_back(slot.get());
    }
    open.push_back(slot.get());
    slot->core = shared_from_this();
    slot->shard = next_shard.fetch_add(1, std::memory_order_relaxed) % epoll_fds.size();
    return slot;
}

// Closes a counted connection to make room; its counts go to the caller at once. One waiting
// in the loop is marked, and the worker its shut socket wakes closes it; one being served
// finds its socket shut at its next read or write and ends. A paired one is taken only while
// it waits between requests. Holds the mutex, so the owner cannot close the socket meanwhile.
bool HttpServer::Core::_evict_locked(std::vector<Slot*>::iterator it) {
    Slot& s = **it;
    int was = Slot::idle;
    const bool waiting = s.state.compare_exchange_strong(was, Slot::evicted) ||
                         (was == Slot::writing && s.state.compare_exchange_strong(was, Slot::evicted));
    if (!waiting && s.paired) return false;
    ::shutdown(s.fd, SHUT_RDWR);
    s.counted_off = true;
    --total;
    auto peer = per_ip.find(s.peer);
    if (peer != per_ip.end() && --peer->second <= 0) per_ip.erase(peer);
    counted.erase(it);
    return true;
}

void HttpServer::Core::release(Slot& slot) {
    std::lock_guard lock(mutex);
    released.notify_all();
    std::erase(open, &slot);
    if (!slot.counted) {
        --loopback;
        return;
    }
    slot.state.store(Slot::busy);
    if (slot.counted_off) return;   // counted off by the eviction
    std::erase(counted, &slot);
    --total;
    auto it = per_ip.find(slot.peer);
    if (it == per_ip.end()) return;
    if (it->second <= 1) per_ip.erase(it);
    else --it->second;
}

void HttpServer::Core::mark_paired(const std::string& peer) {
    std::lock_guard lock(mutex);
    if (paired_peers.size() < PAIRED_PEERS_MAX) paired_peers.insert(peer);
    for (Slot* s : counted)
        if (s->peer == peer) s->paired = true;
}

void HttpServer::Core::sweep(bool all) {
    const int64_t before = now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(limits.idle_timeout).count();
    std::lock_guard lock(mutex);
    for (Slot* s : open) {
        int was = s->state.load();
        if (was != Slot::idle && was != Slot::writing) continue;
        // Stopping closes only connections between requests; an answer waiting for its
        // socket has the time-out like any other.
        if ((!all || was == Slot::writing) && s->idle_since.load() > before) continue;
        if (s->state.compare_exchange_strong(was, Slot::expired)) ::shutdown(s->fd, SHUT_RDWR);
    }
}

void HttpServer::Core::start_workers() {
    std::lock_guard lock(workers_mutex);
    if (started) return;
    started = true;
    for (size_t i = 0; i < epoll_fds.size(); ++i) _spawn_worker_locked(i, false);
}

void HttpServer::Core::_spawn_worker_locked(size_t shard, bool spare) {
    auto it = std::find_if(workers.begin(), workers.end(), [](const Worker& w) { return w.gone; });
    Worker& w = it != workers.end() ? *it : workers.emplace_back();
    w.busy_since = 0;
    w.shard = shard;
    w.spare = spare;
    w.gone = false;
    try {
        std::thread([self = shared_from_this(), &w] { self->_run_worker(w); }).detach();
    } catch (const std::exception&) {
        w.gone = true;
    }
}

// A handler that waits (a dialog, a slow disk) holds its worker and would hold up the other
// connections of its loop: a loop whose workers are all held gets another, which ends again
// once unused for a while.
void HttpServer::Core::supervise() {
    const int64_t now = now_ns();
    const int64_t held = std::chrono::duration_cast<std::chrono::nanoseconds>(HELD_AFTER).count();
    std::lock_guard lock(workers_mutex);
    if (!started || stopping) return;
    int live = 0;
    std::vector<int> free(epoll_fds.size(), 0);
    for (const Worker& w : workers) {
        if (w.gone) continue;
        ++live;
        int64_t since = w.busy_since.load(std::memory_order_relaxed);
        if (since == 0 || now - since < held) ++free[w.shard];
    }
    for (size_t shard = 0; shard < free.size() && live < MAX_WORKERS; ++shard)
        if (free[shard] == 0) {
            _spawn_worker_locked(shard, true);
            ++live;
        }
}

void HttpServer::Core::signal_exit() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(exit_fd, &one, sizeof one);
}

void HttpServer::Core::disarmed() {
    if (armed.fetch_sub(1) == 1 && stopping) signal_exit();
}

void HttpServer::Core::_run_worker(Worker& w) {
    pthread_setname_np(pthread_self(), w.spare ? "http_spare" : "http_worker");
    const int wait_ms = w.spare ? static_cast<int>(std::chrono::milliseconds(SPARE_IDLE).count()) : -1;
    const int epoll_fd = epoll_fds[w.shard];
    for (;;) {
        // One connection per wait: one taken along with a request that holds this worker
        // would wait with it, while a spare worker could serve it.
        epoll_event ev{};
        int n = ::epoll_wait(epoll_fd, &ev, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            std::lock_guard lock(workers_mutex);
            int mates = 0;   // live workers of this loop, this one too
            for (const Worker& other : workers) mates += !other.gone && other.shard == w.shard ? 1 : 0;
            if (mates > 1) {
                w.gone = true;   // the last touch of w
                return;
            }
            continue;
        }
        if (ev.data.ptr == nullptr) {
            if (stopping && armed == 0) break;
            std::this_thread::yield();   // a connection is on its way out of the loop
            continue;
        }
        w.busy_since.store(now_ns(), std::memory_order_relaxed);
        _serve_event(static_cast<Slot*>(ev.data.ptr));
        w.busy_since.store(0, std::memory_order_relaxed);
    }
    std::lock_guard lock(workers_mutex);
    w.gone = true;
}

// Puts a connection into the loop: idle to wait for its next request, writing to wait until
// the socket takes more of its answer. From the moment it is armed another worker may own it,
// so nothing here touches it after epoll_ctl.
void HttpServer::Core::_arm(std::shared_ptr<Slot> slot, int state) {
    if (state == Slot::idle) slot->resp = Response{};   // lets go of the last answer's bytes
    slot->idle_since.store(now_ns());
    slot->state.store(state);
    ++armed;
    if (stopping) {
        disarmed();
        if (state == Slot::idle) {
            _finish(*slot, false);
        } else {   // the answer still goes out
            slot->state.store(Slot::busy);
            slot->carry = Slot::Carry::rest;
            _hand_to_thread(std::move(slot));
        }
        return;
    }
    Slot* raw = slot.get();
    raw->armed_self = std::move(slot);
    epoll_event ev{};
    ev.events = (state == Slot::idle ? EPOLLIN | EPOLLRDHUP : EPOLLOUT) | EPOLLONESHOT;
    ev.data.ptr = raw;
    int op = raw->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    raw->registered = true;
    if (::epoll_ctl(epoll_fds[raw->shard], op, raw->fd, &ev) < 0) {
        slot = std::move(raw->armed_self);
        disarmed();
        _finish(*slot, false);
    }
}

void HttpServer::Core::_serve_event(Slot* raw) {
    std::shared_ptr<Slot> slot = std::move(raw->armed_self);
    disarmed();
    int was = Slot::idle;
    if (!slot->state.compare_exchange_strong(was, Slot::busy)) {
        if (was != Slot::writing || !slot->state.compare_exchange_strong(was, Slot::busy)) {   // evicted or expired
            _finish(*slot, false);
            return;
        }
        // The socket takes more of the answer.
        long n = send_now(slot->fd, slot->pieces, slot->sent);
        if (n < 0) {
            _finish(*slot, false);
            return;
        }
        slot->sent += static_cast<size_t>(n);
        Next next = slot->sent < total_size(slot->pieces) ? Next::write
                    : closes_after(slot->resp)                 ? Next::close
                                                          : _run_requests(*slot, true);
        _conclude(std::move(slot), next, true);
        return;
    }
    auto space = slot->buffer.prepare(std::min(WORKER_READ, READ_BUFFER_LIMIT - slot->buffer.size()));
    ssize_t n = ::recv(slot->fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm(std::move(slot));
        return;
    }
    if (n <= 0) {   // the peer closed, or the connection failed: no answer is owed
        _finish(*slot, false);
        return;
    }
    slot->buffer.commit(static_cast<size_t>(n));
    Next next = _run_requests(*slot, true);
    _conclude(std::move(slot), next, true);
}

void HttpServer::Core::_conclude(std::shared_ptr<Slot> slot, Next next, bool on_worker) {
    switch (next) {
        case Next::idle: arm(std::move(slot)); return;
        case Next::write: _arm(std::move(slot), Slot::writing); return;
        case Next::hand_over: _hand_to_thread(std::move(slot)); return;
        case Next::more:
        case Next::close:
            if (!on_worker) {
                _finish(*slot, true);
                return;
            }
            slot->carry = Slot::Carry::linger;
            _hand_to_thread(std::move(slot));
            return;
    }
}

void HttpServer::Core::_hand_to_thread(std::shared_ptr<Slot> slot) {
    try {
        std::thread([self = shared_from_this(), slot] { self->_serve_on_thread(slot); }).detach();
    } catch (const std::exception&) {
        _finish(*slot, false);
    }
}

void HttpServer::Core::_serve_on_thread(std::shared_ptr<Slot> slot) {
    pthread_setname_np(pthread_self(), "http_conn");
    Next next = Next::more;
    // A stream or an upgrade handed over while the server stops never begins.
    if (stopping && slot->carry == Slot::Carry::answer && (slot->resp.stream || slot->resp.upgrade))
        slot->carry = Slot::Carry::linger;
    switch (std::exchange(slot->carry, Slot::Carry::none)) {
        case Slot::Carry::none: break;
        case Slot::Carry::answer: next = _send_answer(*slot, false); break;
        case Slot::Carry::rest: next = _send_rest(*slot); break;
        case Slot::Carry::linger: next = Next::close; break;
    }
    if (next == Next::more) next = _run_requests(*slot, false);
    _conclude(std::move(slot), next, false);
}

// A close with unread input (a refused upload still arriving) would reset the connection and
// could destroy the answer before the peer reads it: with linger, end our side, then let the
// peer's bytes drain for a moment before closing.
void HttpServer::Core::_finish(Slot& slot, bool linger) {
    release(slot);
    if (linger) {
        ::shutdown(slot.fd, SHUT_WR);
        RawConnection raw(slot.fd);
        char sink[16384];
        size_t drained = 0;
        const auto end = Clock::now() + LINGER_TOTAL;
        for (long n; drained < LINGER_BYTES && Clock::now() < end &&
                     (n = raw.read_some(sink, sizeof sink, std::min<std::chrono::milliseconds>(LINGER_TIME, ms_until(end)))) > 0;)
            drained += static_cast<size_t>(n);
    }
    ::close(slot.fd);
    slot.fd = -1;
}

// Serves the requests in the connection's buffer. On a worker only those that came whole and
// need no waiting; the rest are handed over. On a thread of its own it reads as it must.
HttpServer::Core::Next HttpServer::Core::_run_requests(Slot& c, bool on_worker) {
    const int fd = c.fd;
    SocketReadStream stream(fd, limits.idle_timeout);
    RawConnection raw(fd);
    boost::beast::flat_buffer& buffer = c.buffer;
    for (bool first = true;; first = false) {
        // Once the server stops, a connection ends when its answer is out; one that a thread
        // took over reads no further request (the worker's first came before the stop).
        if (stopping && (!on_worker || !first)) return Next::close;
        if (buffer.size() == 0) return Next::idle;
        HeadParser parser;
        prepare_head_parser(parser);
        Request req;
        bool keep_alive = false;
        if (on_worker) {
            if (!take_whole_request(buffer, parser, req, keep_alive)) return Next::hand_over;
        } else {
            // The whole header must arrive within the header deadline of its first byte.
            stream.set_deadline(Clock::now() + limits.header_deadline);
            error_code ec;
            http::read_header(stream, buffer, parser, ec);
            stream.clear_deadline();
            if (ec) {
                if (ec != boost::asio::error::eof && ec != boost::asio::error::timed_out && buffer.size() > 0)
                    raw.write_all(BAD_REQUEST);
                return Next::close;
            }
            // Refused before anything past the header is read (a chunked body).
            if (!request_from_head(parser, req, keep_alive)) {
                raw.write_all(BAD_REQUEST);
                return Next::close;
            }
            if (stopping) return Next::close;   // the header came after the stop
        }
        req.peer = c.peer;
        bool body_failed = false;
        // Reads the rest of the body within the idle time-out per read and the least rate.
        auto read_rest = [&](uint64_t limit) {
            parser.body_limit(limit);
            BodyPace pace(limits.body_min_rate, limits.body_window, Clock::now());
            stream.set_pace(&pace);
            error_code bec;
            http::read(stream, buffer, parser, bec);
            stream.set_pace(nullptr);
            return !bec;
        };
        // Set once read_body_to took the parser over: the body was read (or failed) there.
        bool body_streamed = false;
        req.read_body_to = [&](size_t max_bytes, const std::function<bool(std::string_view)>& sink) -> bool {
            if (body_streamed) return false;
            if (parser.is_done()) return sink(parser.get().body());
            if (parser.content_length() && *parser.content_length() > max_bytes) {
                body_failed = true;
                return false;
            }
            auto expect = req.header("expect");
            if (expect && iequals(*expect, "100-continue") && buffer.size() == 0)
                raw.write_all("HTTP/1.1 100 Continue\r\n\r\n");
            body_streamed = true;
            http::request_parser<http::buffer_body> pieces{std::move(parser)};
            pieces.body_limit(max_bytes);
            BodyPace pace(limits.body_min_rate, limits.body_window, Clock::now());
            stream.set_pace(&pace);
            char chunk[64 * 1024];
            bool ok = true;
            while (ok && !pieces.is_done()) {
                pieces.get().body().data = chunk;
                pieces.get().body().size = sizeof chunk;
                error_code bec;
                http::read(stream, buffer, pieces, bec);
                if (bec == http::error::need_buffer) bec = {};
                size_t got = sizeof chunk - pieces.get().body().size;
                if (bec) ok = false;
                else if (got > 0) ok = sink(std::string_view(chunk, got));
            }
            stream.set_pace(nullptr);
            if (!ok) body_failed = true;
            return ok;
        };
        req.read_body = [&](size_t max_bytes) -> std::optional<std::string> {
            if (body_streamed) return std::nullopt;
            if (parser.is_done()) return parser.get().body();
            if (parser.content_length() && *parser.content_length() > max_bytes) {
                body_failed = true;
                return std::nullopt;
            }
            auto expect = req.header("expect");
            if (expect && iequals(*expect, "100-continue") && buffer.size() == 0)
                raw.write_all("HTTP/1.1 100 Continue\r\n\r\n");
            if (!read_rest(max_bytes)) {
                body_failed = true;
                return std::nullopt;
            }
            return parser.get().body();
        };

        Response& resp = c.resp;
        bool failed = false;
        try {
            resp = handler(req);
        } catch (const std::exception& e) {
            std::cerr << "Route " << req.method << " " << req.path << " failed: " << e.what() << std::endl;
            failed = true;
        }
        if (failed) {
            try {
                resp = on_failure(req);
            } catch (const std::exception&) {
                return Next::close;
            }
        }
        if (resp.peer_paired && c.counted && !c.showed_token) {
            c.showed_token = true;
            mark_paired(c.peer);
        }
        if (body_failed || !keep_alive) resp.close = true;
        // A body the route left unread is drained so the next request parses cleanly, unless
        // the connection ends after this answer anyway: then the answer goes out at once.
        // A client waiting for "100 Continue" before it sends the body never gets one then.
        auto expect = req.header("expect");
        const bool body_read = body_streamed || parser.is_done();
        if (!body_read && buffer.size() == 0 && expect && iequals(*expect, "100-continue")) resp.close = true;
        if (!resp.close && !closes_after(resp) && !body_read) {
            if (parser.content_length() && *parser.content_length() > DRAIN_LIMIT) resp.close = true;
            else if (!read_rest(DRAIN_LIMIT)) resp.close = true;
        }
        c.head = req.method == "HEAD";
        if (resp.stream || resp.upgrade) c.path = req.path;
        Next next = _send_answer(c, on_worker);
        if (next != Next::more) return next;
    }
}

// Sends the connection's answer. On a worker only a plain answer, and only what the socket
// takes at once (the rest when the loop finds the socket writable); a stream or an upgrade go
// to a thread.
HttpServer::Core::Next HttpServer::Core::_send_answer(Slot& c, bool on_worker) {
    Response& resp = c.resp;
    const bool head = c.head;
    if (on_worker && (resp.upgrade || resp.stream)) {
        c.carry = Slot::Carry::answer;
        return Next::hand_over;
    }
    RawConnection raw(c.fd);
    if (resp.upgrade) {
        std::string early(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
        try {
            resp.upgrade(raw, std::move(early));
        } catch (const std::exception& e) {
            std::cerr << "Upgrade " << c.path << " failed: " << e.what() << std::endl;
        }
        return Next::close;
    }
    bool closing = closes_after(resp);
    c.out.clear();
    if (resp.stream) {
        append_head(c.out, resp, false, closing);
        if (!raw.write_all(c.out)) return Next::close;
        if (head) return closing ? Next::close : Next::more;
        uint64_t before = raw.written();
        try {
            resp.stream(raw);
        } catch (const std::exception& e) {
            std::cerr << "Stream " << c.path << " failed: " << e.what() << std::endl;
            return Next::close;
        }
        if (closing || raw.written() - before != *resp.stream_length) return Next::close;
        return Next::more;
    }
    append_head(c.out, resp, true, closing);
    // Small bodies join the header (one copy is cheaper than a gathered write); large and
    // shared ones go out from where they are.
    auto& pieces = c.pieces;
    pieces.clear();
    if (!head && resp.shared_body.empty() && resp.body.size() <= SMALL_BODY) c.out += resp.body;
    pieces.emplace_back(c.out);
    if (!head && resp.shared_body.empty() && resp.body.size() > SMALL_BODY) pieces.emplace_back(resp.body);
    if (!head)
        for (const auto& piece : resp.shared_body)
            if (piece) pieces.emplace_back(*piece);
    if (!on_worker) {
        if (!raw.write_all(std::span<const std::string_view>(pieces))) return Next::close;
        return closing ? Next::close : Next::more;
    }
    long n = send_now(c.fd, pieces, 0);
    if (n < 0) return Next::close;
    c.sent = static_cast<size_t>(n);
    if (c.sent < total_size(pieces)) return Next::write;
    return closing ? Next::close : Next::more;
}

// The rest of an answer a worker began, waiting for the socket as long as it must.
HttpServer::Core::Next HttpServer::Core::_send_rest(Slot& c) {
    const size_t all = total_size(c.pieces);
    while (c.sent < all) {
        long n = send_now(c.fd, c.pieces, c.sent);
        if (n < 0) return Next::close;
        c.sent += static_cast<size_t>(n);
        if (c.sent < all && !_wait(c.fd, POLLOUT, limits.idle_timeout)) return Next::close;
    }
    return closes_after(c.resp) ? Next::close : Next::more;
}

}  // namespace server
