// Load generator for the status route: N keep-alive connections, each sending one request
// after another for a fixed time; prints requests per second and latency percentiles.
//   status_load PORT PATH CONNECTIONS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

static int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one answer (headers and a Content-Length body); false on any failure.
static bool read_answer(int fd, std::string& buf) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
    size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || cl > head_end) return false;
    size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    size_t total = head_end + 4 + len;
    while (buf.size() < total) {
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
    buf.erase(0, total);
    return true;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: status_load PORT PATH CONNECTIONS SECONDS\n");
        return 2;
    }
    uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
    std::string path = argv[2];
    int conns = std::atoi(argv[3]);
    double seconds = std::atof(argv[4]);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    std::vector<std::vector<double>> latencies(static_cast<size_t>(conns));
    std::atomic<long> errors{0};
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
        threads.emplace_back([&, i] {
            int fd = connect_to(port);
            if (fd < 0) { ++errors; return; }
            std::string buf;
            auto& lat = latencies[static_cast<size_t>(i)];
            lat.reserve(1 << 16);
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 || !read_answer(fd, buf)) {
                    ++errors;
                    ::close(fd);
                    fd = connect_to(port);
                    if (fd < 0) return;
                    buf.clear();
                    continue;
                }
                lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
    std::printf("%-10s conns=%-3d  %9.0f req/s   p50 %6.3f ms   p90 %6.3f ms   p99 %6.3f ms   max %7.3f ms   errors %ld\n",
                path.c_str(), conns, all.size() / seconds, pct(0.50), pct(0.90), pct(0.99), all.empty() ? 0 : all.back(),
                errors.load());
    return 0;
}
