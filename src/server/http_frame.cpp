#include "server/http_frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include "server/request_parse.h"
#include <boost/beast/http/string_body.hpp>

namespace server {
namespace http = boost::beast::http;
using boost::system::error_code;

bool is_loopback_peer(std::string_view peer) {
    return peer == "127.0.0.1" || peer == "::1" || peer == "localhost";
}

namespace {

using Clock = std::chrono::steady_clock;

bool _wait(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

std::chrono::milliseconds ms_until(Clock::time_point t) {
    return std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
}

}  // namespace

// One admitted connection. state is idle while the connection waits for its next request (it
// may then be closed to make room for a new peer), busy otherwise, evicted once it was.
struct HttpServer::Slot {
    enum State { busy, idle, evicted };
    int fd;
    std::string peer;
    bool counted;                      // a non-loopback peer, held against the limits
    std::atomic<int> state{busy};
    std::shared_ptr<Admission> admission;
};

struct HttpServer::Admission : std::enable_shared_from_this<HttpServer::Admission> {
    explicit Admission(const FrameLimits& l) : limits(l) {}
    std::shared_ptr<Slot> admit(int fd, const std::string& peer);
    void release(Slot& slot);

    const FrameLimits limits;
    // Guarded by mutex.
    std::mutex mutex;
    int total = 0;
    int loopback = 0;
    std::map<std::string, int> per_ip;
    std::vector<Slot*> counted;   // open counted connections, oldest first
    std::condition_variable released;   // signalled whenever a connection ends

private:
    bool _evict_idle_locked();
};

namespace {

// A blocking socket as Beast's synchronous read stream. Each read waits at most the idle
// time-out and never past the deadline when one is set; the time-out is the socket's receive
// time-out, changed only when a deadline makes it shorter, so a read is one system call.
class SocketReadStream {
public:
    SocketReadStream(int fd, std::chrono::milliseconds idle) : fd_(fd), idle_(idle) {}

    void set_deadline(Clock::time_point d) { deadline_ = d; }
    void clear_deadline() { deadline_.reset(); arm_ = {}; }
    // The next bytes start a request header: from then it must be complete within d. When
    // slot is given, it leaves the idle state with those bytes (or the read fails: evicted).
    void arm(std::chrono::milliseconds d, HttpServer::Slot* slot) { arm_ = d; slot_ = slot; }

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
                if (deadline_) {
                    auto left = ms_until(*deadline_);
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
                if (slot_) {
                    int was = HttpServer::Slot::idle;
                    bool mine = slot_->state.compare_exchange_strong(was, HttpServer::Slot::busy);
                    slot_ = nullptr;
                    if (!mine) {
                        ec = boost::asio::error::connection_aborted;
                        return 0;
                    }
                }
                if (arm_) {
                    deadline_ = Clock::now() + *arm_;
                    arm_.reset();
                }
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
    std::optional<std::chrono::milliseconds> arm_;
    HttpServer::Slot* slot_ = nullptr;
};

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

constexpr size_t READ_BUFFER_LIMIT = HEADER_LIMIT + 64 * 1024;   // bodies go to the parser's own string
constexpr uint64_t DRAIN_LIMIT = 1 << 20;   // an unread body longer than this closes instead
constexpr size_t LINGER_BYTES = 1 << 20;     // read and dropped after our last answer
constexpr auto LINGER_TIME = std::chrono::milliseconds{500};
constexpr size_t SMALL_BODY = 2048;          // copied behind the header rather than gathered
constexpr auto ACCEPT_BACK_OFF = std::chrono::milliseconds{100};   // when out of descriptors
const std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

bool RawConnection::write_all(std::string_view data, std::chrono::milliseconds timeout) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!_wait(fd_, POLLOUT, timeout)) return false;
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    return true;
}

bool RawConnection::write_all(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout) {
    constexpr size_t MAX_IOV = 16;
    size_t next = 0;      // first piece not wholly sent
    size_t offset = 0;    // bytes of it already sent
    while (next < pieces.size()) {
        iovec iov[MAX_IOV];
        size_t count = 0;
        for (size_t i = next; i < pieces.size() && count < MAX_IOV; ++i) {
            size_t skip = i == next ? offset : 0;
            if (pieces[i].size() == skip) continue;
            iov[count].iov_base = const_cast<char*>(pieces[i].data() + skip);
            iov[count].iov_len = pieces[i].size() - skip;
            ++count;
        }
        if (count == 0) return true;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!_wait(fd_, POLLOUT, timeout)) return false;
                continue;
            }
            return false;
        }
        written_ += static_cast<uint64_t>(n);
        auto sent = static_cast<size_t>(n);
        while (next < pieces.size() && sent >= pieces[next].size() - offset) {
            sent -= pieces[next].size() - offset;
            offset = 0;
            ++next;
        }
        offset += sent;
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

std::string_view reason_phrase(int status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Request Entity Too Large";
        case 421: return "Misdirected Request";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return "Unknown";
    }
}

namespace {

void append_number(std::string& out, uint64_t n) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    out.append(p, static_cast<size_t>(end - p));
}

