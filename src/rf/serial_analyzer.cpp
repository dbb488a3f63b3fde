/*
 * Finds an analyzer among the serial ports and holds the open port for the tinySA and RF Explorer
 * drivers. detect() merges named and enumerated ports, spends one counted try on each port it
 * probes, and leaves a note saying how the look went. The driver's _probe() questions a port, and
 * sweeps can then fetch the kept one through _port(). The port and the note share one mutex,
 * because close() may come from another thread.
 */
#include "rf/serial_analyzer.h"

#include <algorithm>
#include <thread>

#include "rf/rf_explorer.h"
#include "rf/tinysa.h"

namespace rf {

std::string gave_up_note(const std::string& port) {
    return port + " never answered (gave up after " + std::to_string(MAX_PROBES) + " tries; replug it)";
}

std::string busy_note(const std::string& port, const std::string& kind) {
    return port + ": " + kind + " (busy or not ready; retrying)";
}

// The count stops at MAX_PROBES: the sixth call raises it from 5 to 6 and returns true, the
// seventh returns false.
bool take_probe(ProbeCounts& attempts, const std::string& port) {
    int& count = attempts[port];
    if (count >= MAX_PROBES) return false;
    ++count;
    return true;
}

std::optional<std::vector<PortInfo>> ports_to_look_at(const std::optional<std::vector<PortInfo>>& listed,
                                                      const std::vector<NamedPort>& named) {
    std::vector<PortInfo> out;
    for (const auto& n : named) {
        if (n.path.empty() || std::any_of(out.begin(), out.end(), [&](const PortInfo& p) { return p.name == n.path; })) continue;
        PortInfo info{n.path, "named port", "", std::nullopt, std::nullopt, true};
        // The enumerated entry brings the description and USB ids but overwrites the named flag,
        // which is why the flag is set again afterwards.
        if (listed)
            for (const auto& p : *listed)
                if (p.name == n.path) info = p;
        info.named = true;
        out.push_back(std::move(info));
    }
    // An empty list means no ports right now; nullopt means they cannot be listed at all.
    if (!listed && out.empty()) return std::nullopt;
    if (listed)
        for (const auto& p : *listed)
            if (std::none_of(out.begin(), out.end(), [&](const PortInfo& o) { return o.name == p.name; })) out.push_back(p);
    return out;
}

std::optional<std::vector<std::string>> port_names_to_look_at(const SerialAccess& access) {
    auto ports = ports_to_look_at(access.list ? access.list() : std::nullopt,
                                  access.named ? access.named() : std::vector<NamedPort>{});
    if (!ports) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& p : *ports) names.push_back(p.name);
    return names;
}

SerialAnalyzer::SerialAnalyzer(SerialAccess access) : access_(std::move(access)) {}

SerialAnalyzer::~SerialAnalyzer() { close(); }

std::optional<std::string> SerialAnalyzer::detect(ProbeCounts& attempts) {
    _set_note("");
    const std::vector<NamedPort> named = access_.named ? access_.named() : std::vector<NamedPort>{};
    auto ports = ports_to_look_at(access_.list ? access_.list() : std::nullopt, named);
    if (!ports) {
        _set_note(name() + ": serial ports cannot be listed on this host");
        return std::nullopt;
    }
    // With several unresolved names the last note stands, unless a probe below replaces it.
    for (const auto& n : named)
        if (n.path.empty()) _set_note(n.name + ": " + n.why);
    bool seen = false;
    for (const auto& p : *ports) {
        if (!p.named && !_is_candidate(p)) continue;
        seen = true;
        // The try is counted before probing, so a busy port uses up its tries too.
        if (!take_probe(attempts, p.name)) {
            _set_note(gave_up_note(p.name));
            continue;
        }
        try {
            if (auto info = _probe(p.name)) return info;
        } catch (const SerialError& e) {
            // Releases a port that the probe may have kept before it threw.
            close();
            _set_note(busy_note(p.name, e.kind()));
        }
    }
    if (!seen && note().empty()) _set_note(_nothing_seen_note());
    return std::nullopt;
}

std::string SerialAnalyzer::note() const {
    std::lock_guard lock(mutex_);
    return note_;
}

void SerialAnalyzer::_set_note(std::string note) {
    std::lock_guard lock(mutex_);
    note_ = std::move(note);
}

void SerialAnalyzer::close() {
    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard lock(mutex_);
        // Moving the pointer out leaves port_ null, so a repeated close does nothing, and the port
        // is closed without holding mutex_.
        port = std::move(port_);
    }
    if (port) port->close();
}

void SerialAnalyzer::_keep(std::shared_ptr<SerialPort> port) {
    std::lock_guard lock(mutex_);
    port_ = std::move(port);
}

std::shared_ptr<SerialPort> SerialAnalyzer::_port() const {
    std::lock_guard lock(mutex_);
    if (!port_) throw SerialError("port closed", name() + ": no port open");
    // The caller's shared copy keeps the object alive if close() drops port_ meanwhile.
    return port_;
}

std::chrono::milliseconds SerialAnalyzer::_scaled(double seconds) const {
    // Fractions of a millisecond are cut off; 0.5 s at time_scale 0.5 gives 250 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * access_.time_scale * 1000.0));
}

void SerialAnalyzer::_pause(double seconds) const { std::this_thread::sleep_for(_scaled(seconds)); }

DriverFactory serial_drivers(SerialAccess access) {
    // Captures access by value, so the factory can outlive this call; each run builds new drivers.
    return [access] {
        std::vector<std::unique_ptr<Analyzer>> list;
        list.push_back(std::make_unique<TinySa>(access));
        list.push_back(std::make_unique<RfExplorer>(access));
        return list;
    };
}

}  // namespace rf
