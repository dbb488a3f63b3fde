// Load generator for the status route: N keep-alive connections, each sending one request
// after another for a fixed time; prints requests per second and latency percentiles.
//   status_load PORT PATH CONNECTIONS SECONDS
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto CONNECT_LIMIT = std::chrono::seconds{2};
constexpr auto ANSWER_LIMIT = std::chrono::seconds{10};   // a server that stops answering counts as an error

common::Fd connect_to(uint16_t port) {
    std::error_code ec;
    common::Fd fd = common::connect_within(*common::ipv4_endpoint("127.0.0.1", port), CONNECT_LIMIT, ec);
    int one = 1;
    if (fd) ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// More of the answer into buf; false at its end, on an error or when the server is silent.
bool read_more(int fd, std::string& buf) {
    char tmp[65536];
    long n = common::read_within(fd, tmp, sizeof tmp, ANSWER_LIMIT);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
}

// Reads one answer (headers and a Content-Length body); false on any failure.
bool read_answer(int fd, std::string& buf) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buf)) return false;
    size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || cl > head_end) return false;
    size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    size_t total = head_end + 4 + len;
    while (buf.size() < total)
        if (!read_more(fd, buf)) return false;
    buf.erase(0, total);
    return true;
}

}  // namespace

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
            common::Fd fd = connect_to(port);
            if (!fd) { ++errors; return; }
            std::string buf;
            auto& lat = latencies[static_cast<size_t>(i)];
            lat.reserve(1 << 16);
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                if (!common::write_all(fd.get(), request, ANSWER_LIMIT) || !read_answer(fd.get(), buf)) {
                    ++errors;
                    fd = connect_to(port);
                    if (!fd) return;
                    buf.clear();
                    continue;
                }
                lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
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