// Appends the header block; closing says whether the connection ends after this answer.
void append_head(std::string& out, const Response& r, bool with_length, bool closing) {
    out += "HTTP/1.1 ";
    append_number(out, static_cast<uint64_t>(r.status));
    out += ' ';
    out += reason_phrase(r.status);
    out += "\r\n";
    if (!r.content_type.empty()) out.append("Content-Type: ").append(r.content_type).append("\r\n");
    if (with_length || r.stream_length) {
        out += "Content-Length: ";
        append_number(out, r.stream_length ? *r.stream_length : r.body_size());
        out += "\r\n";
    }
    if (r.no_store) out += "Cache-Control: no-store\r\n";
    bool has_connection = false;
    for (const auto& [name, value] : r.headers) {
        out.append(name).append(": ").append(value).append("\r\n");
        has_connection = has_connection || name == "Connection";
    }
    if (closing && !has_connection) out += "Connection: close\r\n";
    out += "\r\n";
}

bool _closes(const Response& r) { return r.close || (r.stream && !r.stream_length); }

}  // namespace

std::string encode_head(const Response& r, bool with_length) {
    std::string head;
    head.reserve(160 + r.content_type.size());
    append_head(head, r, with_length, _closes(r));
    return head;
}

HttpServer::HttpServer(Handler handler, FailureAnswer on_failure, FrameLimits limits)
    : handler_(std::move(handler)),
      on_failure_(std::move(on_failure)),
      admission_(std::make_shared<Admission>(limits)) {}

HttpServer::~HttpServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::error_code HttpServer::listen(uint16_t port) {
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
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stopping_ || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int conn = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) _back_off();
            continue;
        }
        auto slot = admission_->admit(conn, peer_text(addr));
        if (!slot) {
            ::close(conn);   // over the limit: nothing read, nothing written
            continue;
        }
        int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        try {
            std::thread(&HttpServer::_serve_connection, this, slot).detach();
        } catch (const std::exception&) {
            admission_->release(*slot);
            ::close(conn);
        }
    }
}

