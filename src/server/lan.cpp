/*
 * Gathers the host's own addresses, names and ranks the adapters that carry them, and settles
 * which one devices and phones are pointed at. lan_ips builds the list; the functions below it
 * take such a list as an argument, and a saved choice counts only while its address is still in
 * it. Nothing is remembered between calls: the operator's choice is read from and written to
 * phone_net.json.
 */
#include "server/lan.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "common/net.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "platform/host_system.h"

namespace server {
namespace fs = std::filesystem;

namespace {

// A 169.254. address is one a system gives itself when no address server answers, so it leads to
// no configured network.
bool usable(const std::string& ip) { return !ip.starts_with("127.") && !ip.starts_with("169.254.") && !ip.empty(); }

void add(std::vector<std::string>& list, const std::string& ip) {
    if (usable(ip) && std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// A friendly name the ranking understands, from what the system says carries the interface;
// anything else is left unnamed.
std::optional<std::string> adapter_name(const std::string& ifname) {
    // The words are picked for adapter_rank, which reads the kind back out of the name: "Ethernet
    // (eth0)" ranks 0, "Wi-Fi (en0)" ranks 2.
    switch (platform::adapter_kind(ifname)) {
    case platform::AdapterKind::wireless: return "Wi-Fi (" + ifname + ")";
    case platform::AdapterKind::wired: return "Ethernet (" + ifname + ")";
    case platform::AdapterKind::unknown: break;
    }
    return std::nullopt;
}

std::string text_of(const Json& v) {
    if (v.is_string()) return common::trim(v.get<std::string>());
    // Without this a null would be dumped as the word "null" and pass for an address.
    if (v.is_null()) return "";
    return common::trim(common::dump_json(v));
}

}  // namespace

PhoneNet load_phone_net(const fs::path& data_dir) {
    PhoneNet net;
    Json file = common::read_settings(data_dir / "phone_net.json");
    if (!file.is_object()) return net;
    // A missing key falls back to a null, which text_of turns into "", meaning no choice.
    net.device_ip = text_of(file.value("device_ip", Json()));
    net.ip = text_of(file.value("ip", Json()));
    return net;
}

bool save_phone_net(const fs::path& data_dir, const PhoneNet& net) {
    Json rec = Json::object();
    rec["device_ip"] = common::trim(net.device_ip);
    rec["ip"] = common::trim(net.ip);
    return common::write_settings(data_dir / "phone_net.json", rec);
}

std::optional<std::string> src_ip_for(const std::string& dest, uint16_t port) {
    std::string ip = common::route_source(dest, port);
    if (ip.empty() || ip.starts_with("127.")) return std::nullopt;
    return ip;
}

std::optional<std::string> default_ip() {
    return src_ip_for("1.1.1.1", 80);   // any public address: no packet is sent
}

std::vector<std::string> lan_ips() {
    std::vector<std::string> ips;
    for (const auto& a : common::interface_addresses()) add(ips, a.ip);
    if (ips.empty())
        for (const auto& a : common::host_addresses()) add(ips, a);
    if (auto route = default_ip()) {
        ips.erase(std::remove(ips.begin(), ips.end(), *route), ips.end());
        ips.insert(ips.begin(), *route);
    }
    if (ips.empty()) ips.emplace_back("127.0.0.1");
    return ips;
}

int adapter_rank(const std::string& name) {
    std::string n = common::to_lower_ascii(name);
    // Wireless words are tried first, so a name with both kinds, such as "Wireless USB", ranks 2.
    for (const char* w : {"wi-fi", "wifi", "wireless", "wlan", "802.11", "80211", "airport"})
        if (n.find(w) != std::string::npos) return 2;
    for (const char* w : {"ethernet", "thunderbolt", "dock", "usb"})
        if (n.find(w) != std::string::npos) return 0;
    // "lan" counts only as a word of its own.
    for (size_t pos = n.find("lan"); pos != std::string::npos; pos = n.find("lan", pos + 1)) {
        // "LAN 2" passes both tests, while "planet" fails them and "lan1" fails the second, since
        // a digit counts as part of the word. The cast matters because isalnum is undefined for
        // negative char values, which non-ASCII bytes can be.
        bool start = pos == 0 || !std::isalnum(static_cast<unsigned char>(n[pos - 1]));
        bool end = pos + 3 >= n.size() || !std::isalnum(static_cast<unsigned char>(n[pos + 3]));
        if (start && end) return 0;
    }
    return 1;
}

Json net_adapters(const std::vector<std::string>& ips) {
    std::map<std::string, std::string> names;
    // The first interface with a recognised kind names the address; an unrecognised one leaves it
    // free for a later interface.
    for (const auto& a : common::interface_addresses())
        if (!names.count(a.ip))
            if (auto name = adapter_name(a.ifname)) names[a.ip] = *name;
    std::vector<Json> list;
    for (const auto& ip : ips) {
        if (ip == "127.0.0.1") continue;
        auto found = names.find(ip);
        bool known = found != names.end();
        Json rec = Json::object();
        rec["name"] = known ? found->second : "Network (" + ip + ")";
        rec["ip"] = ip;
        rec["wired"] = known && adapter_rank(found->second) == 0;
        list.push_back(std::move(rec));
    }
    // A stable sort keeps the caller's order within a rank, so of two wired adapters the one
    // listed first stays first.
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
        return adapter_rank(a["name"].get<std::string>()) < adapter_rank(b["name"].get<std::string>());
    });
    return Json(list);
}

std::string preferred_ip(const std::vector<std::string>& device_ips, const std::vector<std::string>& ips,
                         const SourceFor& source_for, const std::optional<std::string>& route_ip) {
    // HOST_IP wins as it stands, without being checked against ips.
    const char* host_ip = std::getenv("HOST_IP");
    if (host_ip && *host_ip) return host_ip;
    std::vector<std::pair<std::string, int>> votes;   // in order of first vote
    for (const auto& dev : device_ips) {
        auto local = source_for(dev);
        // A device reached from an address outside ips has no vote.
        if (!local || !contains(ips, *local)) continue;
        auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == *local; });
        if (it == votes.end()) votes.emplace_back(*local, 1);
        else ++it->second;
    }
    if (!votes.empty()) {
        auto best = votes.begin();
        // Only a strictly larger count replaces the best, so a tie goes to the address voted for
        // first: counts of 2, 1, 2 give the first one.
        for (auto it = votes.begin(); it != votes.end(); ++it)
            if (it->second > best->second) best = it;
        return best->first;
    }
    if (route_ip) return *route_ip;
    return ips.empty() ? "127.0.0.1" : ips.front();
}

std::string qr_ip(const PhoneNet& net, const std::vector<std::string>& ips, const std::string& preferred) {
    // A saved address the host no longer holds is passed over, so the link does not advertise it.
    if (!net.ip.empty() && contains(ips, net.ip)) return net.ip;
    if (!net.device_ip.empty() && contains(ips, net.device_ip)) return net.device_ip;
    return preferred;
}

bool net_needs_choice(const PhoneNet& net, const std::vector<std::string>& ips) {
    std::vector<std::string> real;
    for (const auto& ip : ips)
        if (ip != "127.0.0.1") real.push_back(ip);
    // A single real address leaves nothing to choose. With two, an empty or outdated device_ip is
    // not in the list and the answer is true.
    return real.size() > 1 && !contains(real, net.device_ip);
}

}  // namespace server
