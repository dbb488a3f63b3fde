/*
 * Turns a host and port into an IPv4 socket address, asking the resolver only when the host is not
 * already a dotted address.
 */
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

std::optional<sockaddr_in> resolve_ipv4(const std::string& host, int port) {
    if (host.empty() || port < 1 || port > 65535) return std::nullopt;
    if (auto addr = common::ipv4_endpoint(host, static_cast<uint16_t>(port))) return addr;
    addrinfo hints{};
    // Limiting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    ::freeaddrinfo(res);
    // The lookup was given no service, so the port is filled in here, in network byte order.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

}  // namespace console
