// What the frame's tests share: a frame on a free loopback port with a handler of the test's
// own, and raw-socket helpers to talk to it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include "server/http_frame.h"
#include "server/kept_bytes.h"
#include "server/routes.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/wait.h"

namespace frame_test {

using namespace server;
using namespace std::chrono_literals;

// A frame on a free loopback port with a handler of the test's own.
class FrameFixture : public ::testing::Test {
protected:
    void start(Handler h, FrameLimits limits = {}) {
        http_ = std::make_unique<HttpServer>(std::move(h), internal_error_answer, limits);
        ASSERT_FALSE(http_->listen(0));
        thread_ = std::thread([this] { http_->serve(); });
    }
    void TearDown() override {
        if (http_) http_->stop();
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() { return http_->port(); }

    std::unique_ptr<HttpServer> http_;
    std::thread thread_;
};

inline Response ok(const std::string& body) {
    Response r;
    r.content_type = "text/plain";
    r.body = body;
    return r;
}

inline long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// What arrives on fd within the limit, up to the first pause of 200 ms after some bytes.
inline std::string read_for(int fd, std::chrono::milliseconds limit) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(got.empty() ? limit.count() : 200)) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A raw connection to the frame from source (empty: 127.0.0.1).
inline int connect_to(uint16_t port, const std::string& source = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!source.empty()) {
        ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Waits until a thread of a connection's own runs in this process.
inline bool connection_thread_runs() {
    return support::wait_until([] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "http_conn") return true;
        }
        return false;
    }, 3s, 10ms);
}

// Waits until the frame has answered on fd: its first bytes can be read.
inline bool answer_arrives(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 3000) == 1;
}

// Everything that arrives on fd until the peer closes it or nothing comes for the limit.
inline std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    char buf[16384];
    for (ssize_t n; ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

inline int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Whether the frame closes the connection within 3 s.
inline bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 3000) > 0 && ::recv(fd, &c, 1, 0) <= 0;
}

}  // namespace frame_test
