#include "show/alerts.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/numbers.h"
#include "common/settings_file.h"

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
    auto take = [&](const char* key, int& into) {
        auto it = file.find(key);
        if (it == file.end()) return;
        if (auto v = _as_int(*it)) into = *v;
    };
    take("rf", t.rf);
    take("clip", t.clip);
    take("batt", t.batt);
    take("backup_dbm", t.backup_dbm);
    t.backup_dbm = std::clamp(t.backup_dbm, -120, -10);
    return t;
}

static bool _truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

bool is_charger_ch(const Json& ch) {
    if (!ch.is_object()) return false;
    auto charger = ch.find("charger");
    if (charger != ch.end() && _truthy(*charger)) return true;
    return ch.contains("charge_status") || ch.contains("charge_percent");
}

std::vector<std::string> flags_for(const Json& ch, const Thresholds& t) {
    std::vector<std::string> flags;
    if (!ch.is_object() || ch.value("online", Json(false)) != Json(true)) return flags;
    if (ch.value("iem", Json(false)) == Json(true) || is_charger_ch(ch)) return flags;
    auto get = [&](const char* key) { auto it = ch.find(key); return it == ch.end() ? Json() : *it; };
    Json rf = get("rf_level"), af = get("audio_level"), battery = get("battery"), dbm = get("rf_dbm");
    bool at_floor = dbm.is_number() ? dbm.get<double>() <= TX_FLOOR_DBM : (!rf.is_number() || rf.get<double>() == 0);
    bool transmitter = battery.is_number() || !at_floor;
    if (transmitter && rf.is_number() && rf.get<double>() < t.rf) flags.push_back("rf");
    if (af.is_number() && af.get<double>() >= t.clip) flags.push_back("clip");
    bool whole_battery = battery.is_number_integer() ||
                         (battery.is_number_float() && std::trunc(battery.get<double>()) == battery.get<double>());
    if (whole_battery && battery.get<double>() <= t.batt) flags.push_back("batt");
    Json verdict = get("rf");
    if (verdict.is_object()) {
        Json risk = verdict.value("risk", Json());
        if (risk == "interference" || risk == "intermod") flags.push_back("rfint");
    }
    if (get("tv_occupied") == Json(true)) flags.push_back("tv");
    return flags;
}

bool load_notify(const std::filesystem::path& data_dir) {
    Json file = common::read_settings(data_dir / "notify.json");
    if (!file.is_object()) return true;
    Json on = file.value("on", Json(true));
    return _truthy(on);
}

LineCheckRecord load_linecheck(const std::filesystem::path& data_dir) {
    LineCheckRecord rec;
    Json file = common::read_settings(data_dir / "linecheck.json");
    if (!file.is_object() || !file.contains("active")) return rec;
    rec.active = _truthy(file["active"]);
    if (file.contains("started")) rec.started = file["started"];
    if (file.contains("ended")) rec.ended = file["ended"];
    if (file.contains("min_audio")) {
        if (auto v = _as_int(file["min_audio"])) rec.min_audio = std::clamp(*v, 1, 100);
    }
    if (file.contains("passed") && file["passed"].is_object()) rec.passed = file["passed"];
    return rec;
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

}  // namespace show
