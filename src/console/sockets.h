// The console units' sockets: UDP datagrams and a TCP connect, every wait bounded and ended
// early by a stop request, so a follower stops within a tenth of a second.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "common/clock.h"
#include "common/net.h"

namespace console {

constexpr auto STOP_SLICE = std::chrono::milliseconds{100};   // longest wait between stop checks

struct Datagram {
    std::string bytes;
    std::string from_ip;
    uint16_t from_port = 0;
};

enum class Received { datagram, timeout, error };

// A UDP socket bound to bind_ip ("" for all interfaces) and port (0 for any free one), with
// broadcast allowed when asked; an invalid Fd and error when it cannot be bound.
common::Fd open_udp(const std::string& bind_ip, int port, bool broadcast, std::error_code& error);
// The local port a socket is bound to; 0 when unknown.
int bound_port(int fd);
bool send_datagram(int fd, const sockaddr_in& to, std::string_view bytes);
// Waits up to timeout for one datagram of at most max bytes.
Received receive_datagram(int fd, Datagram& out, size_t max, std::chrono::milliseconds timeout,
                          std::stop_token stop = {});

// A dotted IPv4 address or a host name (first IPv4 answer); nullopt when unknown.
std::optional<sockaddr_in> resolve_ipv4(const std::string& host, int port);


}  // namespace console
