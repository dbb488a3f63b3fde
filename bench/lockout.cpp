// Whether an unpaired device on the show network can lock a paired phone out. The device has
// 11 addresses and holds 24 connections on each, all doing one of two things, and opens a new
// connection at once whenever the server closes one:
//   headers  a request whose header never ends: one more byte of it every TRICKLE_MS;
//   bodies   a POST /label without the token (refused) announcing a 1 MB body, which it sends
//            one byte every TRICKLE_MS.
// Meanwhile a paired phone on an address of its own asks for /status?k=TOKEN every 100 ms over
// a kept connection (a new one when it closes), each answer awaited up to 2 s. Printed per form:
// the phone's answered share, and what the device managed.
//   lockout PORT TOKEN [SECONDS] [TRICKLE_MS] [FORMS]
// SECONDS per form (default 60), TRICKLE_MS (default 20000), FORMS "headers", "bodies" or
// "both" (default). The addresses 10.77.9.1 to 10.77.9.12 must be on lo: run it through
// bench/run-lockout-bench, which does that inside a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int DEVICE_ADDRESSES = 11;
constexpr int CONNECTIONS_EACH = 24;
constexpr auto PHONE_EVERY = 100ms;
constexpr auto ANSWER_LIMIT = 2s;

std::string address(int i) { return "10.77.9." + std::to_string(i); }
const std::string PHONE = address(DEVICE_ADDRESSES + 1);

enum class Form { headers, bodies };

