/*
 * Wraps IPv4 sockets so that waits for readiness have a time limit and, given a token, end on a
 * stop request. Those waits run through poll_within, which turns the timeout into a fixed deadline
 * so that retries do not lengthen it. TCP connects begin in start_connect, bound sockets come from
 * bound_socket, and both hand descriptors over in Fd, so an early return closes them. The address
 * functions read the interface list, the host name and the routing table, and host_addresses
 * merges the three.
 */
#include "common/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace common {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PUBLIC_ADDRESS = "1.1.1.1";   // any public address: only aimed at
constexpr const char* DEFAULT_LAKE_IP = "192.168.0.10";

// Time left in the form poll takes. A past deadline gives 0, because a negative timeout would make
// poll wait for ever, and the upper bound keeps the value within int.
int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Keeps the order of first appearance, so callers decide priority by the order in which they add.
// Empty text, which the lookups return on failure, is dropped here.
void add_unique(std::vector<std::string>& list, const std::string& ip) {
    if (ip.empty() || ip == "0.0.0.0" || ip.starts_with("127.")) return;
    if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

int prefix_len_of(const sockaddr* mask) {
    if (!mask || mask->sa_family != AF_INET) return 0;
    uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    return __builtin_popcount(m);
}

// Polls fds (negative ones are left out by poll itself) until one is ready, the time runs out or
// stop is requested; EINTR is retried. With a stop token the wait is cut into short slices.
bool poll_within(pollfd* fds, nfds_t count, std::chrono::milliseconds timeout, std::stop_token stop) {
    constexpr int STOP_SLICE_MS = 100;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (stop.stop_requested()) return false;
        int wait_ms = ms_until(deadline);
        // poll does not notice a stop request, so a stoppable wait is cut up: 250 ms runs as 100,
        // 100 and about 50. Only the last piece is unsliced, and its 0 is the real time-out.
        bool sliced = stop.stop_possible() && wait_ms > STOP_SLICE_MS;
        int n = ::poll(fds, count, sliced ? STOP_SLICE_MS : wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && sliced) continue;
        // Ready also covers an error or hang-up on the descriptor, which poll reports unasked; the
        // caller learns of it from its next socket call.
        return n > 0;
    }
}

// One datagram from fd, which poll found ready.
Received receive_ready(int fd, Datagram& out, size_t max) {
    // The string is grown to max so that recvfrom can write straight into it, then cut to the
    // bytes received. The rest of a longer datagram is lost.
    out.bytes.resize(max);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    do {
        n = ::recvfrom(fd, out.bytes.data(), max, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        out.bytes.clear();
        // Readiness can be gone by the time of the read, for instance when another reader took the
        // datagram. MSG_DONTWAIT then keeps the call from blocking, and the empty queue counts as
        // a timeout, not an error.
        return errno == EAGAIN || errno == EWOULDBLOCK ? Received::timeout : Received::error;
    }
    out.bytes.resize(static_cast<size_t>(n));
    out.from_ip = ipv4_text(from.sin_addr);
    out.from_port = ntohs(from.sin_port);
    return Received::datagram;
}

bool send_to(int fd, const sockaddr_in& to, std::string_view bytes, int flags) {
    return ::sendto(fd, bytes.data(), bytes.size(), flags, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

// A non-blocking socket, bound to from when given, whose connect to to has begun.
Fd start_connect(const sockaddr_in& to, const sockaddr_in* from, bool& done, std::error_code& ec) {
    ec.clear();
    done = false;
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd) {
        ec = {errno, std::system_category()};
        return {};
    }
    if (from && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0) {
        // errno is copied before the return, since closing fd on the way out may change it.
        ec = {errno, std::system_category()};
        return {};
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        // A connect may finish at once; otherwise EINPROGRESS is the normal answer for a
        // non-blocking socket, and any other errno is a failure.
        done = true;
    } else if (errno != EINPROGRESS) {
        ec = {errno, std::system_category()};
        return {};
    }
    return fd;
}

Fd connect_from(const sockaddr_in& to, const sockaddr_in* from, std::chrono::milliseconds timeout, std::error_code& ec,
                std::stop_token stop) {
    bool done = false;
    Fd fd = start_connect(to, from, done, ec);
    if (!fd) return {};
    if (!done) {
        // The socket turns writable when the attempt ends, whether it succeeded or not, so
        // connect_result must still be asked.
        if (!wait_ready(fd.get(), POLLOUT, timeout, stop)) {
            // A stop and an expired wait both come back as false; the token tells them apart.
            ec = std::make_error_code(stop.stop_requested() ? std::errc::operation_canceled : std::errc::timed_out);
            return {};
        }
        ec = connect_result(fd.get());
        if (ec) return {};
    }
    // Callers read and write with their own deadlines on a blocking socket.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// A socket of type bound to bind_ip ("" for all interfaces) and port, with each of the
// socket-level options in before_bind switched on first.
Fd bound_socket(int type, const std::string& bind_ip, int port, const std::vector<int>& before_bind,
                std::error_code& error) {
    error.clear();
    auto addr = ipv4_endpoint(bind_ip.empty() ? "0.0.0.0" : bind_ip, static_cast<uint16_t>(port));
    // The cast above can wrap (65536 becomes 0), so the range check looks at the original int.
    if (!addr || port < 0 || port > 65535) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    Fd fd{::socket(AF_INET, type | SOCK_CLOEXEC, 0)};
    if (!fd) {
        error = {errno, std::system_category()};
        return {};
    }
    int one = 1;
    // The options must be set before bind, because SO_REUSEADDR has its effect on the bind itself.
    for (int option : before_bind) ::setsockopt(fd.get(), SOL_SOCKET, option, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        error = {errno, std::system_category()};
        return {};
    }
    return fd;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Takes the descriptor out of other, then closes the one held here, so one object ends up as
    // owner.
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes what is held before taking fd over. fd must not be the descriptor already held, which
// would be closed and then kept.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool wait_ready(int fd, short events, std::chrono::milliseconds timeout, std::stop_token stop) {
    pollfd p{fd, events, 0};
    return poll_within(&p, 1, timeout, stop);
}

std::optional<sockaddr_in> ipv4_endpoint(std::string_view ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton needs a terminated string, which a view does not promise. It accepts dotted-quad
    // text only, so host names and empty text give nullopt.
    std::string text(ip);
    if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) return std::nullopt;
    return addr;
}

std::string ipv4_text(const in_addr& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr, buf, sizeof buf)) return "";
    return buf;
}

