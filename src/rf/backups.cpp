/*
 * Converts between frequency text, MHz and whole hertz, reads the spare list from its file or from
 * pasted text, and builds the JSON answers from it. List values pass through round_thousandth,
 * which makes plain == a valid test for duplicates and makes mhz_key give the text the monitor's
 * verdicts are looked up by. Zero hertz means "no frequency" throughout, so callers test for it
 * before using a result. A paste is read by parse_backups, and paste_refusals runs the same parser
 * word by word to explain what it left out.
 */
#include "rf/backups.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/numbers.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "rf/location.h"
#include "rf/rf_analysis.h"

namespace rf {
namespace {

bool in_backup_range(double mhz) { return mhz >= BACKUP_LO_MHZ && mhz <= BACKUP_HI_MHZ; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool in_list(const std::vector<int>& list, int v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// The channel named by a card key ("10.10.21.10:1"), or nullptr. A channel number that is
// all digits is read in its decimal form ("01" -> 1).
const backends::Channel* find_channel(const backends::DeviceMap& devices, std::string_view key,
                                       const backends::Device** device) {
    *device = nullptr;
    // The last colon splits the key, so a device part that holds colons itself stays whole.
    size_t colon = key.rfind(':');
    if (colon == std::string_view::npos) return nullptr;
    *device = devices.find(key.substr(0, colon));
    if (!*device) return nullptr;
    std::string_view number = key.substr(colon + 1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), is_digit)) return nullptr;
    auto n = common::parse_int(number);
    // Checked before the cast to int below, which would otherwise turn a larger number into some
    // other channel's.
    if (!n || *n > INT32_MAX) return nullptr;
    return (*device)->channel(static_cast<int>(*n));
}

}  // namespace

// Rounds instead of cutting: a decimal such as 507.15 has no exact double, and a product just
// under the whole hertz would come out 1 Hz low.
int64_t mhz_to_hz(double mhz) {
    if (!std::isfinite(mhz)) return 0;
    return common::round_half_even(mhz * 1'000'000.0);
}

// "507.150 MHz" is cut at the first white space to "507.150" and gives 507150000. "---.--- MHz"
// does not parse and gives 0, as does blank text.
int64_t freq_hz(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return 0;
    size_t end = s.find_first_of(" \t\r\n\f\v", begin);
    auto mhz = common::parse_number(s.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (!mhz || !std::isfinite(*mhz)) return 0;
    return mhz_to_hz(*mhz);
}

int64_t channel_hz(const backends::Channel& ch) {
    const std::string* text = ch.text(backends::Key::frequency);
    return text ? freq_hz(*text) : 0;
}

// The decimals are fixed at three, so 518.4 becomes "518.400 MHz". Keys are compared as text:
// another number of decimals would find no verdict.
std::string mhz_key(double mhz) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f MHz", mhz);
    return buf;
}

std::string hz_key(int64_t hz) { return mhz_key(static_cast<double>(hz) / 1e6); }

// Goes through decimal text so that equal three-decimal values become the same double: 518.4 and
// 518.4004 both print as "518.400" and read back alike.
double round_thousandth(double v) {
    if (!std::isfinite(v)) return v;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return std::strtod(buf, nullptr);
}

Json backups_json(const BackupList& list) {
    Json out = Json::array();
    for (const auto& b : list) out.push_back(Json{{"mhz", b.mhz}});
    return out;
}

// One entry without a numeric mhz empties the whole result, while a number out of range costs only
// itself: 518.4 and 700 load as 518.4 alone.
BackupList load_backups(const std::filesystem::path& data_dir) {
    Json saved = common::read_settings(data_dir / BACKUPS_FILE);
    BackupList list;
    if (!saved.is_array()) return list;
    for (const auto& entry : saved) {
        auto mhz = entry.is_object() ? entry.find("mhz") : entry.end();
        if (!entry.is_object() || mhz == entry.end() || !mhz->is_number()) return {};
        double v = round_thousandth(mhz->get<double>());
        if (!std::isfinite(v)) return {};
        if (in_backup_range(v)) list.push_back({v});
    }
    return list;
}

bool save_backups(const std::filesystem::path& data_dir, const BackupList& list) {
    return common::write_settings(data_dir / BACKUPS_FILE, backups_json(list));
}

// Slides along the text until three digits, a point and a digit line up. In "1518.40055" the first
// place fails, the second matches; up to two more decimals are taken, giving 518.400, and the
// search goes on at the left-over "55". The loop needs five characters ahead, which keeps text[i +
// 4] inside the text.
BackupList parse_backups(std::string_view text) {
    BackupList list;
    const size_t n = text.size();
    size_t i = 0;
    while (i + 5 <= n) {
        if (!(is_digit(text[i]) && is_digit(text[i + 1]) && is_digit(text[i + 2]) && text[i + 3] == '.' &&
              is_digit(text[i + 4]))) {
            ++i;
            continue;
        }
        size_t end = i + 5;
        while (end < n && end < i + 7 && is_digit(text[end])) ++end;
        // The run is copied first because strtod needs a terminated string and would otherwise
        // read on past the third decimal.
        double v = round_thousandth(std::strtod(std::string(text.substr(i, end - i)).c_str(), nullptr));
        bool seen = std::any_of(list.begin(), list.end(), [&](const Backup& b) { return b.mhz == v; });
        if (in_backup_range(v) && !seen) list.push_back({v});
        i = end;
    }
    return list;
}

namespace {

// Why a word gave no backup: "foo" is no number, "700" lies outside the band, "518" lacks the
// decimals the list is read by.
std::string refusal_reason(std::string_view word) {
    auto v = common::parse_number(std::string(word));
    if (!v || !std::isfinite(*v)) return "not a frequency";
    if (*v < BACKUP_LO_MHZ || *v > BACKUP_HI_MHZ) return "outside 470.000-608.000 MHz";
    return "write it in MHz with a decimal point, e.g. 518.400";
}

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// "518.4", "-0.5", ".5": digits with one full stop among them.
bool decimal_number(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || s.find('.', dot + 1) != std::string_view::npos) return false;
    std::string_view whole = s.substr(0, dot), part = s.substr(dot + 1);
    return (whole.empty() || all_digits(whole)) && all_digits(part);
}

// "518,400": a frequency written with a decimal comma.
bool decimal_comma(std::string_view s) {
    // Three digits, the comma, then one to three digits: lengths 5 to 7, so "518,4" fits and
    // "518," does not.
    size_t comma = s.find(',');
    return comma == 3 && all_digits(s.substr(0, 3)) && s.size() > 4 && s.size() <= 7 && all_digits(s.substr(4));
}

std::vector<std::string_view> fields_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the last field too.
    // Quotes are stripped after the split, so a separator inside quotes still divides.
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool sep = i == text.size() || text[i] == ',' || text[i] == ';' || text[i] == '\t' || text[i] == ' ' ||
                         text[i] == '\r' || text[i] == '\n';
        if (!sep) continue;
        std::string_view f = text.substr(start, i - start);
        while (!f.empty() && (f.front() == '"' || f.front() == '\'')) f.remove_prefix(1);
        while (!f.empty() && (f.back() == '"' || f.back() == '\'')) f.remove_suffix(1);
        if (!f.empty()) out.push_back(f);
        start = i + 1;
    }
    return out;
}

}  // namespace

