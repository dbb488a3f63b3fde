// CPU and memory of the solo stream per listener: N phones on one test-tone source, each on a
// socket whose far end is drained by a child process (so only the host's side is measured).
//   audio_listeners [SECONDS]   (default 5 s per round, rounds of 1, 4 and 16 listeners)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/dante.h"
#include "audio/solo_stream.h"
#include "common/net.h"

using namespace audio;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

std::string key_frame() {
    const std::string payload = R"({"key":"bench:1"})";
    std::string out{static_cast<char>(0x81), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    return out + payload;   // a zero mask leaves the payload as it is
}

// The phones: send the key, then read and drop everything until every socket closes (one
// poll over all of them: a single child drains every phone).
[[noreturn]] void drain(std::vector<common::Fd>& fds) {
    std::vector<pollfd> polls;
    for (const auto& fd : fds) {
        if (!common::write_all(fd.get(), key_frame(), std::chrono::seconds{5})) _exit(1);
        polls.push_back({fd.get(), POLLIN, 0});
    }
    char buf[65536];
    size_t open = polls.size();
    while (open > 0 && ::poll(polls.data(), polls.size(), 10'000) > 0) {
        for (size_t i = 0; i < polls.size(); ++i) {
            auto& p = polls[i];
            if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) && ::read(p.fd, buf, sizeof buf) <= 0) {
                fds[i].reset();
                p.fd = -1;
                --open;
            }
        }
    }
    _exit(0);
}

struct Round {
    double cpu_percent = 0;   // of one core, the whole host side
    long rss_kib = 0;         // resident with every listener streaming
};

Round run_round(AudioHub& hub, int listeners, double seconds) {
    std::vector<common::Fd> host, phone;
    for (int i = 0; i < listeners; ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::exit(1);
        host.emplace_back(fds[0]);
        phone.emplace_back(fds[1]);
    }
    pid_t child = ::fork();
    if (child == 0) {
        host.clear();
        drain(phone);
    }
    phone.clear();

    std::vector<std::thread> streams;
    for (const auto& fd : host)
        streams.emplace_back([&hub, fd = fd.get()] { run_solo_stream(hub, solo_io_for_socket(fd)); });
    std::this_thread::sleep_for(std::chrono::seconds{1});   // every stream joined and running

    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Round r;
    r.cpu_percent = (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
    r.rss_kib = resident_kib();

    for (const auto& fd : host) ::shutdown(fd.get(), SHUT_RDWR);
    for (auto& t : streams) t.join();
    host.clear();
    ::waitpid(child, nullptr, 0);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    char folder[] = "/tmp/audio-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    AudioHub hub(folder, make_no_capture_system());
    hub.set_patch("bench:1", "tone", "1", {});

    // Memory per listener is what each one beyond the first adds: the first also pays for the
    // source's thread and the allocator's first arenas.
    long idle_kib = resident_kib(), one_kib = 0;
    std::printf("listeners  host CPU (%% of a core)  per listener  resident (KiB)  added per listener (KiB)\n");
    for (int n : {1, 4, 16}) {
        Round r = run_round(hub, n, seconds);
        if (n == 1) one_kib = r.rss_kib;
        double added = n == 1 ? static_cast<double>(r.rss_kib - idle_kib)
                              : static_cast<double>(r.rss_kib - one_kib) / (n - 1);
        std::printf("%9d  %22.2f  %12.3f  %14ld  %24.1f\n", n, r.cpu_percent, r.cpu_percent / n, r.rss_kib, added);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