Fd connect_within(const sockaddr_in& to, std::chrono::milliseconds timeout, std::error_code& ec, std::stop_token stop) {
    return connect_from(to, nullptr, timeout, ec, stop);
}

Fd connect_within(const sockaddr_in& to, const sockaddr_in& from, std::chrono::milliseconds timeout, std::error_code& ec,
                  std::stop_token stop) {
    return connect_from(to, &from, timeout, ec, stop);
}

Fd connect_start(const sockaddr_in& to, bool& done, std::error_code& ec) {
    return start_connect(to, nullptr, done, ec);
}

// Reading SO_ERROR also clears it, so ask once per attempt and keep the answer. If the query
// itself fails, its errno is returned instead.
std::error_code connect_result(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return {err, std::system_category()};
    return {};
}

// Sends first and polls only when the send buffer is full. MSG_DONTWAIT keeps the time limit
// working on a blocking socket, and MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE. After false, part of the data may already have gone out.
bool write_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The remaining time is worked out anew for each wait, so many partial writes share
            // one timeout.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !wait_ready(fd, POLLOUT, left)) return false;
            continue;
        }
        return false;
    }
    return true;
}

void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
    const long long ms = std::max<long long>(timeout.count(), 1);   // 0 would mean "wait for ever"
    // Split because the microsecond part must stay below a million: 1500 ms becomes 1 s and 500000
    // µs.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

long read_within(int fd, char* buf, size_t max, std::chrono::milliseconds timeout, std::stop_token stop) {
    if (!wait_ready(fd, POLLIN, timeout, stop)) return -1;
    for (;;) {
        // A single read, which may return fewer than max bytes. Should the data be gone after the
        // wait, MSG_DONTWAIT makes this -1 instead of a block.
        ssize_t n = ::recv(fd, buf, max, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

Fd listen_tcp(const std::string& bind_ip, int port, int backlog, std::error_code& error) {
    Fd fd = bound_socket(SOCK_STREAM, bind_ip, port, {SO_REUSEADDR}, error);
    // When binding failed, listen is skipped and the error set by bound_socket goes back to the
    // caller.
    if (fd && ::listen(fd.get(), backlog) != 0) {
        error = {errno, std::system_category()};
        return {};
    }
    return fd;
}

Fd open_udp(const std::string& bind_ip, int port, UdpOptions options, std::error_code& error) {
    std::vector<int> before_bind;
    if (options.broadcast) before_bind.push_back(SO_BROADCAST);
    if (options.reuse_address) before_bind.push_back(SO_REUSEADDR);
    Fd fd = bound_socket(SOCK_DGRAM, bind_ip, port, before_bind, error);
    if (fd && options.multicast_ttl >= 0) {
        // The option is passed as one byte, so larger values are capped; 256 would otherwise wrap
        // to 0, which keeps datagrams on this host.
        unsigned char ttl = static_cast<unsigned char>(std::min(options.multicast_ttl, 255));
        if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
            error = {errno, std::system_category()};
            return {};
        }
    }
    return fd;
}

Fd connect_udp(const sockaddr_in& to, std::error_code& error) {
    error.clear();
    Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        error = {errno, std::system_category()};
        return {};
    }
    return fd;
}

std::error_code join_group(int fd, std::string_view group_ip, std::string_view interface_ip) {
    return join_group(fd, group_ip, 0, interface_ip);
}

std::error_code join_group(int fd, std::string_view group_ip, unsigned interface_index, std::string_view interface_ip) {
    auto group = ipv4_endpoint(group_ip, 0);
    auto interface = ipv4_endpoint(interface_ip.empty() ? "0.0.0.0" : interface_ip, 0);
    if (!group || (interface_index == 0 && !interface)) return std::make_error_code(std::errc::invalid_argument);
    ip_mreqn join{};
    join.imr_multiaddr = group->sin_addr;
    join.imr_ifindex = static_cast<int>(interface_index);
    if (interface_index == 0) join.imr_address = interface->sin_addr;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return {errno, std::system_category()};
    return {};
}

std::error_code set_multicast_interface(int fd, std::string_view interface_ip) {
    auto interface = ipv4_endpoint(interface_ip, 0);
    if (!interface) return std::make_error_code(std::errc::invalid_argument);
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface->sin_addr, sizeof interface->sin_addr) != 0)
        return {errno, std::system_category()};
    return {};
}

