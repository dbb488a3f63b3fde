// Finding consoles on the show network and asking one a question, over UDP: the /info and
// WING? broadcasts and the one-shot name query. Each call opens its own short-lived socket,
// so a discovery from a request thread and one from the follower can run at the same time.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "console/console_config.h"
#include "console/discovery.h"

namespace console {

struct DiscoveryOptions {
    double window_s = DISCOVERY_WINDOW_S;
    // The host's LAN addresses, whose /24 broadcasts are probed besides 255.255.255.255;
    // nullopt asks the host (common::host_addresses).
    std::optional<std::vector<std::string>> lan_ips;
    std::stop_token stop;   // ends the window early
};

// Sends /info to port 10023 of every broadcast target and collects the answers for the
// window; the consoles found, sorted by IP address text. Never fails: an empty list is normal.
std::vector<ConsoleRecord> discover_consoles(const DiscoveryOptions& options = {});
// The same with the probe "WING?" to port 2222.
std::vector<ConsoleRecord> discover_wing(const DiscoveryOptions& options = {});

// Sends address (no arguments) to target and returns the first string argument of the answer
// on that address, cut to 60 characters; nothing without a target, on time-out or error.
std::optional<std::string> osc_query(const std::optional<HostPort>& target, const std::string& address,
                                      double timeout_s = QUERY_TIMEOUT_S, std::stop_token stop = {});

}  // namespace console
