// What the console units add to common/net: their stop slice and a host-name lookup. Every
// wait is bounded and ended early by a stop request, so a follower stops within a tenth of a
// second.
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

// A dotted IPv4 address or a host name (first IPv4 answer); nullopt when unknown.
std::optional<sockaddr_in> resolve_ipv4(const std::string& host, int port);

}  // namespace console
