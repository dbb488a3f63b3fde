/*
 * Turns the text lines a G3 receiver sends into a working record, and that record into the device
 * the program publishes. read_g3_datagram cuts a datagram at carriage returns and hands the lines
 * to apply_g3_line, which changes just the fields its token speaks of, so older fields stand until
 * a newer line replaces them. g3_device then reads the record, scales the meters through a
 * G3Calibration and fills one channel; g3_offline derives the offline record from the last one.
 * The calibration has its own mutex, while G3Raw has no lock and needs one thread at a time.
 */
#include "backends/sennheiser_g3_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "backends/channel.h"
#include "common/numbers.h"
#include "common/text.h"

namespace backends {
namespace {

// ASCII digits with an optional leading minus; longer than 18 digits does not count.
std::optional<int64_t> integer_word(std::string_view w) {
    size_t start = !w.empty() && w[0] == '-' ? 1 : 0;
    // A lone minus has no digits and fails here. Eighteen digits fit in int64_t, so strtoll below
    // cannot overflow.
    if (w.size() == start || w.size() - start > 18) return std::nullopt;
    for (size_t i = start; i < w.size(); ++i)
        if (w[i] < '0' || w[i] > '9') return std::nullopt;
    // strtoll needs a terminated string, which a string_view does not promise, hence the copy.
    return std::strtoll(std::string(w).c_str(), nullptr, 10);
}

// Words that are no integers are passed over; the result is empty when none is left.
std::optional<int64_t> largest_integer(const std::vector<std::string>& words) {
    std::optional<int64_t> best;
    for (const auto& w : words)
        if (auto v = integer_word(w); v && (!best || *v > *best)) best = v;
    return best;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Latin-1 byte values equal their code points; reading them as unsigned char keeps 0xE9 at 233
    // rather than a negative number.
    for (unsigned char c : bytes) common::append_utf8(out, c);
    return out;
}

void put_number(Json& j, const char* key, double v) {
    // 80.0 is written as 80, while 62.5 stays as it is. The finite test and the 1e15 limit keep
    // the cast within int64_t.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) j[key] = static_cast<int64_t>(v);
    else j[key] = v;
}

}  // namespace

std::optional<std::string> apply_g3_line(G3Raw& raw, std::string_view line) {
    const std::vector<std::string_view> all = common::split_words(line);
    if (all.empty()) return std::nullopt;
    const std::string token(all[0]);
    const std::vector<std::string> words(all.begin() + 1, all.end());
    const std::string rest = common::join(words, " ");

    if (token == "Name") {
        if (rest.empty()) return std::nullopt;
        raw.name = rest;
    } else if (token == "Frequency") {
        // Just the leading digits count: "Frequency 542900 5 1" gives 542900, and what follows is
        // ignored.
        size_t n = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n == 0 || n > 18) return std::nullopt;
        int64_t khz = std::strtoll(rest.substr(0, n).c_str(), nullptr, 10);
        raw.frequency_khz = khz;
        // Zero is kept as a number but shown as dashes. Otherwise 542900 splits into 542 and 900,
        // and the zero padding keeps 542025 from reading 542.25.
        if (khz == 0) {
            raw.frequency = "---.--- MHz";
        } else {
            char text[48];
            std::snprintf(text, sizeof text, "%lld.%03lld MHz", static_cast<long long>(khz / 1000),
                          static_cast<long long>(khz % 1000));
            raw.frequency = text;
        }
    } else if (token == "Squelch") {
        if (rest.empty()) return std::nullopt;
        raw.squelch = rest;
    } else if (token == "Mute") {
        if (rest.empty()) return std::nullopt;
        // A first word other than exactly "0" counts as muted.
        raw.mute = words[0] != "0";
    } else if (token == "RF") {
        // RF level antenna pilot: "RF 50 1 1".
        auto v = words.empty() ? std::nullopt : integer_word(words[0]);
        if (!v) return std::nullopt;
        raw.rf = v;
        // An RF line without a usable antenna number clears the old one, so a stale antenna does
        // not stand beside a new level.
        auto antenna = words.size() > 1 ? integer_word(words[1]) : std::nullopt;
        if (antenna == 1 || antenna == 2) raw.antenna = static_cast<int>(*antenna);
        else raw.antenna.reset();
    } else if (token == "RF1" || token == "RF2") {
        // "RF1 25 65 1": the antenna's level, its peak, whether it is the active one.
        auto v = words.empty() ? std::nullopt : integer_word(words[0]);
        if (!v) return std::nullopt;
        (token == "RF1" ? raw.rf1 : raw.rf2) = v;
    } else if (token == "AF") {
        // AF level peak-hold bits: "AF 40 65 3". The third field is a mask, never a level.
        std::vector<std::string> levels(words.begin(), words.begin() + static_cast<long>(std::min<size_t>(words.size(), 2)));
        // "AF 40 65 3" gives 65 here. A line with no number in its first two fields is refused
        // before raw changes.
        auto v = largest_integer(levels);
        if (!v) return std::nullopt;
        raw.af = v;
        auto bits = words.size() > 2 ? integer_word(words[2]) : std::nullopt;
        // A missing, unreadable or negative mask becomes 0, so mute bits last no longer than the
        // next accepted AF line. Mask 3 is G3_MUTED plus G3_TX_MUTE.
        raw.af_bits = bits && *bits > 0 ? *bits : 0;
    } else if (token == "Bat") {
        if (rest.empty()) return std::nullopt;
        const std::string& first = words[0];
        // "?" or a word that is no plain number empties the battery, yet the line still counts as
        // recognised, since the receiver did answer.
        bool digits = first.size() <= 18 && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (rest != "?" && digits) raw.battery = std::strtoll(first.c_str(), nullptr, 10);
        else raw.battery.reset();
    } else if (token == "Msg") {
        if (rest.empty()) return std::nullopt;
        raw.message = rest;
        raw.rf_mute = rest.find("RF_Mute") != std::string::npos;
        // A Msg line replaces the warning list and the three mute flags together, so a mute ends
        // with the first Msg that does not repeat it. Repeated words are listed once, in order of
        // first appearance.
        raw.warnings.clear();
        for (const auto& w : words)
            if (w != "OK" && std::find(raw.warnings.begin(), raw.warnings.end(), w) == raw.warnings.end()) raw.warnings.push_back(w);
        // RX_Mute and TX_Mute must stand as whole words, while the RF_Mute test above matches
        // anywhere in the text.
        auto said = [&](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
        raw.rx_mute = said("RX_Mute");
        raw.tx_mute = said("TX_Mute");
    } else {
        // raw.config changes even though the line answers nullopt; read_g3_datagram notices by
        // comparing it before and after.
        if (token == "Config")
            if (auto v = words.empty() ? std::nullopt : integer_word(words[0])) raw.config = v;
        return std::nullopt;
    }
    return token;
}

G3Read read_g3_datagram(G3Raw& raw, std::string_view bytes) {
    G3Read out;
    const auto config_before = raw.config;
    const std::string text = latin1_to_utf8(bytes);
    size_t start = 0;
    // With <=, a text ending in a carriage return yields one last empty line, which is skipped,
    // and the failed find then ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\r', start);
        std::string line = common::trim(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        // No token begins with a digit, so such lines are skipped before parsing.
        if (!line.empty() && !(line[0] >= '0' && line[0] <= '9')) {
            if (auto token = apply_g3_line(raw, line)) {
                out.got = true;
                if (*token != "Name") out.hard = true;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The first Config heard is no change, as there was nothing to compare it with.
    out.config_changed = config_before && raw.config != config_before;
    return out;
}

std::string g3_query_name() { return "Name\r"; }
std::string g3_query_frequency() { return "Frequency\r"; }
std::string g3_push(int interval) { return "Push " + std::to_string(interval) + " 100 1\r"; }

int g3_percent(int64_t raw, double full) {
    // A full that is 0, negative or NaN gives 0 instead of a division.
    if (!(full > 0)) return 0;
    // raw * 100 / full keeps an exact half exact (2 of 80 is 2.5, which goes to 2).
    double pct = static_cast<double>(raw) * 100.0 / full;
    if (!std::isfinite(pct)) return pct > 0 ? 100 : 0;
    // Clamping to just outside 0..100 keeps huge values out of the rounding; the second clamp then
    // brings -1 and 101 into range.
    pct = std::clamp(pct, -1.0, 101.0);
    return static_cast<int>(std::clamp<int64_t>(common::round_half_even(pct), 0, 100));
}

G3Cal G3Calibration::set_cal(std::optional<double> rf_max, std::optional<double> af_max) {
    std::lock_guard lock(mutex_);
    // A value that is missing, not finite or not above 0 leaves the old point in place, so a bad
    // setting never becomes the divisor in g3_percent.
    if (rf_max && std::isfinite(*rf_max) && *rf_max > 0) cal_.rf_max = *rf_max;
    if (af_max && std::isfinite(*af_max) && *af_max > 0) cal_.af_max = *af_max;
    return cal_;
}

G3Cal G3Calibration::cal() const {
    std::lock_guard lock(mutex_);
    return cal_;
}

G3Peaks G3Calibration::peaks() const {
    std::lock_guard lock(mutex_);
    return peaks_;
}

G3Cal G3Calibration::observe(int64_t rf, int64_t af) {
    std::lock_guard lock(mutex_);
    // Raising the peaks and copying the points under one lock gives g3_device one consistent pair
    // of points for the whole record.
    peaks_.rf = std::max(peaks_.rf, rf);
    peaks_.af = std::max(peaks_.af, af);
    return cal_;
}

G3Calibration& g3_calibration() {
    // The static is built once, on the first call, even when several threads make it. The
    // environment is read then and not again; later changes go through set_cal.
    static G3Calibration calibration([] {
        G3Cal cal;
        auto from_env = [](const char* name, double fallback) {
            const char* v = std::getenv(name);
            auto n = v ? common::parse_number(v) : std::nullopt;
            // An unset, unreadable, infinite or non-positive setting falls back to the default.
            return n && std::isfinite(*n) && *n > 0 ? *n : fallback;
        };
        cal.rf_max = from_env("SENN_G3_RF_MAX", G3_RF_MAX_DEFAULT);
        cal.af_max = from_env("SENN_G3_AF_MAX", G3_AF_MAX_DEFAULT);
        return cal;
    }());
    return calibration;
}

Json g3_cal_json(const G3Cal& cal) {
    Json j = Json::object();
    put_number(j, "rf_max", cal.rf_max);
    put_number(j, "af_max", cal.af_max);
    return j;
}

Json g3_peaks_json(const G3Peaks& peaks) { return Json{{"rf", peaks.rf}, {"af", peaks.af}}; }

std::optional<int> g3_battery_bars(int64_t raw) {
    if (raw < 0 || raw > 100) return std::nullopt;
    // 5 means five bars, while 6 is already a percentage and goes through gauge_to_bars.
    if (raw <= 5) return static_cast<int>(raw);
    return gauge_to_bars(static_cast<double>(raw));
}

Device g3_device(const std::string& ip, const G3Raw& raw, G3Calibration& calibration, double sampled_at) {
    // An RF mute, by message or by bit, is the squelch shut: no transmitter is heard.
    const bool rf_mute = raw.rf_mute || (raw.af_bits & G3_RF_MUTE);
    const bool muted = rf_mute || raw.rx_mute || raw.tx_mute || (raw.af_bits & (G3_MUTED | G3_TX_MUTE | G3_RX_MUTE));
    // A battery reading can outlive its transmitter in raw, so an RF mute overrides it. Without
    // that mute, a battery value or an RF above 0 is enough.
    const bool has_tx = !rf_mute && (raw.battery.has_value() || raw.rf.value_or(0) > 0);
    Channel ch;
    ch.set_text(Key::name, raw.name.value_or("Sennheiser"));
    ch.set_text(Key::frequency, raw.frequency.value_or("---.--- MHz"));
    if (raw.squelch) ch.set_text(Key::squelch, *raw.squelch);
    ch.set_flag(Key::online, true);
    ch.set_flag(Key::tx, has_tx);
    ch.set_flag(Key::on_air, !muted);
    if (has_tx) {
        const int64_t rf = raw.rf.value_or(0);
        const int64_t af = raw.af.value_or(0);
        // Being inside has_tx, this keeps readings taken without a transmitter out of the peaks.
        const G3Cal cal = calibration.observe(rf, af);
        ch.set_number(Key::rf_level, g3_percent(rf, cal.rf_max));
        ch.set_number(Key::audio_level, g3_percent(af, cal.af_max));
        const auto bars = raw.battery ? g3_battery_bars(*raw.battery) : std::nullopt;
        ch.set_reading(Key::battery, bars ? Reading::of(*bars) : Reading::na());
        if (raw.antenna) ch.set_text(Key::antenna, *raw.antenna == 1 ? "AX" : "XB");
        ch.details.active_antenna = raw.antenna;
        // Both antennas must have reported, since the list tells them apart by position.
        if (raw.rf1 && raw.rf2)
            ch.details.antenna_levels = {g3_percent(*raw.rf1, cal.rf_max), g3_percent(*raw.rf2, cal.rf_max)};
        // Bat carries bars (0..5) or, on a G4, percent in steps above that.
        if (raw.battery && *raw.battery > 5 && *raw.battery <= 100) ch.details.battery_percent = *raw.battery;
    } else {
        // Old meter values may still be in raw; without a transmitter they are not shown.
        ch.set_reading(Key::rf_level, Reading::none());
        ch.set_reading(Key::audio_level, Reading::none());
        ch.set_reading(Key::battery, Reading::na());
    }
    ch.set_reading(Key::q_level, Reading::na());
    ch.details.tx_muted = raw.tx_mute || (raw.af_bits & G3_TX_MUTE) != 0;
    ch.details.rx_muted = raw.rx_mute || (raw.af_bits & G3_RX_MUTE) != 0;
    if (!raw.warnings.empty()) ch.set_json(Key::warnings, common::dump_json(Json(raw.warnings)));
    ch.sampled_at = sampled_at;

    Device d;
    d.ip = ip;
    d.model = G3_MODEL;
    d.device_id = G3_DEVICE_ID;
    d.vendor = G3_VENDOR;
    d.online = true;
    d.channels.emplace_back(1, std::move(ch));
    return d;
}

Device g3_offline(const Device& last) {
    // Working on a copy leaves last untouched. The battery and the tx and on_air flags stay as
    // last published.
    Device d = last;
    d.online = false;
    for (auto& [number, ch] : d.channels) {
        ch.set_flag(Key::online, false);
        ch.set_number(Key::rf_level, 0);
        ch.set_number(Key::audio_level, 0);
    }
    return d;
}

}  // namespace backends
