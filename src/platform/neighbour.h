// The MAC address of a neighbour on the local network, from the kernel's neighbour table:
// /proc/net/arp on Linux, the arp tool's answer elsewhere. The parsers are pure functions over
// the text, so every system's form is readable (and tested) on any system.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr auto ARP_TOOL_LIMIT = std::chrono::seconds{2};

// "0:1B:63:84:45:e6" or "00-1b-63-84-45-e6" as "00:1b:63:84:45:e6"; nullopt unless the text is
// six groups of one or two hexadecimal digits, or when it is the broadcast or the all-zero
// address (an incomplete entry).
std::optional<std::string> normalise_mac(std::string_view text);

// The first text in the arp tool's output that looks like a MAC address, normalised; nullopt
// when there is none or it is not usable.
std::optional<std::string> mac_in_arp_output(std::string_view output);

// The complete entry of ip in the text of /proc/net/arp, normalised; nullopt when ip has no
// entry, only an incomplete one, or an unusable address.
std::optional<std::string> mac_in_proc_arp(std::string_view table, std::string_view ip);

// The arp tool's arguments for one address: "-a" on Windows, "-n" elsewhere; the address is
// one argument of its own.
std::vector<std::string> arp_command(const std::string& ip, bool windows);

// Runs the arp tool (by argument list, within ARP_TOOL_LIMIT) and reads its answer; nullopt
// when it is missing, slow or names no usable MAC.
std::optional<std::string> arp_tool_mac(const std::string& ip, bool windows);

// This system's lookup: the MAC the neighbour table holds for ip, or nullopt. Never throws.
std::optional<std::string> neighbour_mac(const std::string& ip);

}  // namespace platform