void HttpServer::stop() {
    stopping_ = true;
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
    std::lock_guard wait_for_serve(serve_mutex_);
    // The port is free once stop returns.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

std::shared_ptr<HttpServer::Slot> HttpServer::Admission::admit(int fd, const std::string& peer) {
    auto slot = std::make_shared<Slot>();
    slot->fd = fd;
    slot->peer = peer;
    slot->counted = !is_loopback_peer(peer);
    std::lock_guard lock(mutex);
    if (!slot->counted) {
        if (loopback >= limits.max_loopback) return nullptr;
        ++loopback;
    } else {
        auto mine = per_ip.find(peer);
        if (mine != per_ip.end() && mine->second >= limits.max_per_ip) return nullptr;
        if (total >= limits.max_total && !_evict_idle_locked()) return nullptr;
        ++total;
        ++per_ip[peer];
        counted.push_back(slot.get());
    }
    slot->admission = shared_from_this();
    return slot;
}

// Closes the longest-kept connection that is waiting for its next request; its counts go to
// the caller at once. Holds the mutex, so the owner cannot close the socket meanwhile.
bool HttpServer::Admission::_evict_idle_locked() {
    for (auto it = counted.begin(); it != counted.end(); ++it) {
        Slot& s = **it;
        int was = Slot::idle;
        if (!s.state.compare_exchange_strong(was, Slot::evicted)) continue;
        ::shutdown(s.fd, SHUT_RDWR);
        --total;
        auto peer = per_ip.find(s.peer);
        if (peer != per_ip.end() && --peer->second <= 0) per_ip.erase(peer);
        counted.erase(it);
        return true;
    }
    return false;
}

void HttpServer::Admission::release(Slot& slot) {
    std::lock_guard lock(mutex);
    released.notify_all();
    if (!slot.counted) {
        --loopback;
        return;
    }
    if (slot.state.exchange(Slot::busy) == Slot::evicted) return;   // counted off by the eviction
    std::erase(counted, &slot);
    --total;
    auto it = per_ip.find(slot.peer);
    if (it == per_ip.end()) return;
    if (it->second <= 1) per_ip.erase(it);
    else --it->second;
}

int HttpServer::open_counted_connections() {
    std::lock_guard lock(admission_->mutex);
    return admission_->total;
}

bool HttpServer::wait_for_connections(std::chrono::milliseconds limit) {
    std::unique_lock lock(admission_->mutex);
    return admission_->released.wait_for(lock, limit, [this] { return admission_->loopback == 0 && admission_->total == 0; });
}

void HttpServer::_serve_connection(std::shared_ptr<Slot> slot) {
    const int fd = slot->fd;
    const FrameLimits& limits = slot->admission->limits;   // the slot keeps them alive
    SocketReadStream stream(fd, limits.idle_timeout);
    RawConnection raw(fd);
    boost::beast::flat_buffer buffer(READ_BUFFER_LIMIT);
    std::string out;
    std::vector<std::string_view> pieces;   // of the answer being written
    for (;;) {
        HeadParser parser;
        prepare_head_parser(parser);

        // Waiting for a request: the idle time-out applies until its first byte (and a counted
        // peer's connection may meanwhile be closed to make room for a new peer), then the
        // whole header must arrive within the header deadline.
        if (buffer.size() == 0) {
            if (slot->counted) slot->state.store(Slot::idle);
            stream.arm(limits.header_deadline, slot->counted ? slot.get() : nullptr);
        } else {
            stream.set_deadline(Clock::now() + limits.header_deadline);
        }
        error_code ec;
        http::read_header(stream, buffer, parser, ec);
        stream.clear_deadline();
        if (ec) {
            if (ec != boost::asio::error::eof && ec != boost::asio::error::timed_out &&
                ec != boost::asio::error::connection_aborted && buffer.size() > 0)
                raw.write_all(BAD_REQUEST);
            break;
        }
        Request req;
        bool keep_alive = false;
        // Refused before anything past the header is read (a chunked body).
        if (!request_from_head(parser, req, keep_alive)) {
            raw.write_all(BAD_REQUEST);
            break;
        }
        req.peer = slot->peer;
        bool body_failed = false;
        // Reads the rest of the body within the idle time-out per read and the least rate.
        auto read_rest = [&](uint64_t limit) {
            parser.body_limit(limit);
            uint64_t expected = parser.content_length().value_or(limit);
            auto allowed = limits.header_deadline +
                           std::chrono::milliseconds(expected * 1000 / std::max<uint64_t>(limits.body_min_rate, 1));
            stream.set_deadline(Clock::now() + allowed);
            error_code bec;
            http::read(stream, buffer, parser, bec);
            stream.clear_deadline();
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
            uint64_t expected = parser.content_length().value_or(max_bytes);
            http::request_parser<http::buffer_body> pieces{std::move(parser)};
            pieces.body_limit(max_bytes);
            auto allowed = limits.header_deadline +
                           std::chrono::milliseconds(expected * 1000 / std::max<uint64_t>(limits.body_min_rate, 1));
            stream.set_deadline(Clock::now() + allowed);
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
            stream.clear_deadline();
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

        Response resp;
        bool failed = false;
        try {
            resp = handler_(req);
        } catch (const std::exception& e) {
            std::cerr << "Route " << req.method << " " << req.path << " failed: " << e.what() << std::endl;
            failed = true;
        }
        if (failed) {
            try {
                resp = on_failure_(req);
            } catch (const std::exception&) {
                break;
            }
        }
        if (body_failed || !keep_alive) resp.close = true;
        // A body the route left unread is drained so the next request parses cleanly, unless
        // the connection ends after this answer anyway: then the answer goes out at once.
        // A client waiting for "100 Continue" before it sends the body never gets one then.
        auto expect = req.header("expect");
        const bool body_read = body_streamed || parser.is_done();
        if (!body_read && buffer.size() == 0 && expect && iequals(*expect, "100-continue")) resp.close = true;
        if (!resp.close && !_closes(resp) && !body_read) {
            if (parser.content_length() && *parser.content_length() > DRAIN_LIMIT) resp.close = true;
            else if (!read_rest(DRAIN_LIMIT)) resp.close = true;
        }

        bool head = req.method == "HEAD";
        if (resp.upgrade) {
            std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
            try {
                resp.upgrade(raw, std::move(early));
            } catch (const std::exception& e) {
                std::cerr << "Upgrade " << req.path << " failed: " << e.what() << std::endl;
            }
            break;
        }
        bool closing = _closes(resp);
        out.clear();
        if (resp.stream) {
            append_head(out, resp, false, closing);
            if (!raw.write_all(out)) break;
            if (head) {
                if (closing) break;
                continue;
            }
            uint64_t before = raw.written();
            try {
                resp.stream(raw);
            } catch (const std::exception& e) {
                std::cerr << "Stream " << req.path << " failed: " << e.what() << std::endl;
                break;
            }
            if (closing || raw.written() - before != *resp.stream_length) break;
            continue;
        }
        append_head(out, resp, true, closing);
        // Small bodies join the header (one copy is cheaper than a gathered write); large and
        // shared ones go out from where they are.
        pieces.clear();
        if (!head && resp.shared_body.empty() && resp.body.size() <= SMALL_BODY) out += resp.body;
        pieces.emplace_back(out);
        if (!head && resp.shared_body.empty() && resp.body.size() > SMALL_BODY) pieces.emplace_back(resp.body);
        if (!head)
            for (const auto& piece : resp.shared_body)
                if (piece) pieces.emplace_back(*piece);
        if (!raw.write_all(std::span<const std::string_view>(pieces))) break;
        if (closing) break;
    }
    slot->admission->release(*slot);
    // A close with unread input (a refused upload still arriving) would reset the connection
    // and could destroy the answer before the peer reads it: end our side, then let the peer's
    // bytes drain for a moment before closing.
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    size_t drained = 0;
    for (long n; drained < LINGER_BYTES && (n = raw.read_some(sink, sizeof sink, LINGER_TIME)) > 0;)
        drained += static_cast<size_t>(n);
    ::close(fd);
}

}  // namespace server