int bound_port(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // After a bind to port 0 this is how the port picked by the system is learned.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

bool send_datagram(int fd, const sockaddr_in& to, std::string_view bytes) {
    return send_to(fd, to, bytes, MSG_NOSIGNAL);
}

bool try_send_datagram(int fd, const sockaddr_in& to, std::string_view bytes) {
    return send_to(fd, to, bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
}

Received receive_datagram(int fd, Datagram& out, size_t max, std::chrono::milliseconds timeout, std::stop_token stop) {
    if (!wait_ready(fd, POLLIN, timeout, stop)) return Received::timeout;
    return receive_ready(fd, out, max);
}

Received receive_datagram(std::span<const int> fds, Datagram& out, size_t max, std::chrono::milliseconds timeout,
                          std::stop_token stop) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    if (!poll_within(polls.data(), polls.size(), timeout, stop)) return Received::timeout;
    // Scans in the order of fds, so an earlier socket wins when several are ready; the other
    // datagrams stay queued for later calls. Any event counts, so a socket error surfaces through
    // the read.
    for (const auto& p : polls)
        if (p.fd >= 0 && p.revents != 0) return receive_ready(p.fd, out, max);
    return Received::timeout;
}

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read. An interface with several IPv4 addresses gives one entry for each, all
        // with the same index.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        InterfaceAddress a;
        a.ifname = i->ifa_name ? i->ifa_name : "";
        a.ifindex = ::if_nametoindex(a.ifname.c_str());
        a.ip = ipv4_text(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
        a.prefix_len = prefix_len_of(i->ifa_netmask);
        if (!a.ip.empty()) out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

unsigned interface_index_of(std::string_view ip) {
    for (const auto& a : interface_addresses())
        if (a.ip == ip) return a.ifindex;
    return 0;
}

std::string route_source(std::string_view target_ip, uint16_t port) {
    auto to = ipv4_endpoint(target_ip, port);
    if (!to) return "";
    std::error_code error;
    // Connecting a UDP socket makes the kernel choose a route and with it a local address, which
    // getsockname then reads back.
    Fd fd = connect_udp(*to, error);
    if (!fd) return "";
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
    std::string ip = ipv4_text(local.sin_addr);
    return ip == "0.0.0.0" ? "" : ip;
}

std::vector<std::string> host_name_addresses() {
    std::vector<std::string> out;
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps the name terminated even if it is cut
    // short.
    if (::gethostname(name, sizeof name - 1) != 0) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Asking for one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
    for (addrinfo* r = res; r; r = r->ai_next)
        add_unique(out, ipv4_text(reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr));
    ::freeaddrinfo(res);
    return out;
}

std::vector<std::string> host_addresses() {
    std::vector<std::string> out;
    for (const auto& a : interface_addresses()) add_unique(out, a.ip);
    for (const auto& a : host_name_addresses()) add_unique(out, a);
    const char* lake = std::getenv("LAKE_IP");
    // An empty LAKE_IP counts as unset. One that is not a dotted-quad address makes route_source
    // return "", which add_unique drops.
    add_unique(out, route_source(lake && *lake ? lake : DEFAULT_LAKE_IP, 1));
    add_unique(out, route_source(PUBLIC_ADDRESS, 80));
    return out;
}

}  // namespace common
