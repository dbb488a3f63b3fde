#include "console/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace console {

common::Fd open_udp(const std::string& bind_ip, int port, bool broadcast, std::error_code& error) {
    error.clear();
    common::Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!fd) {
        error = {errno, std::system_category()};
        return {};
    }
    int one = 1;
    if (broadcast) ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    auto addr = common::ipv4_endpoint(bind_ip.empty() ? "0.0.0.0" : bind_ip, static_cast<uint16_t>(port));
    if (!addr) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        error = {errno, std::system_category()};
        return {};
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

bool send_datagram(int fd, const sockaddr_in& to, std::string_view bytes) {
    return ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

Received receive_datagram(int fd, Datagram& out, size_t max, std::chrono::milliseconds timeout, std::stop_token stop) {
    if (!common::wait_ready(fd, POLLIN, timeout, stop)) return Received::timeout;
    out.bytes.resize(max);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    do {
        n = ::recvfrom(fd, out.bytes.data(), max, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        out.bytes.clear();
        return errno == EAGAIN || errno == EWOULDBLOCK ? Received::timeout : Received::error;
    }
    out.bytes.resize(static_cast<size_t>(n));
    out.from_ip = common::ipv4_text(from.sin_addr);
    out.from_port = ntohs(from.sin_port);
    return Received::datagram;
}

std::optional<sockaddr_in> resolve_ipv4(const std::string& host, int port) {
    if (host.empty() || port < 1 || port > 65535) return std::nullopt;
    if (auto addr = common::ipv4_endpoint(host, static_cast<uint16_t>(port))) return addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    ::freeaddrinfo(res);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

}  // namespace console
