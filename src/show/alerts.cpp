/*
 * Judges channel readings against the thresholds and turns the outcome into alert flags, short
 * notices and the line check's record. A channel and the verdicts handed in with it become a bit
 * set in alert_flags, then names, and Notifier compares the names it is given with those it last
 * saw for the card, so that it speaks only of changes. AudioWatch supplies how long a level has
 * stood still, and depends on end_tick following the observe calls of a tick. LineCheck keeps one
 * record under its mutex and writes it to linecheck.json as it changes.
 */
#include "show/alerts.h"

#include <utility>

#include <algorithm>
#include <cmath>
#include <optional>

#include "backends/channel.h"
#include "common/numbers.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace show {

// A key written here has to equal a range.key in THRESHOLD_RANGES, or load_thresholds will not
// read the value back.
Json thresholds_json(const Thresholds& t) {
    Json j = Json::object();
    j["rf"] = t.rf;
    j["clip"] = t.clip;
    j["batt"] = t.batt;
    j["backup_dbm"] = t.backup_dbm;
    j["silence"] = t.silence;
    j["hold"] = t.hold;
    j["health"] = t.health;
    j["audio_lost"] = t.audio_lost;
    j["audio_lost_iem"] = t.audio_lost_iem;
    return j;
}

namespace {

// A number (cut toward zero) or a numeric text.
std::optional<int> as_int(const Json& v) {
    // Clamped while still 64 bits wide, so 5000000000 becomes 2147483647 instead of wrapping in
    // the cast.
    if (v.is_number_integer()) return static_cast<int>(std::clamp<int64_t>(v.get<int64_t>(), INT32_MIN, INT32_MAX));
    if (v.is_number_float()) {
        double d = v.get<double>();
        // NaN would pass through the clamp below, and casting it to int is undefined.
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<int>(std::clamp(std::trunc(d), double(INT32_MIN), double(INT32_MAX)));
    }
    if (v.is_string()) {
        auto n = common::parse_int(v.get<std::string>());
        if (n) return static_cast<int>(std::clamp<int64_t>(*n, INT32_MIN, INT32_MAX));
    }
    return std::nullopt;
}

}  // namespace

// The thresholds passed in are the fallback: a key that is missing or not numeric keeps the value
// t came with, and one bad entry does not cost the others.
Thresholds load_thresholds(const std::filesystem::path& data_dir, Thresholds t) {
    Json file = common::read_settings(data_dir / "thresholds.json");
    if (!file.is_object()) return t;
    for (const auto& range : THRESHOLD_RANGES) {
        auto it = file.find(range.key);
        if (it == file.end()) continue;
        if (auto v = as_int(*it)) t.*range.field = std::clamp(*v, range.min, range.max);
    }
    return t;
}

// False for an unknown key or a text parse_int refuses, with t untouched. A number outside the
// range is accepted and pulled to the nearest bound.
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

// mark_changed runs before the write and whatever its outcome; the result speaks for the write
// alone.
bool save_thresholds(const std::filesystem::path& data_dir, const Thresholds& t,
                     const std::function<void()>& mark_changed) {
    if (mark_changed) mark_changed();
    return common::write_settings(data_dir / "thresholds.json", thresholds_json(t));
}

// The limit itself counts as silent: with silence at 10, a channel quiet for 10.0 seconds is. A
// channel for which silent_for has no answer is not.
bool is_silent(const backends::Channel& ch, const Thresholds& t, double now_mono) {
    if (backends::is_charger_slot(ch)) return false;
    auto quiet = backends::silent_for(ch, now_mono);
    return quiet && *quiet >= t.silence;
}

namespace {

// An absent reading goes through a default Reading, so callers test one optional instead of two.
std::optional<int64_t> number_of(const backends::Channel& ch, backends::Key k) {
    return ch.reading(k).value_or(backends::Reading()).number();
}

// Whether audio that has stood still for flat_s seconds has stood too long by limit_s (0: never).
bool flat_too_long(double flat_s, int limit_s) { return limit_s > 0 && flat_s >= limit_s; }

}  // namespace

// A dBm reading decides alone when there is one, whatever rf_level says. Without it, a level that
// is missing or 0 counts as the floor.
bool rf_at_floor(const backends::Channel& ch) {
    const auto rf = number_of(ch, backends::Key::rf_level), dbm = number_of(ch, backends::Key::rf_dbm);
    return dbm ? *dbm <= TX_FLOOR_DBM : (!rf || *rf == 0);
}

