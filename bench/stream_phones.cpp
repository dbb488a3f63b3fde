// Paced phones against a running server, one thread and one connection each, counting every
// byte the server writes to them. "poll": the page's polling (GET /status once a second with
// the rev of its last answer, GET /meters every 150 ms); "push": the page's push stream, telling
// it the first CARDS cards are on screen. Prints one line of figures; with ALERTS_OUT set, each
// alert that opened as "phone card epoch_s" lines there (the poll phones' alerts come from
// GET /alerts/events, which the first ALERT_PHONES of them open). Bytes count from five seconds
// after each phone started (after loading).
// Usage: stream_phones poll|push PORT PHONES SECONDS [CARDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double epoch_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Bytes are counted from this long after the phone started: what a phone costs after loading
// its page (the first whole status, the open alerts).
constexpr double SETTLE_S = 5;

struct Phone {
    uint64_t bytes = 0;          // everything read from its sockets after the settle time
    Clock::time_point count_from{};
    uint64_t frames = 0;         // meter frames of the shown cards
    std::vector<double> ages_ms;   // per frame: the oldest value's age on arrival
    std::vector<std::pair<std::string, double>> alerts;   // card, arrival (epoch s)
};

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
        long n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Reads more into buf within the time left; false at the end or on error.
bool read_more(int fd, std::string& buf, Phone& p, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    long n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (Clock::now() >= p.count_from) p.bytes += static_cast<uint64_t>(n);
    return true;
}

// One keep-alive GET or POST; the body, or nullopt.
std::optional<std::string> request(int fd, std::string& buf, Phone& p, const std::string& head, Clock::time_point until) {
    if (!send_all(fd, head)) return std::nullopt;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buf, p, until)) return std::nullopt;
    size_t length = 0;
    if (auto at = buf.find("Content-Length: "); at != std::string::npos && at < end) length = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
    while (buf.size() < end + 4 + length)
        if (!read_more(fd, buf, p, until)) return std::nullopt;
    std::string body = buf.substr(end + 4, length);
    buf.erase(0, end + 4 + length);
    return body;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string unbase64(const std::string& in) {
    static const std::string A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        acc = acc << 6 | static_cast<uint32_t>(A.find(c));
        if ((bits += 6) >= 8) out += static_cast<char>(acc >> (bits -= 8) & 0xff);
    }
    return out;
}

// The card of an alert event that opened one, or "".
std::string opened_card(const std::string& data) {
    if (data.find("\"type\": \"open\"") == std::string::npos) return "";
    auto at = data.find("\"card\": \"");
    if (at == std::string::npos) return "";
    at += 9;
    return data.substr(at, data.find('"', at) - at);
}

// Reads server-sent events until the time is up, handing each (name, data) to on_event.
template <typename OnEvent>
void read_events(int fd, std::string& buf, Phone& p, Clock::time_point until, OnEvent on_event) {
    for (;;) {
        size_t end;
        while ((end = buf.find("\n\n")) != std::string::npos) {
            std::string block = buf.substr(0, end);
            buf.erase(0, end + 2);
            std::string name = "message", data;
            size_t at = 0;
            while (at <= block.size()) {
                size_t nl = block.find('\n', at);
                std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                if (line.rfind("event: ", 0) == 0) name = line.substr(7);
                else if (line.rfind("data: ", 0) == 0) data = line.substr(6);
                if (nl == std::string::npos) break;
                at = nl + 1;
            }
            if (!data.empty()) on_event(name, data);
        }
        if (!read_more(fd, buf, p, until)) return;
    }
}

void push_phone(uint16_t port, int cards, Clock::time_point until, Phone& p) {
    int fd = connect_to(port);
    if (fd < 0) return;
    std::string buf;
    if (!send_all(fd, get("/stream"))) return;
    while (buf.find("\r\n\r\n") == std::string::npos)
        if (!read_more(fd, buf, p, until)) return;
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    std::string id;
    bool told = false;
    read_events(fd, buf, p, until, [&](const std::string& name, const std::string& data) {
        if (name == "hello") {
            auto at = data.find("\"id\": \"") + 7;
            id = data.substr(at, data.find('"', at) - at);
        } else if (name == "cards" && !told && !id.empty()) {
            // The first `cards` keys of the list: ["a", "b", ...]
            std::string list = "[";
            size_t at = 0;
            for (int i = 0; i < cards; ++i) {
                size_t q = data.find('"', at);
                if (q == std::string::npos) break;
                size_t e = data.find('"', q + 1);
                if (i) list += ", ";
                list += data.substr(q, e - q + 1);
                at = e + 1;
            }
            list += "]";
            const std::string body = "{\"cards\": " + list + "}";
            int post = connect_to(port);
            std::string pbuf;
            Phone ignored;
            request(post, pbuf, ignored,
                    "POST /stream/cards?id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    until);
            ::close(post);
            told = true;
        } else if (name == "m") {
            std::string b = unbase64(data);
            if (b.size() < 4) return;
            const unsigned oldest = static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]);
            const unsigned made = static_cast<uint8_t>(b[2]) << 8 | static_cast<uint8_t>(b[3]);
            const unsigned now_ms = static_cast<unsigned>(static_cast<uint64_t>(epoch_s() * 1000.0) & 0xffff);
            const unsigned transit = (now_ms - made) & 0xffff;
            ++p.frames;
            p.ages_ms.push_back(oldest + transit);
        } else if (name == "alert") {
            if (auto card = opened_card(data); !card.empty()) p.alerts.emplace_back(card, epoch_s());
        }
    });
    ::close(fd);
}