// One comma, semicolon or tab anywhere makes the whole text an export. There only number-like
// fields are judged; in a plain list each word must yield a backup or is refused.
std::vector<PasteRefusal> paste_refusals(std::string_view text, const BackupList& adding_to) {
    std::vector<PasteRefusal> out;
    auto refuse = [&](std::string_view word, std::string why) {
        if (out.size() < MAX_PASTE_REFUSALS) out.push_back({common::cut_chars(std::string(word), 40), std::move(why)});
    };
    const bool export_like = text.find_first_of(",;\t") != std::string_view::npos;
    if (export_like) {
        // Looked for in whole words, because fields_of would split "518,400" into "518" and "400",
        // neither of which has the decimal point the second loop looks for.
        for (std::string_view word : common::split_words(text))
            if (decimal_comma(word)) refuse(word, "write it with a decimal point, e.g. 518.400");
        for (std::string_view field : fields_of(text))
            if (decimal_number(field) && parse_backups(field).empty()) refuse(field, refusal_reason(field));
        return out;
    }
    BackupList seen = adding_to;
    for (std::string_view word : common::split_words(text)) {
        BackupList got = parse_backups(word);
        if (got.empty()) {
            refuse(word, refusal_reason(word));
            continue;
        }
        for (const auto& b : got) {
            bool dup = std::any_of(seen.begin(), seen.end(), [&](const Backup& s) { return s.mhz == b.mhz; });
            // With an empty adding_to a repeated frequency is passed over without a refusal.
            // Otherwise seen grows with each new one, so a second 518.4 in the same paste is
            // refused as well.
            if (dup && !adding_to.empty()) refuse(word, "already in the list");
            else seen.push_back(b);
        }
    }
    return out;
}

Json refusals_json(const std::vector<PasteRefusal>& refusals) {
    Json out = Json::array();
    for (const auto& r : refusals) out.push_back(Json{{"text", r.text}, {"why", r.why}});
    return out;
}

std::vector<int64_t> backup_freqs_hz(const BackupList& list) {
    std::vector<int64_t> out;
    out.reserve(list.size());
    for (const auto& b : list) out.push_back(mhz_to_hz(b.mhz));
    return out;
}

std::vector<int64_t> channel_freqs_hz(const backends::DeviceMap& devices) {
    std::vector<int64_t> out;
    backends::for_each_channel(devices, [&](const backends::Device&, int, const backends::Channel& ch) {
        if (int64_t hz = channel_hz(ch); hz != 0) out.push_back(hz);
    });
    return out;
}