// The early returns set precedence: an offline channel or charger slot has no flags, silence hides
// every other flag, and a channel that is no microphone can only raise the audio loss flag. Past
// those, flags add up independently.
unsigned alert_flags(const backends::Channel& ch, const Thresholds& t, const ChannelVerdicts& v) {
    using backends::Key;
    if (!backends::is_online(ch) || backends::is_charger_slot(ch)) return 0;
    if (v.silent) return FLAG_NODATA;
    const bool tx_muted = ch.details.tx_muted.value_or(false);
    if (!backends::is_microphone(ch))
        return !tx_muted && flat_too_long(v.audio_flat_s, t.audio_lost_iem) ? unsigned{FLAG_AFLOSS} : 0u;
    const auto rf = number_of(ch, Key::rf_level), af = number_of(ch, Key::audio_level),
               battery = number_of(ch, Key::battery);
    // A battery reading proves a transmitter even with RF at the floor. With t.rf at 20, battery
    // 80 and rf 0 raise FLAG_RF, while rf 0 with neither battery nor dBm reading raises nothing,
    // as no transmitter is there to lose.
    const bool transmitter = battery || !rf_at_floor(ch);
    unsigned flags = 0;
    // Not the plain opposite of FLAG_RF: without an rf reading neither holds. FLAG_RF needs a
    // level strictly below the threshold, so a level equal to it is good.
    const bool rf_good = transmitter && rf && *rf >= t.rf;
    if (transmitter && !tx_muted && rf && *rf < t.rf) flags |= FLAG_RF;
    if (af && *af >= t.clip) flags |= FLAG_CLIP;
    if (battery && *battery <= t.batt) flags |= FLAG_BATT;
    if (v.rf_risk == "interference" || v.rf_risk == "intermod") flags |= FLAG_RFINT;
    if (v.tv_occupied) flags |= FLAG_TV;
    if (ch.details.encryption_mismatch.value_or(false)) flags |= FLAG_CRYPT;
    if (ch.details.unregistered.value_or(false)) flags |= FLAG_UNREG;
    // Needing good RF keeps this apart from FLAG_RF, so one dropout is not reported as both. A
    // muted transmitter is expected to be still.
    if (rf_good && !tx_muted && flat_too_long(v.audio_flat_s, t.audio_lost)) flags |= FLAG_AFLOSS;
    return flags;
}

// Names come out in the order of the ALERT_FLAGS table, and a bit without an entry there is
// dropped.
std::vector<std::string> flag_names(unsigned flags) {
    std::vector<std::string> out;
    for (const auto& [bit, name] : ALERT_FLAGS)
        if (flags & bit) out.emplace_back(name);
    return out;
}

std::vector<std::string> flags_for(const backends::Channel& ch, const Thresholds& t, const ChannelVerdicts& v) {
    return flag_names(alert_flags(ch, t, v));
}

// Notices are on unless the file holds an "on" value that is not truthy.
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

// The empty result matters: maybe_notify drops kinds without words, so adding a kind here also
// makes it send notices.
std::string_view alert_text(std::string_view kind) {
    if (kind == "rf") return "low RF";
    if (kind == "clip") return "audio clipping";
    if (kind == "batt") return "low battery";
    if (kind == "rfint") return "RF interference";
    if (kind == "offline") return "went OFFLINE";
    if (kind == "nodata") return "no data";
    if (kind == "crypt") return "encryption mismatch";
    if (kind == "unreg") return "unregistered transmitter";
    if (kind == "afloss") return "audio lost, RF fine";
    return {};
}

std::string_view alert_text(std::string_view kind, const backends::Channel& ch) {
    // The level has to be present because rf_at_floor is also true when there is no RF reading at
    // all.
    if (kind == "rf" && number_of(ch, backends::Key::rf_level) && rf_at_floor(ch)) return "RF lost";
    return alert_text(kind);
}

void AudioWatch::observe(const std::string& card_key, const backends::Channel& ch, bool stale, double now_mono) {
    const auto level = number_of(ch, backends::Key::audio_level);
    if (!level || stale || !backends::is_online(ch) || backends::is_charger_slot(ch) ||
        ch.details.tx_muted.value_or(false))
        return;   // not seen this tick: end_tick forgets it
    // try_emplace leaves an existing entry alone; fresh marks a card whose still stretch starts
    // now.
    auto [it, fresh] = levels_.try_emplace(card_key, Level{*level, now_mono, true});
    Level& l = it->second;
    l.seen = true;
    // Compared with the level the stretch began at, not the previous reading, so slow drift adds
    // up: from 20, single steps restart the clock once the distance from 20 exceeds
    // AUDIO_FLAT_STEP.
    if (!fresh && std::abs(*level - l.level) > AUDIO_FLAT_STEP) l = Level{*level, now_mono, true};
}