void alert_listener(uint16_t port, Clock::time_point until, Phone& p) {
    int fd = connect_to(port);
    if (fd < 0) return;
    std::string buf;
    if (!send_all(fd, get("/alerts/events"))) return;
    while (buf.find("\r\n\r\n") == std::string::npos)
        if (!read_more(fd, buf, p, until)) return;
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    read_events(fd, buf, p, until, [&](const std::string&, const std::string& data) {
        if (auto card = opened_card(data); !card.empty()) p.alerts.emplace_back(card, epoch_s());
    });
    ::close(fd);
}

void poll_phone(uint16_t port, Clock::time_point start, Clock::time_point until, Phone& p) {
    int fd = connect_to(port);
    if (fd < 0) return;
    std::string buf, rev;
    auto next_status = start, next_meters = start;
    while (Clock::now() < until) {
        const auto now = Clock::now();
        if (now >= next_status) {
            auto body = request(fd, buf, p, get("/status" + (rev.empty() ? std::string() : "?rev=" + rev)), until);
            if (!body) break;
            if (auto at = body->find("\"static_rev\": "); at != std::string::npos)
                rev = body->substr(at + 14, body->find_first_not_of("0123456789", at + 14) - at - 14);
            next_status += std::chrono::seconds(1);
        }
        if (Clock::now() >= next_meters) {
            if (!request(fd, buf, p, get("/meters"), until)) break;
            next_meters = Clock::now() + std::chrono::milliseconds(150);   // as the page: 150 ms after the answer
        }
        std::this_thread::sleep_until(std::min(next_status, next_meters));
    }
    ::close(fd);
}

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: stream_phones poll|push PORT PHONES SECONDS [CARDS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const int phones = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const int cards = argc > 5 ? std::atoi(argv[5]) : 20;
    const int alert_phones = std::getenv("ALERT_PHONES") ? std::atoi(std::getenv("ALERT_PHONES")) : 20;
    std::vector<Phone> all(static_cast<size_t>(phones)), listeners(static_cast<size_t>(mode == "poll" ? std::min(alert_phones, phones) : 0));
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < phones; ++i) {
        // Spread over one meter period, as phones that came in at different moments.
        const auto first = start + std::chrono::microseconds(150000LL * i / std::max(1, phones));
        all[static_cast<size_t>(i)].count_from = first + std::chrono::seconds(static_cast<int>(SETTLE_S));
        threads.emplace_back([&, i, first] {
            std::this_thread::sleep_until(first);
            if (mode == "push") push_phone(port, cards, until, all[static_cast<size_t>(i)]);
            else poll_phone(port, first, until, all[static_cast<size_t>(i)]);
        });
    }
    for (size_t i = 0; i < listeners.size(); ++i) threads.emplace_back([&, i] { alert_listener(port, until, listeners[i]); });
    for (auto& t : threads) t.join();

    uint64_t bytes = 0, frames = 0;
    std::vector<double> ages;
    for (const auto& p : all) {
        bytes += p.bytes;
        frames += p.frames;
        ages.insert(ages.end(), p.ages_ms.begin(), p.ages_ms.end());
    }
    std::printf("%s %d phones: %.0f B/s a phone", mode.c_str(), phones, static_cast<double>(bytes) / phones / (seconds - SETTLE_S));
    if (mode == "push")
        std::printf(", %.1f meter frames/s a phone, meter age p50 %.0f ms p99 %.0f ms", static_cast<double>(frames) / phones / seconds,
                    pct(ages, 0.5), pct(ages, 0.99));
    std::printf("\n");
    if (const char* out = std::getenv("ALERTS_OUT")) {
        std::ofstream f(out);
        const auto& from = mode == "push" ? all : listeners;
        for (size_t i = 0; i < from.size(); ++i)
            for (const auto& [card, at] : from[i].alerts) f << i << ' ' << card << ' ' << std::fixed << at << '\n';
    }
    return 0;
}
