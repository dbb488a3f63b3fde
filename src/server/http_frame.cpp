// The accept loop, and the Request and Response helpers.
#include "server/http_frame.h"

#include <algorithm>
#include <cerrno>

#include "platform/poller.h"
#include "server/frame_connection.h"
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
