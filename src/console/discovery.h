// Finding consoles on the show network, without sockets: the probes sent, the answers read
// into console records, and the one-shot name query. The socket loops only move bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/osc.h"

namespace console {

constexpr int OSC_DISCOVERY_PORT = 10023;   // UDP, where OSC consoles answer /info
constexpr int WING_DISCOVERY_PORT = 2222;   // UDP
inline constexpr std::string_view WING_PROBE = "WING?";
inline constexpr std::string_view INFO_ADDRESS = "/info";
constexpr size_t DISCOVERY_RECEIVE_BYTES = 4096;
constexpr double DISCOVERY_RECEIVE_TIMEOUT_S = 0.3;
constexpr double DISCOVERY_WINDOW_S = 1.2;   // from the route; the follower uses 1.0
constexpr double QUERY_TIMEOUT_S = 0.6;
constexpr size_t QUERY_NAME_MAX = 60;   // characters of a queried name

struct ConsoleRecord {
    std::string ip;
    std::string name;
    std::string model;
    std::string fw;   // firmware

    bool operator==(const ConsoleRecord&) const = default;
};

// "/info" with no arguments, sent to port 10023 of every broadcast target.
std::string info_probe();

// 255.255.255.255, then for every LAN address a.b.c.d the address a.b.c.255, each once.
// Addresses that are not dotted IPv4 are left out.
std::vector<std::string> broadcast_targets(const std::vector<std::string>& lan_ips);

// An answer to /info (four strings: server version, name, model, firmware) from sender_ip;
// nullopt for any other message. The name is the sender's address when missing or empty.
std::optional<ConsoleRecord> parse_info_answer(const OscMessage& msg, const std::string& sender_ip);

// A WING reply "WING,<ip>,<name>,<model>,<serial>,<firmware>" read as UTF-8 and trimmed, each
// field trimmed; nullopt when it does not begin with "WING,". An empty IP field takes the
// sender's address, an empty name the IP address; the serial number is not kept.
std::optional<ConsoleRecord> parse_wing_reply(std::string_view datagram, const std::string& sender_ip);

// The consoles heard during one discovery, one per IP address (a later answer replaces an
// earlier one), listed sorted by IP address text.
class ConsoleFinds {
public:
    void add(ConsoleRecord record);
    std::vector<ConsoleRecord> sorted() const;
    // The IP address of the console of exactly that name, if one answered.
    std::optional<std::string> ip_of(std::string_view name) const;

private:
    std::map<std::string, ConsoleRecord> by_ip_;
};

// The query's answer: the first string argument, cut to 60 characters, when the message has
// the queried address and its first argument is a string.
std::optional<std::string> query_answer(const OscMessage& msg, std::string_view address);

}  // namespace console
