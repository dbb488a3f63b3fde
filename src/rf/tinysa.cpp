/*
 * Drives a spectrum analyzer through its serial text shell and turns scan output into traces
 * sorted by frequency. _probe opens a port, identifies the device from its version reply and sets
 * max_points_, which sweep then uses to bound each request and lowers when the device names a
 * smaller limit. Every command passes through _exchange, which writes it, gathers bytes until the
 * prompt, a pause or the deadline, and has clean_tinysa_reply strip echo and prompt. The free
 * functions hold no state and work on reply text alone.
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

// The loop runs one step past the end so that a last line without a terminator is still emitted.
// "a\r\nb" gives "a" and "b"; a trailing line break gives one more, empty line. The views point
// into text, which must outlive them.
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
    if (port.usb_vid == TINYSA_USB_VID && port.usb_pid == TINYSA_USB_PID) return true;
    return common::to_lower_ascii(port.description + " " + port.manufacturer).find("tinysa") != std::string::npos;
}

bool tinysa_prompt_reached(std::string_view collected) {
    // Only the end of the data counts, so a prompt in the middle of an answer does not stop the
    // reading.
    size_t end = collected.find_last_not_of(" \t\r\n");
    return end != std::string_view::npos && ends_with(collected.substr(0, end + 1), TINYSA_PROMPT);
}

std::string clean_tinysa_reply(std::string_view raw, std::string_view command) {
    std::string ascii;
    ascii.reserve(raw.size());
    // Without the cast, a signed char would hold bytes from 0x80 up as negative numbers, and they
    // would pass the test.
    for (char ch : raw)
        if (static_cast<unsigned char>(ch) < 0x80) ascii.push_back(ch);
    std::vector<std::string> kept;
    for (auto line : split_lines(ascii)) {
        std::string t = common::trim(line);
        if (t.empty() || ends_with(t, TINYSA_PROMPT)) continue;
        kept.push_back(std::move(t));
    }
    // The echo is looked for only after blank lines are gone, and only in first place; a later
    // line that equals the command is kept as part of the answer.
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
    double span_mhz = static_cast<double>(stop_hz - start_hz) / 1e6;
    // A 20 MHz span gives 3 + 7 = 10 s. The cap takes over at about 63 MHz, so a 138 MHz span
    // waits 25 s instead of 51.3 s.
    return std::min(SWEEP_TIMEOUT_MAX_S, EXCHANGE_TIMEOUT_S + 0.35 * span_mhz);
}

Trace parse_tinysa_scan(std::string_view reply) {
    Trace trace;
    for (auto line : split_lines(reply)) {
        auto f = common::split_words(line);
        if (f.size() < 2) continue;
        auto hz = common::parse_number(f[0]);
        auto dbm = common::parse_number(f[1]);
        // Lines of text fail here and are skipped. Infinite or NaN values must go too, because
        // llround has no defined result for them.
        if (!hz || !dbm || !std::isfinite(*hz) || !std::isfinite(*dbm)) continue;
        trace.push_back({std::llround(*hz), *dbm});
    }
    std::stable_sort(trace.begin(), trace.end(), [](const TracePoint& a, const TracePoint& b) { return a.hz < b.hz; });
    return trace;
}

std::optional<std::string> tinysa_info(std::string_view version_reply) {
    if (common::to_lower_ascii(version_reply).find("tinysa") == std::string::npos) return std::nullopt;
    for (auto line : split_lines(version_reply))
        if (common::to_lower_ascii(line).find("tinysa") != std::string::npos) return common::trim(line);
    return std::string(TINYSA_NAME);
}

int tinysa_max_points(std::string_view version_reply) {
    const std::string text = common::to_lower_ascii(version_reply);
    if (text.find("tinysa4") != std::string::npos || text.find("ultra") != std::string::npos) return TINYSA_ULTRA_MAX_POINTS;
    return TINYSA_BASIC_MAX_POINTS;
}

std::optional<int> tinysa_points_refused(std::string_view reply) {
    constexpr std::string_view REFUSAL = "exceeds range";
    const std::string text = common::to_lower_ascii(reply);
    size_t at = text.find(REFUSAL);
    if (at == std::string::npos) return std::nullopt;
    // For "sweep points exceeds range 290" the first word after the phrase is "290".
    auto words = common::split_words(std::string_view(text).substr(at + REFUSAL.size()));
    if (words.empty()) return std::nullopt;
    auto limit = common::parse_int(words[0]);
    // A limit below 1 must not get through: sweep stores it as the upper bound of a clamp whose
    // lower bound is 1.
    if (!limit || *limit < 1 || *limit > 100'000) return std::nullopt;
    return static_cast<int>(*limit);
}

std::string TinySa::_exchange(SerialPort& port, const std::string& command, double timeout_s) {
    // Bytes left from an earlier answer could hold a prompt and end this exchange before its own
    // answer arrives.
    port.discard_input();
    port.write(command + "\r\n", _scaled(WRITE_TIMEOUT_S));
    const auto deadline = std::chrono::steady_clock::now() + _scaled(timeout_s);
    std::string collected;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast to milliseconds drops fractions, so less than one millisecond left counts as
        // expired.
        if (left.count() <= 0) break;
        std::string chunk = port.read(CHUNK, std::min(left, _scaled(READ_TIMEOUT_S)));
        if (chunk.empty()) {
            // Silence before the first byte is waited out until the deadline; silence after it
            // ends the exchange even without a prompt.
            if (!collected.empty()) break;   // the device has said what it had to say
            continue;
        }
        collected += chunk;
        if (tinysa_prompt_reached(collected)) break;
    }
    // Running out of time is no error here: the caller gets what was collected, possibly an empty
    // string, which parse_tinysa_scan turns into an empty trace.
    return clean_tinysa_reply(collected, command);
}

std::optional<std::string> TinySa::_probe(const std::string& name) {
    std::shared_ptr<SerialPort> port = access_.open(name, TINYSA_BAUD);
    port->set_dtr_rts(true);
    _pause(SETTLE_S);
    port->discard_input();
    const std::string version = _exchange(*port, "version", EXCHANGE_TIMEOUT_S);
    auto info = tinysa_info(version);
    if (!info) {
        port->close();
        _set_note(name + " answered but isn't a tinySA");
        return std::nullopt;
    }
    max_points_ = tinysa_max_points(version);
    _keep(port);
    try {
        _exchange(*port, "rbw auto", EXCHANGE_TIMEOUT_S);
    } catch (const SerialError&) {
        // the resolution bandwidth stays as the device had it
    }
    return info;
}

Trace TinySa::sweep(int64_t start_hz, int64_t stop_hz, int points) {
    auto port = _port();
    const double timeout_s = tinysa_sweep_timeout_s(start_hz, stop_hz);
    // Zero or negative requests become one point.
    const int asked = std::clamp(points, 1, max_points_);
    std::string reply = _exchange(*port, tinysa_scan_command(start_hz, stop_hz, asked), timeout_s);
    // Firmware with a lower limit than its model's says so: scan again within it.
    if (auto limit = tinysa_points_refused(reply); limit && *limit < asked) {
        // The lower limit stays for later sweeps until a new probe sets it again. If 450 points
        // were asked for and the device names 290, this sweep is repeated once with 290 and the
        // next one starts there.
        max_points_ = *limit;
        reply = _exchange(*port, tinysa_scan_command(start_hz, stop_hz, *limit), timeout_s);
    }
    return parse_tinysa_scan(reply);
}

}  // namespace rf
