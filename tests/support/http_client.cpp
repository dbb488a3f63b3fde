/*
 * Talks HTTP/1.1 over one blocking socket so that tests can see exactly what a server sends. The
 * reading methods, apart from closed_silently, take their bytes from buffer_, which _read_more
 * fills. Whatever an answer or a line does not use stays there for the next call, so the order of
 * calls on a connection matters. Failures come back as false, nullopt or a short result, not as
 * exceptions.
 */
#include "support/http_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace support {
namespace {

constexpr auto CONNECT_LIMIT = 10s;
constexpr auto SEND_LIMIT = 10s;

}  // namespace

// The stored names are lower-case and the comparison is exact, so the argument must be lower-case
// too. With repeated headers the first one wins.
std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
    for (const auto& [n, v] : headers)
        if (n == lower_name) return v;
    return std::nullopt;
}

HttpConnection::HttpConnection(uint16_t port, const std::string& source_ip, const std::string& host) : host_(host) {
    auto to = common::ipv4_endpoint(host, port);
    // A constructor cannot return a failure, so fd_ stays invalid and callers find out through
    // connected().
    if (!to) return;
    std::error_code ec;
    if (source_ip.empty()) {
        fd_ = common::connect_within(*to, CONNECT_LIMIT, ec);
    } else if (auto from = common::ipv4_endpoint(source_ip, 0)) {
        fd_ = common::connect_within(*to, *from, CONNECT_LIMIT, ec);
    }
}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::send_raw(const std::string& bytes) {
    return fd_.valid() && common::write_all(fd_.get(), bytes, SEND_LIMIT);
}

bool HttpConnection::_read_more(std::chrono::milliseconds limit) {
    if (!fd_) return false;
    char buf[65536];
    long n = common::read_within(fd_.get(), buf, sizeof buf, limit);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<HttpReply> HttpConnection::request(const std::string& method, const std::string& target,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [n, v] : headers) {
        if (n == "Host") has_host = true;
        req += n + ": " + v + "\r\n";
    }
    // The check above is case-sensitive, so a caller who replaces Host has to spell it that way.
    if (!has_host) req += "Host: " + host_ + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!send_raw(req)) return std::nullopt;

    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!_read_more(10s)) return std::nullopt;
    HttpReply reply;
    std::string head = buffer_.substr(0, head_end);
    // What followed the blank line is already the start of the body and must stay in the buffer.
    buffer_.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // For "HTTP/1.1 200 OK" the text after the first space is "200 OK", and atoi stops after 200.
    reply.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // The cast matters: tolower is undefined for negative values, which a plain char above
            // 127 can have.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t v = line.find_first_not_of(' ', colon + 1);
            reply.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
        }
        pos = end + 2;
    }
    // A HEAD answer may state the length of a body it does not send, so waiting for one would run
    // into the time limit.
    if (method == "HEAD") return reply;
    auto length = reply.header("content-length");
    if (length) {
        size_t n = std::strtoul(length->c_str(), nullptr, 10);
        // The 10 s apply to each read, so a slow but steady body can take longer in total.
        while (buffer_.size() < n)
            if (!_read_more(10s)) return std::nullopt;
        reply.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
    } else {
        // Without a length the body ends when the server closes or stays quiet for 3 s. Chunked
        // framing is not decoded and would remain in the body.
        while (_read_more(3s)) {
        }
        reply.body = std::move(buffer_);
        buffer_.clear();
    }
    return reply;
}

std::string HttpConnection::read_until_closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each wait gets what is left of the whole limit, so a server that keeps sending cannot
        // extend it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!_read_more(left)) break;
    }
    std::string out = std::move(buffer_);
    buffer_.clear();
    return out;
}

std::optional<std::string> HttpConnection::read_line_with(const std::string& needle, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t at = buffer_.find(needle);
        if (at != std::string::npos) {
            size_t end = buffer_.find('\n', at);
            if (end != std::string::npos) {
                size_t start = buffer_.rfind('\n', at);
                start = start == std::string::npos ? 0 : start + 1;
                std::string line = buffer_.substr(start, end - start);
                // Earlier lines go as well: with "a\nkey: 1\nb" and the needle "key", the result
                // is "key: 1" and "b" remains.
                buffer_.erase(0, end + 1);
                return line;
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // The cast rounds down, so the extra millisecond keeps a remainder below 1 ms from
        // becoming a wait of zero.
        if (!_read_more(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms)) return std::nullopt;
    }
}

bool HttpConnection::closed_silently(std::chrono::milliseconds limit) {
    if (!fd_) return true;
    if (!common::wait_ready(fd_.get(), POLLIN, limit)) return false;
    char c;
    // One byte is enough to tell data from a close, and it is consumed without reaching buffer_. A
    // reset counts as closed too.
    ssize_t n = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<HttpReply> http_request(uint16_t port, const std::string& method, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& source_ip) {
    HttpConnection c(port, source_ip);
    if (!c.connected()) return std::nullopt;
    return c.request(method, target, headers);
}

}  // namespace support
