/*
 * Drives the analyzer over its serial port: it sends the span and the configuration request,
 * recognises configuration lines and sweeps in the bytes that come back, and turns a whole sweep
 * into a trace. The parsers are free functions without state, so _collect can run them again over
 * a buffer that grows chunk by chunk until they find what they look for. A sweep is checked and
 * placed in frequency with the configuration it was made under, which is why sweep() settles
 * config_ first and decodes the levels afterwards.
 */
#include "rf/rf_explorer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/numbers.h"
#include "common/text.h"

namespace rf {
namespace {

constexpr double READ_TIMEOUT_S = 1.0;
constexpr double WRITE_TIMEOUT_S = 1.0;
constexpr double SETTLE_S = 0.4;
constexpr double PROBE_WAIT_S = 2.0;
constexpr double SPAN_SETTLE_S = 0.25;
constexpr double CONFIG_WAIT_S = 1.0;
constexpr double SWEEP_WAIT_S = 2.0;
constexpr std::string_view EOL = "\r\n";

std::string khz7(int64_t hz) {
    char text[24];
    std::snprintf(text, sizeof text, "%07lld", static_cast<long long>(hz / 1000));
    return text;
}

}  // namespace

bool is_rf_explorer_port(const PortInfo& port) {
    if (port.usb_vid == RFE_USB_VID) return true;
    return common::to_lower_ascii(port.description).find("cp210") != std::string::npos;
}

std::string rfe_span_command(int64_t start_hz, int64_t stop_hz) {
    std::string body = "C2-F:" + khz7(start_hz) + "," + khz7(stop_hz) + ",-030,-118";
    std::string out = "#";
    // The length byte counts the whole command, itself and the "#" included. The body has 30
    // characters while both frequencies fit seven digits, so the byte is 32, or 0x20.
    out.push_back(static_cast<char>(body.size() + 2));
    return out + body;
}

size_t rfe_find_config_tag(std::string_view bytes, size_t from) {
    size_t upper = bytes.find(RFE_CONFIG_TAG, from), lower = bytes.find(RFE_CONFIG_TAG_NEW, from);
    // npos is the largest size_t, so the minimum is the earlier of two tags, the one that was
    // found, or npos when neither was.
    return std::min(upper, lower);
}

std::optional<RfeConfigAt> rfe_find_config(std::string_view bytes, int64_t start_khz) {
    std::optional<RfeConfigAt> last;
    for (size_t at = rfe_find_config_tag(bytes); at != std::string_view::npos; at = rfe_find_config_tag(bytes, at + 1)) {
        size_t end = bytes.find(EOL, at);
        if (end == std::string_view::npos) break;
        last = RfeConfigAt{at, end + EOL.size(), parse_rfe_config(bytes.substr(at)).start_khz == start_khz};
        if (last->matches) break;
    }
    return last;
}

RfeConfig parse_rfe_config(std::string_view bytes) {
    RfeConfig config;
    size_t at = rfe_find_config_tag(bytes);
    if (at == std::string_view::npos) return config;
    std::string_view line = bytes.substr(at + RFE_CONFIG_TAG.size());
    line = line.substr(0, line.find(EOL));
    std::vector<std::string> fields = common::split_fields(line, ',');
    auto integer = [&](size_t i) -> std::optional<int64_t> {
        return i < fields.size() ? common::parse_int(fields[i]) : std::nullopt;
    };
    // Values no analyzer has (beyond 100 GHz, a step over 1 GHz) do not parse either.
    auto start = integer(0);
    if (!start || *start < 0 || *start > 100'000'000) return config;
    config.start_khz = *start;
    auto step = 1 < fields.size() ? common::parse_number(fields[1]) : std::nullopt;
    if (!step || !std::isfinite(*step) || *step < 0 || *step > 1e9) return config;
    config.step_hz = *step;
    auto steps = integer(4);
    // A sweep's two-byte count goes no higher than 65'535. When this field is refused steps_known
    // stays false, and rfe_sweep_levels then accepts any count but zero.
    if (!steps || *steps <= 0 || *steps > 65'535) return config;
    config.steps = static_cast<int>(*steps);
    config.steps_known = true;
    auto offset = integer(11);
    if (!offset || *offset < -100 || *offset > 100) return config;
    config.offset_db = static_cast<double>(*offset);
    return config;
}

namespace {

// Where the next sweep tag ("$S", "$s" or "$z") at or after from starts; npos for none.
size_t find_sweep_tag(std::string_view bytes, size_t from) {
    // A "$" that is the last byte so far is not taken for a tag, so a caller may read the byte
    // after a found position without a check.
    for (size_t at = bytes.find('$', from); at != std::string_view::npos; at = bytes.find('$', at + 1))
        if (at + 1 < bytes.size() && (bytes[at + 1] == 'S' || bytes[at + 1] == 's' || bytes[at + 1] == 'z')) return at;
    return std::string_view::npos;
}

unsigned byte_at(std::string_view bytes, size_t i) { return static_cast<unsigned char>(bytes[i]); }

}  // namespace

bool rfe_has_sweep_tag(std::string_view bytes) { return find_sweep_tag(bytes, 0) != std::string_view::npos; }

// Each tag has one of three outcomes: still incomplete, which gives nullopt so that the caller
// reads on; damaged, which moves the search to the next tag; or whole, which returns its levels.
std::optional<std::vector<double>> rfe_sweep_levels(std::string_view bytes, const RfeConfig& config) {
    for (size_t at = find_sweep_tag(bytes, 0); at != std::string_view::npos;) {
        const char form = bytes[at + 1];
        const size_t head = form == 'z' ? 4 : 3;
        if (bytes.size() < at + head) return std::nullopt;
        // 112 samples arrive as "$S" with 112 or as "$s" with 7 blocks of 16; "$z" with the bytes
        // 1 and 244 announces 500.
        size_t count = form == 'z' ? byte_at(bytes, at + 2) * 256u + byte_at(bytes, at + 3)
                                   : byte_at(bytes, at + 2) * (form == 's' ? 16u : 1u);
        const size_t first = at + head, end = first + count;
        // Damaged: cut short by the marker, a count of another configuration, samples lost or
        // a count misread. The search goes on right after its tag (a tag inside its samples
        // has to prove itself the same way), so what is found never depends on how much of
        // the stream has arrived.
        const size_t marker = bytes.find(RFE_END_MARKER, first);
        const bool cut = marker != std::string_view::npos && marker < end + EOL.size();
        const bool miscounted = count == 0 || (config.steps_known && count != static_cast<size_t>(config.steps));
        // Waiting comes after the tests for damage: a miscounted or cut sweep must not hold the
        // search up for bytes that may not come.
        if (!cut && !miscounted && bytes.size() < end + EOL.size()) return std::nullopt;
        if (cut || miscounted || bytes.substr(end, EOL.size()) != EOL) {
            at = find_sweep_tag(bytes, at + 2);
            continue;
        }
        std::vector<double> levels;
        levels.reserve(count);
        // A byte of 160 is -80 dBm; with an offset of 3 dB the level becomes -77.
        for (size_t i = first; i < end; ++i) levels.push_back(-static_cast<double>(byte_at(bytes, i)) / 2.0 + config.offset_db);
        return levels;
    }
    return std::nullopt;
}

Trace rfe_trace(const std::vector<double>& levels, const RfeConfig& config, int64_t start_hz, int64_t stop_hz) {
    Trace trace;
    if (levels.empty()) return trace;
    const int64_t start = config.start_khz ? *config.start_khz * 1000 : start_hz / 1000 * 1000;
    // Without a configured step, n levels span n - 1 gaps: 470 to 608 MHz over 112 levels gives
    // 138'000'000 / 111 = 1'243'243 Hz. The lower limit of 1 avoids a division by zero for a
    // single level.
    const double step = config.step_hz ? *config.step_hz
                                       : static_cast<double>((stop_hz - start_hz) /
                                                             std::max<int64_t>(1, static_cast<int64_t>(levels.size()) - 1));
    trace.reserve(levels.size());
    for (size_t k = 0; k < levels.size(); ++k)
        trace.push_back({start + std::llround(static_cast<double>(k) * step), levels[k]});
    return trace;
}

// done is tested before the first read, so bytes already in collected can be enough, and again
// after the last one, so what arrives just before the deadline still counts.
template <class Done>
bool RfExplorer::_collect(SerialPort& port, std::string& collected, size_t chunk, double seconds, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + _scaled(seconds);
    while (!done(collected)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        collected += port.read(chunk, std::min(left, _scaled(READ_TIMEOUT_S)));
    }
    return true;
}

std::optional<std::string> RfExplorer::_probe(const std::string& name) {
    std::shared_ptr<SerialPort> port = access_.open(name, RFE_BAUD);
    _pause(SETTLE_S);
    port->discard_input();
    port->write(RFE_CONFIG_REQUEST, _scaled(WRITE_TIMEOUT_S));
    std::string collected;
    // A sweep already streaming or the device's name is accepted as well as a configuration line.
    // config_ then holds the defaults until sweep() asks again.
    bool answered = _collect(*port, collected, 256, PROBE_WAIT_S, [](const std::string& b) {
        return rfe_find_config_tag(b) != std::string::npos || rfe_has_sweep_tag(b) || b.find(RFE_NAME) != std::string::npos;
    });
    if (!answered) {
        port->close();
        _set_note(name + " (CP210x) didn't answer like an RF Explorer");
        return std::nullopt;
    }
    config_ = parse_rfe_config(collected);
    _keep(port);
    return std::string(RFE_NAME);
}

Trace RfExplorer::sweep(int64_t start_hz, int64_t stop_hz, int) {
    auto port = _port();
    port->discard_input();
    port->write(rfe_span_command(start_hz, stop_hz), _scaled(WRITE_TIMEOUT_S));
    _pause(SPAN_SETTLE_S);
    port->write(RFE_CONFIG_REQUEST, _scaled(WRITE_TIMEOUT_S));
    // Answers to earlier commands may still be on their way: the configuration that counts is
    // the one for this span (or, should the device have moved the span, the latest one).
    const int64_t start_khz = start_hz / 1000;
    std::string collected;
    _collect(*port, collected, 256, CONFIG_WAIT_S, [start_khz](const std::string& b) {
        auto found = rfe_find_config(b, start_khz);
        return found && found->matches;
    });
    auto found = rfe_find_config(collected, start_khz);
    config_ = found ? parse_rfe_config(std::string_view(collected).substr(found->at)) : RfeConfig{};
    // Sweeps behind that configuration line have its span.
    std::string sweep_bytes = found ? collected.substr(found->after) : collected;
    const RfeConfig config = config_;
    _collect(*port, sweep_bytes, 512, SWEEP_WAIT_S,
             [&config](const std::string& b) { return rfe_sweep_levels(b, config).has_value(); });
    auto levels = rfe_sweep_levels(sweep_bytes, config);
    // An empty trace means that no whole sweep came in time; the monitor counts it as no data
    // rather than as a failed pass.
    if (!levels) return {};
    return rfe_trace(*levels, config_, start_hz, stop_hz);
}

}  // namespace rf
