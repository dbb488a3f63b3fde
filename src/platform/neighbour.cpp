/*
 * Extracts a device's MAC address from ARP text and brings it to one form: lower case, two digits
 * a group, joined by colons. mac_in_proc_arp parses a table its caller supplies, while
 * arp_tool_mac runs the arp program and gives its output to mac_in_arp_output. Both parsers pass
 * what they find through normalise_mac, which relies on _mac_length for the pattern.
 */
#include "platform/neighbour.h"

#include <cctype>

#include "common/subprocess.h"

namespace platform {
namespace {

bool _hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The length of a MAC-looking text starting at text[at] (six groups of one or two hex digits
// joined by ":" or "-"), or 0.
size_t _mac_length(std::string_view text, size_t at) {
    size_t i = at;
    for (int group = 0; group < 6; ++group) {
        if (group > 0) {
            if (i >= text.size() || (text[i] != ':' && text[i] != '-')) return 0;
            ++i;
        }
        // Counting goes up to three so that an overlong group is noticed and refused, not cut
        // after two digits.
        size_t digits = 0;
        while (i < text.size() && _hex(text[i]) && digits < 3) ++i, ++digits;
        if (digits == 0 || digits > 2) return 0;
    }
    return i - at;
}

}  // namespace

std::optional<std::string> normalise_mac(std::string_view text) {
    // The whole text must be the address. Empty text gets past this test, as 0 equals 0, and is
    // refused by the length check at the end.
    if (_mac_length(text, 0) != text.size()) return std::nullopt;
    std::string out;
    size_t start = 0;
    // Runs one step past the end so that the last group is written too. "0:1A:2b:3:4:5" becomes
    // "00:1a:2b:03:04:05".
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && _hex(text[i])) continue;
        if (!out.empty()) out += ':';
        if (i - start == 1) out += '0';
        for (size_t j = start; j < i; ++j) out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
        start = i + 1;
    }
    // Six groups of two and five colons make 17. The broadcast and all-zero addresses identify no
    // single device.
    if (out.size() != 17 || out == "ff:ff:ff:ff:ff:ff" || out == "00:00:00:00:00:00") return std::nullopt;
    return out;
}

std::optional<std::string> mac_in_arp_output(std::string_view output) {
    for (size_t i = 0; i < output.size(); ++i) {
        // A match may start only where a group run starts; otherwise the tail of a longer run
        // would pass as a MAC.
        if (!_hex(output[i]) || (i > 0 && (_hex(output[i - 1]) || output[i - 1] == ':' || output[i - 1] == '-'))) continue;
        size_t n = _mac_length(output, i);
        if (n == 0) continue;
        // A longer run of groups (an IPv6 address, a longer id) is not a MAC.
        size_t end = i + n;
        if (end < output.size() && (_hex(output[end]) || ((output[end] == ':' || output[end] == '-') && end + 1 < output.size() &&
                                                           _hex(output[end + 1]))))
            continue;
        // The first text of the right shape decides: if it is the broadcast address the answer is
        // nullopt and the search ends.
        return normalise_mac(output.substr(i, n));
    }
    return std::nullopt;
}

std::optional<std::string> mac_in_proc_arp(std::string_view table, std::string_view ip) {
    constexpr unsigned ATF_COM = 0x2;   // the entry is complete
    size_t pos = table.find('\n');      // the first line is the heading
    while (pos != std::string_view::npos && pos < table.size()) {
        // pos stands on the line break before the row. It moves on before the row is checked, so
        // each continue below still advances.
        size_t end = table.find('\n', pos + 1);
        std::string_view line = table.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
        pos = end;
        // IP address, HW type, Flags, HW address, Mask, Device
        std::vector<std::string_view> fields;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            size_t from = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > from) fields.push_back(line.substr(from, i - from));
        }
        if (fields.size() < 4 || fields[0] != ip) continue;
        unsigned flags = 0;
        try {
            // Base 16 accepts the "0x" prefix. Text that is no number, or is too large, throws and
            // only this row is skipped.
            flags = static_cast<unsigned>(std::stoul(std::string(fields[2]), nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        // An incomplete entry has no resolved hardware address yet.
        if (!(flags & ATF_COM)) continue;
        if (auto mac = normalise_mac(fields[3])) return mac;
    }
    return std::nullopt;
}

std::vector<std::string> arp_command(const std::string& ip, bool windows) {
    return {"arp", windows ? "-a" : "-n", ip};
}

std::optional<std::string> arp_tool_mac(const std::string& ip, bool windows) {
    common::RunOptions options;
    options.limit = ARP_TOOL_LIMIT;
    common::RunResult r = common::run_program(arp_command(ip, windows), options);
    // The exit status is not examined; output without a MAC gives nullopt anyway.
    if (r.outcome != common::RunResult::Outcome::exited) return std::nullopt;
    return mac_in_arp_output(r.output);
}

}  // namespace platform
