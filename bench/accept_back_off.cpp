// The frame's accept loop out of descriptors: a connection waits in the backlog that the loop
// cannot accept, and the loop should pause between tries instead of spinning on it. Measures
// the process's CPU seconds per second of wall time meanwhile (a loop that spins uses a whole
// core: about 1; one that backs off a few thousandths). The frame listens on every interface:
// run it in a private network namespace, scripts/in-private-net build/bench/accept_back_off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/http_frame.h"

namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request answered, so that the workers run before the descriptors are gone.
bool served_once(uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    const std::string ask = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    char buf[256];
    bool ok = ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size()) &&
              ::recv(fd, buf, sizeof buf, 0) > 0;
    ::close(fd);
    return ok;
}

void BM_AcceptLoopOutOfDescriptors(benchmark::State& state) {
    server::HttpServer http([](server::Request&) { server::Response r; r.body = "served"; return r; },
                            [](const server::Request&) { return server::Response{}; });
    if (http.listen(0)) {
        state.SkipWithError("cannot listen");
        return;
    }
    std::thread serving([&] { http.serve(); });
    if (!served_once(http.port())) state.SkipWithError("the frame did not answer");
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    if (!fillers.empty()) {   // room for the client's socket and none for the frame's accept
        ::close(fillers.back());
        fillers.pop_back();
    }
    int client = connect_to(http.port());
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double before = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(250ms);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += cpu_seconds() - before;
    }
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    if (client >= 0) ::close(client);
    http.stop();
    serving.join();
    state.counters["cpu_s_per_s"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_AcceptLoopOutOfDescriptors)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
