/*
 * Talks to the device in text: a command goes out, and the reply is collected until the prompt, a
 * silence or the deadline, then stripped of echo and prompt. Probing and sweeping both go through
 * _exchange and differ in the command and in how the cleaned reply is parsed. A probe must succeed
 * and keep its port before a sweep can run. The parsing helpers hold no state and work on text
 * alone.
 */
#include "rf/tinysa.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"
#include "common/text.h"

namespace rf {
namespace {

constexpr double READ_TIMEOUT_S = 1.0;
constexpr double WRITE_TIMEOUT_S = 2.0;
constexpr double SETTLE_S = 0.5;          // after raising DTR and RTS
constexpr double EXCHANGE_TIMEOUT_S = 3.0;
constexpr double SWEEP_TIMEOUT_MAX_S = 25.0;
constexpr size_t CHUNK = 4096;

// Breaks at \n, \r or the pair \r\n, which counts once, so "a\r\nb" gives "a" and "b". Empty lines
// are kept for the callers to skip. The results are views, so the text must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            out.push_back(text.substr(start, i - start));
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    return out;
}


bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool is_tinysa_port(const PortInfo& port) {
    // Both ids must match; a port without ids compares unequal and is judged by its texts instead.
    if (port.usb_vid == TINYSA_USB_VID && port.usb_pid == TINYSA_USB_PID) return true;
    return common::to_lower_ascii(port.description + " " + port.manufacturer).find("tinysa") != std::string::npos;
}

bool tinysa_prompt_reached(std::string_view collected) {
    // Blanks and line ends after the prompt are ignored; text made only of these, or empty, counts
    // as not reached.
    size_t end = collected.find_last_not_of(" \t\r\n");
    return end != std::string_view::npos && ends_with(collected.substr(0, end + 1), TINYSA_PROMPT);
}

std::string clean_tinysa_reply(std::string_view raw, std::string_view command) {
    std::string ascii;
    ascii.reserve(raw.size());
    for (char ch : raw)
        if (static_cast<unsigned char>(ch) < 0x80) ascii.push_back(ch);
    std::vector<std::string> kept;
    for (auto line : split_lines(ascii)) {
        std::string t = common::trim(line);
        if (t.empty() || ends_with(t, TINYSA_PROMPT)) continue;
        kept.push_back(std::move(t));
    }
    // Only the first line can be the echo; a later line equal to the command is kept as data.
    if (!kept.empty() && kept.front() == common::trim(command)) kept.erase(kept.begin());
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out.push_back('\n');
        out += kept[i];
    }
    return out;
}

std::string tinysa_scan_command(int64_t start_hz, int64_t stop_hz, int points) {
    return "scan " + std::to_string(start_hz) + " " + std::to_string(stop_hz) + " " + std::to_string(points) + " 3";
}

double tinysa_sweep_timeout_s(int64_t start_hz, int64_t stop_hz) {
    // A 10 MHz span gets 3 + 3.5 = 6.5 s; from about 63 MHz upwards the 25 s cap applies.
    double span_mhz = static_cast<double>(stop_hz - start_hz) / 1e6;
    return std::min(SWEEP_TIMEOUT_MAX_S, EXCHANGE_TIMEOUT_S + 0.35 * span_mhz);
}

Trace parse_tinysa_scan(std::string_view reply) {
    Trace trace;
    for (auto line : split_lines(reply)) {
        auto f = common::split_words(line);
        // Lines that are not two leading numbers are skipped, so stray text costs a point, not the
        // sweep. Further fields are ignored.
        if (f.size() < 2) continue;
        auto hz = common::parse_number(f[0]);
        auto dbm = common::parse_number(f[1]);
        // Infinities and NaN are refused because llround has no defined result for them, and a NaN
        // would upset later comparisons.
        if (!hz || !dbm || !std::isfinite(*hz) || !std::isfinite(*dbm)) continue;
        trace.push_back({std::llround(*hz), *dbm});
    }
    // Puts the points in rising frequency; stable, so points at the same frequency stay in the
    // order received.
    std::stable_sort(trace.begin(), trace.end(), [](const TracePoint& a, const TracePoint& b) { return a.hz < b.hz; });
    return trace;
}

std::optional<std::string> tinysa_info(std::string_view version_reply) {
    if (common::to_lower_ascii(version_reply).find("tinysa") == std::string::npos) return std::nullopt;
    for (auto line : split_lines(version_reply))
        if (common::to_lower_ascii(line).find("tinysa") != std::string::npos) return common::trim(line);
    return std::string(TINYSA_NAME);
}

std::string TinySa::_exchange(SerialPort& port, const std::string& command, double timeout_s) {
    // Bytes left from an earlier reply, such as one cut off by its deadline, would otherwise be
    // read as the start of this one.
    port.discard_input();
    port.write(command + "\r\n", _scaled(WRITE_TIMEOUT_S));
    // Starts after the write, so time spent sending does not shorten the wait for the reply.
    const auto deadline = std::chrono::steady_clock::now() + _scaled(timeout_s);
    std::string collected;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::string chunk = port.read(CHUNK, std::min(left, _scaled(READ_TIMEOUT_S)));
        // Before the first byte, silence is waited out until the deadline, since a sweep may take
        // long to start answering. After it, a single empty read ends the reply.
        if (chunk.empty()) {
            if (!collected.empty()) break;   // the device has said what it had to say
            continue;
        }
        collected += chunk;
        // Tests the collected text, not the chunk, because the prompt may arrive split over two
        // reads.
        if (tinysa_prompt_reached(collected)) break;
    }
    // Reaching the deadline is not an error: whatever came is returned, possibly an empty string,
    // and the caller judges it.
    return clean_tinysa_reply(collected, command);
}

std::optional<std::string> TinySa::_probe(const std::string& name) {
    // Until _keep this local is the only owner here, so an exception from the first exchange
    // closes the port through its destructor.
    std::shared_ptr<SerialPort> port = access_.open(name, TINYSA_BAUD);
    port->set_dtr_rts(true);
    _pause(SETTLE_S);
    port->discard_input();
    auto info = tinysa_info(_exchange(*port, "version", EXCHANGE_TIMEOUT_S));
    if (!info) {
        port->close();
        _set_note(name + " answered but isn't a tinySA");
        return std::nullopt;
    }
    // Kept before the next command, so that a close from another thread can already reach the
    // port. A failure of that command does not undo the detection.
    _keep(port);
    try {
        _exchange(*port, "rbw auto", EXCHANGE_TIMEOUT_S);
    } catch (const SerialError&) {
        // the resolution bandwidth stays as the device had it
    }
    return info;
}

Trace TinySa::sweep(int64_t start_hz, int64_t stop_hz, int points) {
    // Throws when no port is open. A reply without usable lines gives an empty trace instead.
    auto port = _port();
    return parse_tinysa_scan(
        _exchange(*port, tinysa_scan_command(start_hz, stop_hz, points), tinysa_sweep_timeout_s(start_hz, stop_hz)));
}

}  // namespace rf