// Call once per tick, after the cards were observed. Erasing has to come before the marks are
// reset, or every card would be dropped; a second call with no observe between empties the map.
void AudioWatch::end_tick() {
    std::erase_if(levels_, [](const auto& entry) { return !entry.second.seen; });
    for (auto& [key, l] : levels_) l.seen = false;
}

// An unknown card gives 0.0, which is below any limit flat_too_long acts on.
double AudioWatch::flat_for(const std::string& card_key, double now_mono) const {
    auto it = levels_.find(card_key);
    return it == levels_.end() ? 0.0 : std::max(0.0, now_mono - it->second.since);
}

std::unordered_map<std::string, double> AudioWatch::flat_since() const {
    std::unordered_map<std::string, double> out;
    for (const auto& [key, l] : levels_) out.emplace(key, l.since);
    return out;
}

// Without an "active" key the whole file is ignored and the default record returned, even if other
// keys are present.
LineCheckRecord load_linecheck(const std::filesystem::path& data_dir) {
    LineCheckRecord rec;
    Json file = common::read_settings(data_dir / "linecheck.json");
    if (!file.is_object() || !file.contains("active")) return rec;
    rec.active = common::json_truthy(file["active"]);
    if (file.contains("started")) rec.started = file["started"];
    if (file.contains("ended")) rec.ended = file["ended"];
    if (file.contains("min_audio")) {
        if (auto v = as_int(file["min_audio"])) rec.min_audio = std::clamp(*v, 1, 100);
    }
    // Anything but an object is refused, since later code looks cards up in passed by key.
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

namespace {

// Sorted here so the list does not depend on the order in which the Json object keeps its keys.
Json sorted_keys(const Json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return Json(keys);
}

}  // namespace

// May change rec: an active check ends itself here once nothing is pending, and ended_now tells
// the caller that the record needs saving.
Json linecheck_status(LineCheckRecord& rec, const backends::DeviceMap& devices, double now, bool* ended_now) {
    if (ended_now) *ended_now = false;
    Json out = Json::object();
    if (!rec.active) {
        out["active"] = false;
        out["ended"] = rec.ended;
        out["passed"] = sorted_keys(rec.passed);
        return out;
    }
    std::vector<std::string> pending;
    backends::for_each_channel(devices, [&](const backends::Device& d, int n, const backends::Channel& c) {
        // A microphone that is offline is not pending, so it does not hold the check open.
        if (!backends::is_online(c) || !backends::is_microphone(c)) return;
        std::string key = backends::CardKey{d.ip, n}.text();
        if (!rec.passed.contains(key)) pending.push_back(std::move(key));
    });
    std::sort(pending.begin(), pending.end());
    // With A and B online and only A passed, pending is [B]; when B passes or goes offline the
    // check ends. Requiring a pass keeps a check from ending at once while no microphone is
    // online.
    if (pending.empty() && !rec.passed.empty()) {
        rec.active = false;
        rec.ended = Json{{"how", "auto"}, {"ts", now}};
        if (ended_now) *ended_now = true;
    }
    out["active"] = rec.active;
    out["started"] = rec.started;
    out["min_audio"] = rec.min_audio;
    out["passed"] = sorted_keys(rec.passed);
    out["pending"] = Json(pending);
    out["ended"] = rec.ended;
    return out;
}

Notifier::Notifier(SendFn send, LabelFn label, EnabledFn enabled)
    : send_(std::move(send)), label_(std::move(label)), enabled_(std::move(enabled)) {}

// Falls back from the friendly name to the channel's own name, then to the card key, so a notice
// always says which card it means.
std::string Notifier::_label(const std::string& card_key, const backends::Channel& ch) const {
    if (label_) {
        std::string friendly = label_(card_key);
        if (!friendly.empty()) return friendly;
    }
    const std::string& name = backends::channel_name(ch);
    return name.empty() ? card_key : name;
}

// Works on changes: a kind is announced when it was absent at the previous call and is present
// now, then held back if the same card and kind went out less than NOTIFY_REPEAT_S ago.
void Notifier::maybe_notify(const std::string& card_key, const backends::Channel& ch,
                            const std::vector<std::string>& flags, double now, bool muted) {
    CardAlert current;
    for (const auto& f : flags)
        if (!alert_text(f).empty()) current.kinds.insert(f);
    current.online = backends::is_online(ch);

    auto found = state_.find(card_key);
    // The first sight of a card only records its state, so alerts already standing at that point
    // are not announced.
    if (found == state_.end()) {
        state_.emplace(card_key, std::move(current));
        return;
    }
    // The state is stored before the mute check, so what begins while muted is not announced as
    // new after unmuting.
    CardAlert previous = std::exchange(found->second, current);
    if (muted || (enabled_ && !enabled_())) return;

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
        // Noted before sending, so a send that throws also uses up the repeat interval.
        last_sent_[key] = now;
        try {
            if (send_) send_(NOTIFY_TITLE, label + ": " + std::string(alert_text(kind, ch)));
        } catch (const std::exception&) {
            // A notice that cannot be shown is dropped.
        }
    }
}

