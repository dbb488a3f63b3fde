// A small blocking HTTP/1.1 client for tests: keep-alive connections, a chosen source address
// (to act as a phone on the show network), and a time limit on every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/net.h"

namespace support {

using namespace std::chrono_literals;

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;   // names lower-cased, in order
    std::string body;
    std::optional<std::string> header(const std::string& lower_name) const;
};

class HttpConnection {
public:
    // Connects to host:port within 10 s, from source_ip when it is not empty.
    HttpConnection(uint16_t port, const std::string& source_ip = "", const std::string& host = "127.0.0.1");
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_.valid(); }
    // Sends one request and reads its answer (a HEAD answer has no body); nullopt when the
    // connection fails or closes first.
    std::optional<HttpReply> request(const std::string& method, const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     const std::string& body = "");
    // Every byte within 10 s; false when the connection fails first.
    bool send_raw(const std::string& bytes);
    // Everything the server sends until it closes or the time runs out.
    std::string read_until_closed(std::chrono::milliseconds limit = 3000ms);
    // Reads until the bytes received hold needle; everything up to the end of that line, or
    // nullopt when the connection closes or the time runs out first (what came stays for the
    // next read).
    std::optional<std::string> read_line_with(const std::string& needle, std::chrono::milliseconds limit = 3000ms);
    // True when the server closed the connection within the limit without sending a byte.
    bool closed_silently(std::chrono::milliseconds limit = 3000ms);

private:
    bool _read_more(std::chrono::milliseconds limit);
    common::Fd fd_;
    std::string host_;
    std::string buffer_;
};

// One request on a fresh connection.
std::optional<HttpReply> http_request(uint16_t port, const std::string& method, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                                      const std::string& source_ip = "");

}  // namespace support
