// The host's addresses on the show network, for the banner and the join link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace server {

// IPv4 addresses of the host's interfaces: no loopback, no link-local, no repeats;
// ["127.0.0.1"] when there is none.
std::vector<std::string> lan_addresses();

// The address phones use to reach this server: "http://10.0.0.5:1176".
std::string host_url(uint16_t port);

}  // namespace server
