#include "show/alerts.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/numbers.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace show {

Json thresholds_json(const Thresholds& t) {
    Json j = Json::object();
    j["rf"] = t.rf;
    j["clip"] = t.clip;
    j["batt"] = t.batt;
    j["backup_dbm"] = t.backup_dbm;
    return j;
}

// A number (cut toward zero) or a numeric text.
static std::optional<int> _as_int(const Json& v) {
    if (v.is_number_integer()) return static_cast<int>(std::clamp<int64_t>(v.get<int64_t>(), INT32_MIN, INT32_MAX));
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<int>(std::clamp(std::trunc(d), double(INT32_MIN), double(INT32_MAX)));
    }
    if (v.is_string()) {
        auto n = common::parse_int(v.get<std::string>());
        if (n) return static_cast<int>(std::clamp<int64_t>(*n, INT32_MIN, INT32_MAX));
    }
    return std::nullopt;
}

Thresholds load_thresholds(const std::filesystem::path& data_dir, Thresholds t) {
    Json file = common::read_settings(data_dir / "thresholds.json");
    if (!file.is_object()) return t;
    for (const auto& range : THRESHOLD_RANGES) {
        auto it = file.find(range.key);
        if (it == file.end()) continue;
        if (auto v = _as_int(*it)) t.*range.field = std::clamp(*v, range.min, range.max);
    }
    return t;
}

bool set_threshold(Thresholds& t, std::string_view key, std::string_view value) {
    for (const auto& range : THRESHOLD_RANGES) {
        if (key != range.key) continue;
        auto v = common::parse_int(value);
        if (!v) return false;
        t.*range.field = static_cast<int>(std::clamp<int64_t>(*v, range.min, range.max));
        return true;
    }
    return false;
}

bool save_thresholds(const std::filesystem::path& data_dir, const Thresholds& t,
                     const std::function<void()>& mark_changed) {
    if (mark_changed) mark_changed();
    return common::write_settings(data_dir / "thresholds.json", thresholds_json(t));
}

bool is_charger_ch(const Json& ch) {
    if (!ch.is_object()) return false;
    auto charger = ch.find("charger");
    if (charger != ch.end() && common::json_truthy(*charger)) return true;
    return ch.contains("charge_status") || ch.contains("charge_percent");
}

// Runs on every channel of every status answer and history tick: reads, never copies.
std::vector<std::string> flags_for(const Json& ch, const Thresholds& t) {
    static const Json NONE;
    std::vector<std::string> flags;
    if (!ch.is_object()) return flags;
    auto get = [&](const char* key) -> const Json& {
        auto it = ch.find(key);
        return it == ch.end() ? NONE : *it;
    };
    auto is_true = [](const Json& v) { return v.is_boolean() && v.get<bool>(); };
    if (!is_true(get("online")) || is_true(get("iem")) || is_charger_ch(ch)) return flags;
    const Json& rf = get("rf_level");
    const Json& af = get("audio_level");
    const Json& battery = get("battery");
    const Json& dbm = get("rf_dbm");
    bool at_floor = dbm.is_number() ? dbm.get<double>() <= TX_FLOOR_DBM : (!rf.is_number() || rf.get<double>() == 0);
    bool transmitter = battery.is_number() || !at_floor;
    if (transmitter && rf.is_number() && rf.get<double>() < t.rf) flags.push_back("rf");
    if (af.is_number() && af.get<double>() >= t.clip) flags.push_back("clip");
    bool whole_battery = battery.is_number_integer() ||
                         (battery.is_number_float() && std::trunc(battery.get<double>()) == battery.get<double>());
    if (whole_battery && battery.get<double>() <= t.batt) flags.push_back("batt");
    const Json& verdict = get("rf");
    if (verdict.is_object()) {
        auto risk = verdict.find("risk");
        if (risk != verdict.end() && (*risk == "interference" || *risk == "intermod")) flags.push_back("rfint");
    }
    if (is_true(get("tv_occupied"))) flags.push_back("tv");
    return flags;
}

bool load_notify(const std::filesystem::path& data_dir) {
    Json file = common::read_settings(data_dir / "notify.json");
    if (!file.is_object()) return true;
    Json on = file.value("on", Json(true));
    return common::json_truthy(on);
}

bool save_notify(const std::filesystem::path& data_dir, bool on) {
    Json j = Json::object();
    j["on"] = on;
    return common::write_settings(data_dir / "notify.json", j);
}

std::string_view alert_text(std::string_view kind) {
    if (kind == "rf") return "low RF";
    if (kind == "clip") return "audio clipping";
    if (kind == "batt") return "low battery";
    if (kind == "rfint") return "RF interference";
    if (kind == "offline") return "went OFFLINE";
    return {};
}

LineCheckRecord load_linecheck(const std::filesystem::path& data_dir) {
    LineCheckRecord rec;
    Json file = common::read_settings(data_dir / "linecheck.json");
    if (!file.is_object() || !file.contains("active")) return rec;
    rec.active = common::json_truthy(file["active"]);
    if (file.contains("started")) rec.started = file["started"];
    if (file.contains("ended")) rec.ended = file["ended"];
    if (file.contains("min_audio")) {
        if (auto v = _as_int(file["min_audio"])) rec.min_audio = std::clamp(*v, 1, 100);
    }
    if (file.contains("passed") && file["passed"].is_object()) rec.passed = file["passed"];
    return rec;
}

Json linecheck_json(const LineCheckRecord& rec) {
    Json j = Json::object();
    j["active"] = rec.active;
    j["started"] = rec.started;
    j["ended"] = rec.ended;
    j["min_audio"] = rec.min_audio;
    j["passed"] = rec.passed;
    return j;
}

static Json _sorted_keys(const Json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return Json(keys);
}