LineCheck::LineCheck(std::filesystem::path data_dir) : file_(std::move(data_dir) / "linecheck.json") {}

void LineCheck::load() {
    // load_linecheck adds the file name itself, hence the parent folder. Reading before taking the
    // lock keeps disk work out of it.
    LineCheckRecord loaded = load_linecheck(file_.parent_path());
    std::lock_guard lock(mutex_);
    rec_ = loaded;
}

// The write's result is not looked at: the record in memory stands even if the file could not be
// written, unlike in _keep_locked.
void LineCheck::_save_locked() { common::write_settings(file_, linecheck_json(rec_)); }

void LineCheck::start(std::string_view min_audio, double now) {
    auto v = common::parse_int(min_audio);
    // "0" becomes 1, "250" becomes 100, and text that is no number gives LINECHECK_MIN_AUDIO.
    int level = v ? static_cast<int>(std::clamp<int64_t>(*v, 1, 100)) : LINECHECK_MIN_AUDIO;
    std::lock_guard lock(mutex_);
    // Swapping in an empty record clears the passes and end of the previous check, while before
    // keeps them for a failed write.
    LineCheckRecord before = std::exchange(rec_, LineCheckRecord{});
    rec_.active = true;
    rec_.started = now;
    rec_.min_audio = level;
    _keep_locked(std::move(before));
}

void LineCheck::stop(std::string_view how, double now) {
    std::lock_guard lock(mutex_);
    LineCheckRecord before = rec_;
    rec_.active = false;
    rec_.ended = Json{{"how", std::string(how)}, {"ts", now}};
    _keep_locked(std::move(before));
}

// The caller holds mutex_ and passes the record as it was before its change. Restoring has to
// precede the throw.
void LineCheck::_keep_locked(LineCheckRecord before) {
    if (common::write_settings(file_, linecheck_json(rec_))) return;
    rec_ = std::move(before);   // the check in memory is the one linecheck.json holds
    common::throw_last_write_failure();
}

// RF and audio must both reach their limits in the same call. With rf_threshold 20 and min_audio
// 5, readings 60 and 4 do not pass, 20 and 5 do. A pass is kept with its first time, whatever the
// readings do later.
void LineCheck::observe(const std::string& card_key, const backends::Channel& ch, int rf_threshold, double now) {
    using backends::Key;
    if (!backends::is_online(ch) || !backends::is_microphone(ch)) return;
    auto rf = ch.reading(Key::rf_level).value_or(backends::Reading()).number();
    auto af = ch.reading(Key::audio_level).value_or(backends::Reading()).number();
    std::lock_guard lock(mutex_);
    if (!rec_.active || rec_.passed.contains(card_key)) return;
    if (!rf || *rf < rf_threshold) return;
    if (!af || *af < rec_.min_audio) return;
    rec_.passed[card_key] = now;
    _save_locked();
}

// Not a pure read: it can end the check and save it, all under one lock so that no pass slips in
// between.
Json LineCheck::status(const backends::DeviceMap& devices, double now) {
    std::lock_guard lock(mutex_);
    bool ended = false;
    Json out = linecheck_status(rec_, devices, now, &ended);
    if (ended) _save_locked();
    return out;
}

// Works on a copy, so a check that would end here is shown as ended but stays active in the real
// record.
Json LineCheck::peek(const backends::DeviceMap& devices, double now) {
    LineCheckRecord copy = record();
    return linecheck_status(copy, devices, now);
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