// Joins three sources per backup: the monitor's verdict, the measured level and the occupied TV
// channels. A verdict of interference or intermodulation is kept as the reason; a level above
// backup_dbm is used only when there is none.
Json backup_status_entries(const BackupList& list, const MonitorReading& reading, const ScanFn& level_at,
                           const std::vector<int>& occupied, int backup_dbm) {
    Json out = Json::array();
    for (const auto& b : list) {
        const int64_t hz = mhz_to_hz(b.mhz);
        std::optional<double> level;
        if (level_at) level = level_at(hz);
        Json why = nullptr;
        auto verdict = reading.channels.find(mhz_key(b.mhz));
        if (verdict != reading.channels.end() && verdict->is_object()) {
            Json risk = verdict->value("risk", Json());
            if (risk == RISK_INTERFERENCE || risk == RISK_INTERMOD) why = risk;
        }
        if (why.is_null() && level && *level > backup_dbm) why = "rf_hot";
        auto tv = channel_for_hz(hz);
        const bool tv_hit = tv && in_list(occupied, *tv);
        Json entry = Json::object();
        entry["mhz"] = b.mhz;
        // Must be set before why is moved out below. A TV channel alone raises the risk and leaves
        // why null, so a reader has to look at tv_channel as well.
        entry["risk"] = !why.is_null() || tv_hit;
        entry["why"] = std::move(why);
        // The level is rounded only for the answer; the comparison above used the measured value.
        entry["dbm"] = level.has_value() ? Json(round_tenth(level.value())) : Json(nullptr);
        entry["tv_channel"] = tv_hit ? Json(*tv) : Json(nullptr);
        out.push_back(std::move(entry));
    }
    return out;
}

// Answers in stages, and each early return has its own shape: no known frequency, a country where
// the regulator coordinates, then missing TV data or location. Only past these are frequencies
// suggested, so callers must look at ok, and at coordinate, before expecting any.
Json suggest_answer(const backends::DeviceMap& devices, std::string_view card_key, const Json& location, bool tv_available,
                    const std::vector<int>& occupied, const BackupList& backups, const ScanFn& scan) {
    const backends::Device* device = nullptr;
    const backends::Channel* channel = find_channel(devices, card_key, &device);
    const std::string model = device ? device->model : std::string();
    const int64_t current = channel ? channel_hz(*channel) : 0;
    if (current == 0) return Json{{"ok", false}, {"reason", "no frequency for this channel"}};
    const double current_mhz = round_thousandth(static_cast<double>(current) / 1e6);

    const std::string code = location_country(location);
    const Json info = country_info(code);
    const std::string name = info.value("name", "");
    // This answer is ok with an empty suggestion list: the operator enters assigned frequencies
    // instead.
    if (info.value("coordinate", false) != true) {
        Json out = Json::object();
        out["ok"] = true;
        out["model"] = model;
        out["current_mhz"] = current_mhz;
        out["suggestions"] = Json::array();
        out["country"] = code;
        out["coordinate"] = false;
        out["licensed_note"] = "In " + name +
                               ", wireless-mic frequencies are licensed and coordinated by the regulator per event. "
                               "Enter your assigned frequencies \u2014 Cuelark monitors and cross-checks them. "
                               "(Autonomous use is limited to the licence-exempt band.)";
        return out;
    }

    const bool us_tv = info.value("tv", Json()) == "us";
    if (us_tv) {
        // Missing TV data is reported before a missing latitude, and also sets need_location;
        // no_tvdata tells the two apart.
        if (!tv_available) return Json{{"ok", false}, {"need_location", true}, {"no_tvdata", true}};
        auto lat = location.find("lat");
        if (lat == location.end() || lat->is_null()) return Json{{"ok", false}, {"need_location", true}};
    }

    // The backups and the frequencies of all channels, offline ones and the asked channel's own
    // included, go in as taken.
    std::vector<int64_t> in_use = backup_freqs_hz(backups);
    for (int64_t hz : channel_freqs_hz(devices)) in_use.push_back(hz);
    const std::vector<int> tv_channels = us_tv ? occupied : std::vector<int>{};
    // Compared with a JSON true, so a stored 1 or "true" does not switch High Density on.
    const bool hd = location.value("hd", Json(false)) == Json(true);
    auto suggestions = suggest_frequencies(model, current, in_use, tv_channels, scan, SUGGEST_COUNT, code, hd);
    // Affects only the profiled field and the wording of the disclaimer; the suggestions are
    // already made.
    const bool profiled = band_for(model, current, code) != nullptr;
    auto family = family_of(model);

    std::string disclaimer = profiled ? "Based on this system's Standard profile" : "Generic estimate";
    disclaimer += " (" + code + ").";
    if (hd) disclaimer += " High Density: relaxed spacing, intermod guards off.";
    if (!us_tv) disclaimer += " No local-TV data for " + name + " yet \u2014 coordinated among your own systems only.";

    Json out = Json::object();
    out["ok"] = true;
    out["model"] = model;
    out["family"] = family ? Json(*family) : Json(nullptr);
    out["current_mhz"] = current_mhz;
    out["suggestions"] = suggestions_json(suggestions);
    out["coordinate"] = true;
    out["tv_channels"] = tv_channels;
    out["country"] = code;
    out["profiled"] = profiled;
    out["disclaimer"] = disclaimer;
    return out;
}

}  // namespace rf
