// End-to-end latency of the solo stream through a running server: from the moment a test-tone
// frame is released to its arrival in a WebSocket client on loopback, with 1, 4 and 16 phones
// on the same card. The tone releases frame m at its start + m × 20 ms and starts when the
// first phone's key reaches the server, so (arrival of frame m) − (key sent) − m × 20 ms is the
// frame's latency plus the little time the server takes to start the source: an upper bound.
// The start is no later than the fastest frame's arrival, so the same figure less the smallest
// one over the run is a lower bound; the truth lies between the two.
//   solo_latency PORT [SECONDS]   (the server must be running, e.g. via bench/run-solo-bench)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto CONNECT_LIMIT = std::chrono::seconds{2};
constexpr auto ANSWER_LIMIT = std::chrono::seconds{10};   // for a write, an answer, the upgrade
constexpr auto STOP_SLICE = std::chrono::milliseconds{100};   // a listening phone looks at its stop flag this often

common::Fd dial(uint16_t port) {
    std::error_code ec;
    common::Fd fd = common::connect_within(*common::ipv4_endpoint("127.0.0.1", port), CONNECT_LIMIT, ec);
    if (!fd) {
        std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
        std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(int fd, const std::string& s) {
    if (!common::write_all(fd, s, ANSWER_LIMIT)) std::exit(1);
}

// Reads up to the end of the answer's header block; false unless it is the upgrade.
bool read_upgrade(int fd, std::string& rest) {
    char buf[4096];
    while (rest.find("\r\n\r\n") == std::string::npos) {
        long n = common::read_within(fd, buf, sizeof buf, ANSWER_LIMIT);
        if (n <= 0) return false;
        rest.append(buf, static_cast<size_t>(n));
    }
    bool ok = rest.rfind("HTTP/1.1 101", 0) == 0;
    rest.erase(0, rest.find("\r\n\r\n") + 4);
    return ok;
}

void post_patch(uint16_t port, const std::string& card) {
    common::Fd fd = dial(port);
    send_all(fd.get(), "POST /audio/patch?key=" + card + "&device=tone HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    char buf[1024];
    while (common::read_within(fd.get(), buf, sizeof buf, ANSWER_LIMIT) > 0) {}
}

std::string key_frame(const std::string& card) {
    const std::string payload = "{\"key\":\"" + card + "\"}";
    std::string out{static_cast<char>(0x81), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    return out + payload;   // a zero mask leaves the payload as it is
}

// One phone: upgrades, waits for the go, sends the key, then notes when each PCM frame arrives.
struct Phone {
    common::Fd fd;
    std::string buffered;
    Clock::time_point key_sent;
    std::vector<Clock::time_point> arrivals;   // binary frames, in order

    void listen(const std::atomic<bool>& stop) {
        char buf[65536];
        while (!stop) {
            // Whole frames out of what has come so far.
            for (;;) {
                if (buffered.size() < 2) break;
                auto b = [&](size_t i) { return static_cast<unsigned char>(buffered[i]); };
                uint64_t len = b(1) & 0x7f;
                size_t at = 2;
                if (len == 126) {
                    if (buffered.size() < 4) break;
                    len = (uint64_t{b(2)} << 8) | b(3);
                    at = 4;
                } else if (len == 127) {
                    if (buffered.size() < 10) break;
                    len = 0;
                    for (size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
                    at = 10;
                }
                if (buffered.size() < at + len) break;
                if ((b(0) & 0x0f) == 0x2) arrivals.push_back(Clock::now());
                buffered.erase(0, at + len);
            }
            if (!common::wait_ready(fd.get(), POLLIN, STOP_SLICE)) continue;
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return;
            buffered.append(buf, static_cast<size_t>(n));
        }
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void round_of(uint16_t port, int phones, double seconds, int round) {
    const std::string card = "10.99.0." + std::to_string(round) + ":1";   // a fresh source per round
    post_patch(port, card);
    std::vector<Phone> all(static_cast<size_t>(phones));
    for (auto& p : all) {
        p.fd = dial(port);
        send_all(p.fd.get(), "GET /audiows HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!read_upgrade(p.fd.get(), p.buffered)) {
            std::fprintf(stderr, "no upgrade\n");
            std::exit(1);
        }
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The first phone starts the source; the others join it once it runs.
    all[0].key_sent = Clock::now();
    send_all(all[0].fd.get(), key_frame(card));
    threads.emplace_back([&] { all[0].listen(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    for (size_t i = 1; i < all.size(); ++i) {
        all[i].key_sent = Clock::now();
        send_all(all[i].fd.get(), key_frame(card));
        threads.emplace_back([&, i] { all[i].listen(stop); });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& p : all) ::shutdown(p.fd.get(), SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (auto& p : all) p.fd.reset();

    const Phone& first = all[0];
    if (first.arrivals.empty()) {
        std::printf("%2d phones: no frames\n", phones);
        return;
    }
    std::vector<double> lat;
    for (size_t m = 0; m < first.arrivals.size(); ++m)
        lat.push_back(ms(first.arrivals[m] - first.key_sent) - 20.0 * static_cast<double>(m));
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat[std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())))]; };
    const double floor = lat.front();
    size_t others = 0;
    for (size_t i = 1; i < all.size(); ++i) others += all[i].arrivals.size();
    std::printf("%2d phones: %zu frames; release to arrival p50 %.2f..%.2f ms, p99 %.2f..%.2f ms, max %.2f..%.2f ms; "
                "first frame %.2f ms after the key; the other phones got %zu frames\n",
                phones, lat.size(), pct(0.50) - floor, pct(0.50), pct(0.99) - floor, pct(0.99), lat.back() - floor, lat.back(),
                ms(first.arrivals.front() - first.key_sent), others);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: solo_latency PORT [SECONDS]\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    int round = 1;
    for (int phones : {1, 4, 16}) {
        round_of(port, phones, seconds, round++);
        std::this_thread::sleep_for(std::chrono::milliseconds{300});   // the last round's source winds down
    }
}