// A connection from source to the server on loopback; -1 when it cannot be made now.
int dial(const std::string& source, uint16_t port, bool nonblocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct DeviceCounts {
    std::atomic<long> connections{0};   // opened
    std::atomic<long> closed{0};        // by the server
    std::atomic<long> answers{0};       // answer bytes that came (a refusal's status line)
    std::atomic<long> trickled{0};      // bytes sent after the opening
};

// One address of the device: CONNECTIONS_EACH connections, each reopened when the server ends it.
void device_address(const std::string& source, uint16_t port, Form form, std::chrono::milliseconds trickle,
                    const std::atomic<bool>& stop, DeviceCounts& counts) {
    const std::string opening =
        form == Form::headers
            ? "GET /status HTTP/1.1\r\nHost: 10.77.9.100:" + std::to_string(port) + "\r\nX-Trickle: "
            : "POST /label?key=10.10.21.10:1&name=Locked HTTP/1.1\r\nHost: 10.77.9.100:" + std::to_string(port) +
                  "\r\nContent-Length: 1000000\r\n\r\n";
    struct Conn {
        int fd = -1;
        Clock::time_point next;   // of its next byte
    };
    std::vector<Conn> conns(CONNECTIONS_EACH);
    auto open = [&](Conn& c) {
        c.fd = dial(source, port, true);
        if (c.fd < 0) return;
        // A connect on loopback completes at once; the opening waits in the socket otherwise.
        ::send(c.fd, opening.data(), opening.size(), MSG_NOSIGNAL);
        c.next = Clock::now() + trickle;
        ++counts.connections;
    };
    for (auto& c : conns) open(c);
    std::vector<pollfd> fds(conns.size());
    while (!stop) {
        auto now = Clock::now();
        auto wake = now + 100ms;
        for (size_t i = 0; i < conns.size(); ++i) {
            if (conns[i].fd < 0) open(conns[i]);
            if (conns[i].fd >= 0 && conns[i].next <= now) {
                if (::send(conns[i].fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++counts.trickled;
                conns[i].next = now + trickle;
            }
            if (conns[i].fd >= 0) wake = std::min(wake, conns[i].next);
            fds[i] = {conns[i].fd, POLLIN, 0};
        }
        int wait = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
        if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
        for (size_t i = 0; i < conns.size(); ++i) {
            if (conns[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::recv(conns[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                if (std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 ")) ++counts.answers;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            ::close(conns[i].fd);   // the server ended it: a new one at once
            conns[i].fd = -1;
            ++counts.closed;
        }
    }
    for (auto& c : conns)
        if (c.fd >= 0) ::close(c.fd);
}

// Waits for fd to be readable until the deadline.
bool readable(int fd, Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

// One answer on the phone's connection: true for a whole 200 within the limit.
bool phone_request(int& fd, uint16_t port, const std::string& request) {
    const auto deadline = Clock::now() + ANSWER_LIMIT;
    if (fd < 0) fd = dial(PHONE, port, false);
    if (fd < 0) return false;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string got;
    size_t head_end = std::string::npos;
    size_t length = 0;
    for (;;) {
        if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
            auto at = got.find("Content-Length: ");
            if (at == std::string::npos || at > head_end) return false;
            length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
        }
        if (head_end != std::string::npos && got.size() >= head_end + 4 + length)
            return got.rfind("HTTP/1.1 200", 0) == 0;
        if (!readable(fd, deadline)) return false;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
}

struct PhoneCounts {
    long asked = 0;
    long answered = 0;
    long new_connections = 0;
    std::chrono::microseconds slowest{0};   // of the answered
    std::vector<double> lost_at;            // seconds into the phone's run
};

void phone(uint16_t port, const std::string& token, const std::atomic<bool>& stop, PhoneCounts& counts) {
    const std::string request = "GET /status?k=" + token + " HTTP/1.1\r\nHost: " + PHONE + ":" + std::to_string(port) + "\r\n\r\n";
    int fd = -1;
    const auto start = Clock::now();
    auto next = start;
    while (!stop) {
        std::this_thread::sleep_until(next);
        next += PHONE_EVERY;
        ++counts.asked;
        const auto asked = Clock::now();
        if (fd < 0) ++counts.new_connections;
        if (phone_request(fd, port, request)) {
            ++counts.answered;
            counts.slowest = std::max(counts.slowest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked));
        } else {
            counts.lost_at.push_back(std::chrono::duration<double>(asked - start).count());
            if (fd >= 0) ::close(fd);   // the next asks on a new connection
            fd = -1;
        }
        next = std::max(next, Clock::now());
    }
    if (fd >= 0) ::close(fd);
}

void run(Form form, uint16_t port, const std::string& token, std::chrono::seconds length, std::chrono::milliseconds trickle) {
    std::atomic<bool> stop_device{false}, stop_phone{false};
    DeviceCounts device;
    std::vector<std::thread> addresses;
    for (int i = 1; i <= DEVICE_ADDRESSES; ++i)
        addresses.emplace_back(device_address, address(i), port, form, trickle, std::cref(stop_device), std::ref(device));
    std::this_thread::sleep_for(2s);   // the device has filled what it can before the phone comes
    PhoneCounts counts;
    std::thread p(phone, port, token, std::cref(stop_phone), std::ref(counts));
    std::this_thread::sleep_for(length);
    stop_phone = true;
    p.join();
    stop_device = true;
    for (auto& t : addresses) t.join();
    const double share = counts.asked ? 100.0 * double(counts.answered) / double(counts.asked) : 0.0;
    std::printf("%-7s  paired phone answered %ld of %ld (%.1f %%), slowest answer %.1f ms, %ld connections  |  device: "
                "%ld connections opened, %ld closed by the server, %ld answers, %ld bytes trickled\n",
                form == Form::headers ? "headers" : "bodies", counts.answered, counts.asked, share,
                double(counts.slowest.count()) / 1000.0, counts.new_connections, device.connections.load(),
                device.closed.load(), device.answers.load(), device.trickled.load());
    if (!counts.lost_at.empty()) {
        std::printf("         lost at s:");
        for (size_t i = 0; i < counts.lost_at.size() && i < 20; ++i) std::printf(" %.1f", counts.lost_at[i]);
        std::printf("%s\n", counts.lost_at.size() > 20 ? " ..." : "");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: lockout PORT TOKEN [SECONDS] [TRICKLE_MS] [headers|bodies|both]\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const std::string token = argv[2];
    const std::chrono::seconds length{argc > 3 ? std::atoi(argv[3]) : 60};
    const std::chrono::milliseconds trickle{argc > 4 ? std::atol(argv[4]) : 20000};
    const std::string forms = argc > 5 ? argv[5] : "both";
    std::printf("device: %d addresses x %d connections, one byte every %lld ms; phone: /status every %lld ms, "
                "%lld s per form\n",
                DEVICE_ADDRESSES, CONNECTIONS_EACH, static_cast<long long>(trickle.count()),
                static_cast<long long>(PHONE_EVERY.count()), static_cast<long long>(length.count()));
    if (forms == "headers" || forms == "both") run(Form::headers, port, token, length, trickle);
    if (forms == "bodies" || forms == "both") run(Form::bodies, port, token, length, trickle);
    return 0;
}
