/*
 * Does the UDP exchanges that find consoles or ask one a question. Both discoveries share
 * discover_by_probe, which broadcasts a probe and collects replies until the window closes; they
 * differ only in probe, port and the function that reads a datagram. osc_query instead sends to a
 * single target and returns at the first matching answer. Failures show up as empty results, not
 * as errors.
 */
#include "console/finder.h"

#include <chrono>
#include <functional>

#include "common/clock.h"
#include "common/net.h"
#include "console/sockets.h"

namespace console {
namespace {

using Answer = std::function<std::optional<ConsoleRecord>(const common::Datagram&)>;

using common::seconds_to_ms;

std::vector<ConsoleRecord> discover_by_probe(const DiscoveryOptions& options, const std::string& probe, int port,
                                     const Answer& answer) {
    ConsoleFinds finds;
    std::error_code ec;
    common::Fd fd = common::open_udp("", 0, {.broadcast = true}, ec);
    if (!fd) return {};
    auto lan = options.lan_ips ? *options.lan_ips : common::host_addresses();
    for (const auto& target : broadcast_targets(lan))
        if (auto to = common::ipv4_endpoint(target, static_cast<uint16_t>(port))) common::send_datagram(fd.get(), *to, probe);

    const double end = common::now_monotonic() + options.window_s;
    common::Datagram d;
    for (double now = common::now_monotonic(); now < end && !options.stop.stop_requested();
         now = common::now_monotonic()) {
        // The last wait is cut to what remains of the window. With 0.1 s left it waits 0.1 s, not
        // the full 0.3 s.
        auto wait = std::min(seconds_to_ms(DISCOVERY_RECEIVE_TIMEOUT_S), seconds_to_ms(end - now));
        common::Received r = common::receive_datagram(fd.get(), d, DISCOVERY_RECEIVE_BYTES, wait, options.stop);
        // An error ends the search early but keeps the consoles found so far, while a time-out
        // only goes round again. A console answering several broadcasts is still listed once,
        // because finds is keyed by address.
        if (r == common::Received::error) break;
        if (r != common::Received::datagram) continue;
        if (auto record = answer(d)) finds.add(std::move(*record));
    }
    return finds.sorted();
}

}  // namespace

std::vector<ConsoleRecord> discover_consoles(const DiscoveryOptions& options) {
    return discover_by_probe(options, info_probe(), OSC_DISCOVERY_PORT, [](const common::Datagram& d) -> std::optional<ConsoleRecord> {
        auto messages = decode_osc_packet(d.bytes);
        if (!messages) return std::nullopt;
        // A packet can hold several messages; the first that reads as an /info answer supplies the
        // record.
        for (const auto& msg : *messages)
            if (auto record = parse_info_answer(msg, d.from_ip)) return record;
        return std::nullopt;
    });
}

std::vector<ConsoleRecord> discover_wing(const DiscoveryOptions& options) {
    return discover_by_probe(options, std::string(WING_PROBE), WING_DISCOVERY_PORT,
                     [](const common::Datagram& d) { return parse_wing_reply(d.bytes, d.from_ip); });
}

std::optional<std::string> osc_query(const std::optional<HostPort>& target, const std::string& address,
                                      double timeout_s, std::stop_token stop) {
    if (!target) return std::nullopt;
    auto to = resolve_ipv4(target->host, target->port);
    if (!to) return std::nullopt;
    std::error_code ec;
    common::Fd fd = common::open_udp("", 0, {}, ec);
    if (!fd || !common::send_datagram(fd.get(), *to, encode_osc(address))) return std::nullopt;
    const double end = common::now_monotonic() + timeout_s;
    common::Datagram d;
    // Unreadable packets and answers for other addresses do not end the query; it listens on with
    // the time that remains. The question is sent once, so a lost datagram costs the caller the
    // whole time-out.
    for (double now = common::now_monotonic(); now < end; now = common::now_monotonic()) {
        common::Received r =
            common::receive_datagram(fd.get(), d, DISCOVERY_RECEIVE_BYTES, seconds_to_ms(end - now), stop);
        if (r != common::Received::datagram) return std::nullopt;
        auto messages = decode_osc_packet(d.bytes);
        if (!messages) continue;
        for (const auto& msg : *messages)
            if (auto name = query_answer(msg, address)) return name;
    }
    return std::nullopt;
}

}  // namespace console
