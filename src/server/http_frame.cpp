#include "server/http_frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace server {
namespace http = boost::beast::http;
using boost::system::error_code;

bool is_loopback_peer(std::string_view peer) {
    return peer == "127.0.0.1" || peer == "::1" || peer == "localhost";
}

namespace {

bool _wait(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// A blocking socket as Beast's synchronous read stream; each read waits at most the socket
// time-out, so an idle persistent connection ends after 30 seconds.
class SocketReadStream {
public:
    explicit SocketReadStream(int fd) : fd_(fd) {}

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        ec = {};
        auto it = boost::asio::buffer_sequence_begin(buffers);
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (; it != end; ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            if (!_wait(fd_, POLLIN, SOCKET_TIMEOUT)) {
                ec = boost::asio::error::timed_out;
                return 0;
            }
            for (;;) {
                ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    ec = error_code(errno, boost::system::system_category());
                    return 0;
                }
                if (n == 0) {
                    ec = boost::asio::error::eof;
                    return 0;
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
    int fd_;
};

std::string _peer_text(const sockaddr_in& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    return buf;
}

constexpr size_t HEADER_LIMIT = 16 * 1024;
constexpr uint64_t DRAIN_LIMIT = 1 << 20;   // an unread body longer than this closes instead
constexpr size_t LINGER_BYTES = 1 << 20;     // read and dropped after our last answer
constexpr auto LINGER_TIME = std::chrono::milliseconds{500};

}  // namespace

bool RawConnection::write_all(std::string_view data, std::chrono::milliseconds timeout) {
    size_t done = 0;
    while (done < data.size()) {
        if (!_wait(fd_, POLLOUT, timeout)) return false;
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

long RawConnection::read_some(char* buf, size_t max, std::chrono::milliseconds timeout) {
    if (!_wait(fd_, POLLIN, timeout)) return -1;
    for (;;) {
        ssize_t n = ::recv(fd_, buf, max, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

std::optional<std::string> Request::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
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

std::string encode_head(const Response& r, bool with_length) {
    std::string head;
    head.reserve(160 + r.content_type.size());
    head += "HTTP/1.1 ";
    head += std::to_string(r.status);
    head += ' ';
    head += reason_phrase(r.status);
    head += "\r\n";
    if (!r.content_type.empty()) head.append("Content-Type: ").append(r.content_type).append("\r\n");
    if (with_length) head.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
    if (r.no_store) head += "Cache-Control: no-store\r\n";
    for (const auto& [name, value] : r.headers) head.append(name).append(": ").append(value).append("\r\n");
    bool has_connection = false;
    for (const auto& h : r.headers) has_connection = has_connection || h.first == "Connection";
    if ((r.close || r.stream) && !has_connection) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

HttpServer::HttpServer(Handler handler, FailureAnswer on_failure)
    : handler_(std::move(handler)), on_failure_(std::move(on_failure)) {}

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
        if (conn < 0) continue;
        std::string peer = _peer_text(addr);
        bool counted = !is_loopback_peer(peer);
        if (counted && !_admit(peer)) {
            ::close(conn);   // over the limit: nothing read, nothing written
            continue;
        }
        int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        try {
            std::thread(&HttpServer::_serve_connection, this, conn, std::move(peer), counted).detach();
        } catch (const std::exception&) {
            ::close(conn);
            if (counted) _release(_peer_text(addr));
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

bool HttpServer::_admit(const std::string& peer) {
    std::lock_guard lock(admission_mutex_);
    int& mine = per_ip_[peer];
    if (total_ >= CONN_MAX_TOTAL || mine >= CONN_MAX_PER_IP) {
        if (mine == 0) per_ip_.erase(peer);
        return false;
    }
    ++total_;
    ++mine;
    return true;
}

void HttpServer::_release(const std::string& peer) {
    std::lock_guard lock(admission_mutex_);
    --total_;
    auto it = per_ip_.find(peer);
    if (it == per_ip_.end()) return;
    if (it->second <= 1) per_ip_.erase(it);
    else --it->second;
}

int HttpServer::open_counted_connections() {
    std::lock_guard lock(admission_mutex_);
    return total_;
}

void HttpServer::_serve_connection(int fd, std::string peer, bool counted) {
    SocketReadStream stream(fd);
    RawConnection raw(fd);
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());   // each route bounds what it reads

        error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec) {
            if (ec != boost::asio::error::eof && ec != boost::asio::error::timed_out && buffer.size() > 0)
                raw.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
        const auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        req.peer = peer;
        for (const auto& field : msg) {
            std::string name(field.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            req.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        auto length = parser.content_length();
        if (length) req.content_length = *length;
        bool keep_alive = msg.keep_alive();
        bool body_failed = false;
        req.read_body = [&](size_t max_bytes) -> std::optional<std::string> {
            if (parser.is_done()) return parser.get().body();
            if (parser.content_length() && *parser.content_length() > max_bytes) {
                body_failed = true;
                return std::nullopt;
            }
            parser.body_limit(max_bytes);
            error_code bec;
            http::read(stream, buffer, parser, bec);
            if (bec) {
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
        // A body the route left unread is drained so the next request parses cleanly.
        if (!body_failed && !parser.is_done()) {
            if (parser.content_length() && *parser.content_length() > DRAIN_LIMIT) {
                body_failed = true;
            } else {
                parser.body_limit(DRAIN_LIMIT);
                http::read(stream, buffer, parser, ec);
                if (ec) body_failed = true;
            }
        }
        if (body_failed) resp.close = true;

        bool head = req.method == "HEAD";
        if (resp.stream) {
            if (!raw.write_all(encode_head(resp, false))) break;
            if (!head) {
                try {
                    resp.stream(raw);
                } catch (const std::exception& e) {
                    std::cerr << "Stream " << req.path << " failed: " << e.what() << std::endl;
                }
            }
            break;
        }
        std::string out = encode_head(resp, true);
        if (!head) out += resp.body;
        if (!raw.write_all(out)) break;
        if (!keep_alive || resp.close) break;
    }
    // A close with unread input (a refused upload still arriving) would reset the connection
    // and could destroy the answer before the peer reads it: end our side, then let the peer's
    // bytes drain for a moment before closing.
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    size_t drained = 0;
    while (drained < LINGER_BYTES && raw.read_some(sink, sizeof sink, LINGER_TIME) > 0) drained += sizeof sink;
    ::close(fd);
    if (counted) _release(peer);
}

}  // namespace server