Json linecheck_status(LineCheckRecord& rec, const Json& devices, double now, bool* ended_now) {
    if (ended_now) *ended_now = false;
    Json out = Json::object();
    if (!rec.active) {
        out["active"] = false;
        out["ended"] = rec.ended;
        out["passed"] = _sorted_keys(rec.passed);
        return out;
    }
    std::vector<std::string> pending;
    if (devices.is_object()) {
        for (auto dev = devices.begin(); dev != devices.end(); ++dev) {
            auto chans = dev->find("channels");
            if (chans == dev->end() || !chans->is_object()) continue;
            for (auto ch = chans->begin(); ch != chans->end(); ++ch) {
                const Json& c = ch.value();
                if (!c.is_object() || c.value("online", Json(false)) != Json(true)) continue;
                if (c.value("iem", Json(false)) == Json(true) || is_charger_ch(c)) continue;
                std::string key = dev.key() + ":" + ch.key();
                if (!rec.passed.contains(key)) pending.push_back(key);
            }
        }
    }
    std::sort(pending.begin(), pending.end());
    if (pending.empty() && !rec.passed.empty()) {
        rec.active = false;
        rec.ended = Json{{"how", "auto"}, {"ts", now}};
        if (ended_now) *ended_now = true;
    }
    out["active"] = rec.active;
    out["started"] = rec.started;
    out["min_audio"] = rec.min_audio;
    out["passed"] = _sorted_keys(rec.passed);
    out["pending"] = Json(pending);
    out["ended"] = rec.ended;
    return out;
}

static bool _is_true(const Json& ch, const char* key) {
    auto it = ch.find(key);
    return it != ch.end() && *it == Json(true);
}

Notifier::Notifier(SendFn send, LabelFn label, EnabledFn enabled)
    : send_(std::move(send)), label_(std::move(label)), enabled_(std::move(enabled)) {}

std::string Notifier::_label(const std::string& card_key, const Json& ch) const {
    if (label_) {
        std::string friendly = label_(card_key);
        if (!friendly.empty()) return friendly;
    }
    if (ch.is_object()) {
        auto name = ch.find("name");
        if (name != ch.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
            return name->get<std::string>();
    }
    return card_key;
}

void Notifier::maybe_notify(const std::string& card_key, const Json& ch, const std::vector<std::string>& flags,
                            double now) {
    CardAlert current;
    for (const auto& f : flags)
        if (!alert_text(f).empty()) current.kinds.insert(f);
    current.online = ch.is_object() && _is_true(ch, "online");

    auto found = state_.find(card_key);
    if (found == state_.end()) {
        state_.emplace(card_key, std::move(current));
        return;
    }
    CardAlert previous = std::exchange(found->second, current);
    if (enabled_ && !enabled_()) return;

    std::set<std::string> fresh;   // alphabetical, as the notices go out
    for (const auto& kind : current.kinds)
        if (!previous.kinds.count(kind)) fresh.insert(kind);
    if (previous.online && !current.online) fresh.insert("offline");
    if (fresh.empty()) return;

    std::string label = _label(card_key, ch);
    for (const auto& kind : fresh) {
        auto key = std::make_pair(card_key, kind);
        auto sent = last_sent_.find(key);
        if (sent != last_sent_.end() && now - sent->second < NOTIFY_REPEAT_S) continue;
        last_sent_[key] = now;
        try {
            if (send_) send_(NOTIFY_TITLE, label + ": " + std::string(alert_text(kind)));
        } catch (const std::exception&) {
            // A notice that cannot be shown is dropped.
        }
    }
}

LineCheck::LineCheck(std::filesystem::path data_dir) : file_(std::move(data_dir) / "linecheck.json") {}

void LineCheck::load() {
    LineCheckRecord loaded = load_linecheck(file_.parent_path());
    std::lock_guard lock(mutex_);
    rec_ = loaded;
}

void LineCheck::_save_locked() { common::write_settings(file_, linecheck_json(rec_)); }

void LineCheck::start(std::string_view min_audio, double now) {
    auto v = common::parse_int(min_audio);
    int level = v ? static_cast<int>(std::clamp<int64_t>(*v, 1, 100)) : LINECHECK_MIN_AUDIO;
    std::lock_guard lock(mutex_);
    rec_ = LineCheckRecord{};
    rec_.active = true;
    rec_.started = now;
    rec_.min_audio = level;
    _save_locked();
}

void LineCheck::stop(std::string_view how, double now) {
    std::lock_guard lock(mutex_);
    rec_.active = false;
    rec_.ended = Json{{"how", std::string(how)}, {"ts", now}};
    _save_locked();
}

void LineCheck::observe(const std::string& card_key, const Json& ch, int rf_threshold, double now) {
    if (!ch.is_object() || !_is_true(ch, "online") || _is_true(ch, "iem") || is_charger_ch(ch)) return;
    Json rf = ch.value("rf_level", Json()), af = ch.value("audio_level", Json());
    std::lock_guard lock(mutex_);
    if (!rec_.active || rec_.passed.contains(card_key)) return;
    if (!rf.is_number() || rf.get<double>() < rf_threshold) return;
    if (!af.is_number() || af.get<double>() < rec_.min_audio) return;
    rec_.passed[card_key] = now;
    _save_locked();
}

Json LineCheck::status(const Json& devices, double now) {
    std::lock_guard lock(mutex_);
    bool ended = false;
    Json out = linecheck_status(rec_, devices, now, &ended);
    if (ended) _save_locked();
    return out;
}

LineCheckRecord LineCheck::record() {
    std::lock_guard lock(mutex_);
    return rec_;
}

void LineCheck::replace(const LineCheckRecord& rec) {
    std::lock_guard lock(mutex_);
    rec_ = rec;
    _save_locked();
}

}  // namespace show
