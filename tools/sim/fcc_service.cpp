/*
 * Serves preset text lists over TLS on a loopback port, one connection at a time. start() loads
 * the certificate, binds a listener and launches the thread, which passes each accepted socket to
 * _answer() for the handshake, one request and one response. The setters and the request counter
 * share their tables with that thread under mutex_, so answers can change while it runs. stop()
 * joins the thread before releasing the listener and TLS context it uses.
 */
#include "sim/fcc_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/net.h"
#include "sim/http_request_reader.h"

namespace sim {
namespace {

// The reader applies this to the head and to the body separately.
constexpr size_t MAX_REQUEST_BYTES = 16 * 1024;

// "state" out of "/fcc-bin/tvq?state=AL&list=4"; "" when absent.
std::string state_of(const std::string& target) {
    // Compares whole pairs, so "xstate=AL" does not match. With "?list=4&state=AL" the first '&'
    // is at 6, the next pair starts at 7, and cutting the six characters of "state=" leaves "AL".
    // The first match wins and nothing is percent-decoded.
    size_t q = target.find('?');
    if (q == std::string::npos) return "";
    std::string query = target.substr(q + 1);
    for (size_t start = 0; start <= query.size();) {
        size_t amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (pair.rfind("state=", 0) == 0) return pair.substr(6);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return "";
}

}  // namespace

FccService::FccService(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}

FccService::~FccService() { stop(); }

bool FccService::start(std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "certificate or key unusable: " + cert_file_;
        if (ctx) SSL_CTX_free(ctx);
        return false;
    }
    // Stored before the listener is tried, so if listening fails stop() or the destructor still
    // frees the context.
    ctx_ = ctx;
    std::error_code ec;
    // Port 0 lets the system choose; the real number is read back below, before the thread starts.
    listen_fd_ = common::listen_tcp("127.0.0.1", 0, 16, ec);
    if (!listen_fd_) {
        error = "listen: " + ec.message();
        return false;
    }
    port_ = static_cast<uint16_t>(common::bound_port(listen_fd_.get()));
    thread_ = std::jthread([this](std::stop_token stop) { _serve(stop); });
    return true;
}

void FccService::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    listen_fd_.reset();
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ctx_ = nullptr;
}

void FccService::set_list(const std::string& state, std::string body) {
    std::lock_guard lock(mutex_);
    lists_[state] = std::move(body);
}

void FccService::set_failing(const std::string& state, bool failing) {
    std::lock_guard lock(mutex_);
    // The list itself is untouched, so clearing the failure brings the earlier body back.
    if (failing) failing_.insert(state);
    else failing_.erase(state);
}

int FccService::requests(const std::string& state) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(state);
    return it == requests_.end() ? 0 : it->second;
}

void FccService::_serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // The short wait bounds how long an idle thread takes to notice a stop request.
        if (!common::wait_ready(listen_fd_.get(), POLLIN, std::chrono::milliseconds{50})) continue;
        common::Fd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        common::set_io_timeouts(conn.get(), std::chrono::seconds{2});   // a client that stalls is dropped
        _answer(conn.get());
    }
}

void FccService::_answer(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    HttpRequestReader requests([ssl](char* buf, size_t n) -> long {
        // Zero and errors both become -1, because the reader takes 0 as "ask again" and would keep
        // retrying a closed or timed-out session.
        int got = SSL_read(ssl, buf, static_cast<int>(n));
        return got > 0 ? got : -1;
    }, MAX_REQUEST_BYTES);
    auto request = requests.next();
    std::string status = "400 Bad Request", body;
    if (request && request->method == "GET") {
        const std::string& target = request->target;
        std::string state = state_of(target);
        std::lock_guard lock(mutex_);
        if (target.rfind("/fcc-bin/tvq?", 0) != 0 || state.empty()) {
            status = "404 Not Found";
        } else {
            // Counted before the failure check, so requests answered with 503 are included and
            // those answered with 404 are not.
            ++requests_[state];
            if (failing_.count(state)) {
                status = "503 Service Unavailable";
            } else {
                status = "200 OK";
                auto it = lists_.find(state);
                if (it != lists_.end()) body = it->second;
            }
        }
    }
    std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < answer.size()) {
        int n = SSL_write(ssl, answer.data() + sent, static_cast<int>(answer.size() - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    SSL_shutdown(ssl);
    // This leaves the descriptor open; the Fd in _serve() closes it.
    SSL_free(ssl);
    // OpenSSL's error queue belongs to the thread, so leftovers would carry into the next
    // connection.
    ERR_clear_error();
}

}  // namespace sim
