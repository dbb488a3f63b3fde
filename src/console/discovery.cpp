/*
 * Builds the discovery probes and reads the replies, without touching a socket. broadcast_targets
 * says where to send; each reply goes through parse_info_answer or parse_wing_reply into a
 * ConsoleRecord, and ConsoleFinds keeps one record per IP address. query_answer serves the
 * separate one-shot name query. Input that does not fit gives nullopt, so callers can simply skip
 * it.
 */
#include "console/discovery.h"

#include <algorithm>

#include "common/text.h"

namespace console {
namespace {

// The first three numbers of a dotted IPv4 address with a dot after them ("10.0.1."), or
// nullopt when the text is not one.
std::optional<std::string> first_three(std::string_view ip) {
    int parts = 0;
    size_t third_end = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        int value = 0;
        while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) value = value * 10 + (ip[i++] - '0');
        if (i == start || value > 255) return std::nullopt;
        ++parts;
        if (parts == 3) third_end = i;
        if (i == ip.size()) break;
        if (ip[i] != '.' || parts == 4) return std::nullopt;
        ++i;
    }
    if (parts != 4) return std::nullopt;
    return std::string(ip.substr(0, third_end + 1));
}

// A missing argument and one of another type both read as empty, so a short answer still yields a
// record.
std::string string_arg(const OscMessage& msg, size_t i) {
    if (i >= msg.args.size()) return "";
    auto* s = std::get_if<std::string>(&msg.args[i]);
    return s ? *s : "";
}

}  // namespace

std::string info_probe() { return encode_osc(INFO_ADDRESS); }

std::vector<std::string> broadcast_targets(const std::vector<std::string>& lan_ips) {
    std::vector<std::string> out = {"255.255.255.255"};
    for (const auto& ip : lan_ips) {
        auto prefix = first_three(ip);
        if (!prefix) continue;
        std::string target = *prefix + "255";
        if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
    }
    return out;
}

std::optional<ConsoleRecord> parse_info_answer(const OscMessage& msg, const std::string& sender_ip) {
    if (msg.address != INFO_ADDRESS) return std::nullopt;
    ConsoleRecord r{sender_ip, string_arg(msg, 1), string_arg(msg, 2), string_arg(msg, 3)};
    if (r.name.empty()) r.name = sender_ip;
    return r;
}

std::optional<ConsoleRecord> parse_wing_reply(std::string_view datagram, const std::string& sender_ip) {
    std::string text = common::trim(common::to_valid_utf8(datagram));
    // The comma matters: the probe text "WING?" itself is not taken for a reply.
    if (!text.starts_with("WING,")) return std::nullopt;
    auto fields = common::split_fields(text, ',');
    auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };
    ConsoleRecord r{field(1), field(2), field(3), field(5)};
    if (r.ip.empty()) r.ip = sender_ip;
    if (r.name.empty()) r.name = r.ip;
    return r;
}

void ConsoleFinds::add(ConsoleRecord record) {
    // The key is copied out first, so it does not depend on a record that is being moved from.
    std::string ip = record.ip;
    by_ip_.insert_or_assign(std::move(ip), std::move(record));
}

std::vector<ConsoleRecord> ConsoleFinds::sorted() const {
    std::vector<ConsoleRecord> out;
    out.reserve(by_ip_.size());
    for (const auto& [ip, r] : by_ip_) out.push_back(r);
    return out;
}

std::optional<std::string> ConsoleFinds::ip_of(std::string_view name) const {
    for (const auto& [ip, r] : by_ip_)
        if (r.name == name) return ip;
    return std::nullopt;
}

std::optional<std::string> query_answer(const OscMessage& msg, std::string_view address) {
    if (msg.address != address || msg.args.empty()) return std::nullopt;
    auto* s = std::get_if<std::string>(&msg.args[0]);
    if (!s) return std::nullopt;
    return common::cut_chars(*s, QUERY_NAME_MAX);
}

}  // namespace console
