// The host's addresses on the show network, their adapter names, which one the phones
// should use, and the operator's choice of device and phone networks (phone_net.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace server {

struct PhoneNet {
    std::string device_ip;   // the host's address on the gear's network, as chosen
    std::string ip;          // the host's address on a separate phone network, or ""
};

PhoneNet load_phone_net(const std::filesystem::path& data_dir);
bool save_phone_net(const std::filesystem::path& data_dir, const PhoneNet& net);

// The local address the system would use to reach dest (a UDP connect sends nothing); none on
// failure or for a 127. address.
std::optional<std::string> src_ip_for(const std::string& dest, uint16_t port = 9);
// The address of the route to the internet.
std::optional<std::string> default_ip();

// Usable IPv4 addresses, route address first, no 127. or 169.254., no repeats; never empty.
std::vector<std::string> lan_ips();

// {"name", "ip", "wired"} for each address but 127.0.0.1, wired first, wireless last.
Json net_adapters(const std::vector<std::string>& ips);
// 2 wireless, 0 wired, 1 unknown.
int adapter_rank(const std::string& name);

using SourceFor = std::function<std::optional<std::string>(const std::string&)>;

// The address most likely on the gear's network: HOST_IP, else the address most routes to the
// devices leave from, else the route address, else the first address.
std::string preferred_ip(const std::vector<std::string>& device_ips, const std::vector<std::string>& ips,
                         const SourceFor& source_for, const std::optional<std::string>& route_ip);

// The address the join link advertises: the phone network, else the device network, else
// the preferred address.
std::string qr_ip(const PhoneNet& net, const std::vector<std::string>& ips, const std::string& preferred);

// Several addresses and no valid device network chosen.
bool net_needs_choice(const PhoneNet& net, const std::vector<std::string>& ips);

}  // namespace server
