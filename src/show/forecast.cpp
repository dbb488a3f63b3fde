/*
 * Judges whether the battery of each online microphone outlasts the show. A tick works out when
 * the show ends, records level changes per card, and compares that end with the minutes left,
 * taken from the receiver's own runtime or else from the pace of past level drops. History from
 * the database is merged in on a background thread. The mutex covers the levels, the last pass's
 * verdicts and the cards already alerted; wont_last and answer read what the last tick left there.
 * The alerted cards are stored with the end they belong to, so a restart does not repeat them.
 */
#include "show/forecast.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "backends/fake_client.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "show/history_db.h"

namespace show {
namespace {

const char* const TAG = "[Forecast]";
constexpr double DAY_S = 86400;

// A discarded read and a value show_end_from_json refuses both fall back to a default ShowEnd.
ShowEnd load_show_end(const std::filesystem::path& data) {
    Json v = common::read_settings(data / SHOW_END_FILE);
    if (v.is_discarded()) return {};
    return show_end_from_json(v).value_or(ShowEnd{});
}

std::string clock_text(int minutes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60 % 24, minutes % 60);
    return buf;
}

// The minutes left as the crew reads them: to 5 minutes from half an hour up.
double about(double minutes) {
    // Rounds for display: 47 becomes 45 and 32.4 becomes 30, while 12.4 becomes 12.
    if (minutes >= 30) return std::round(minutes / 5) * 5;
    return std::round(minutes);
}

// Has the same keys as a real verdict, with null for what is unknown, so a reader can treat both
// alike.
Json unknown_entry(const char* text) { return Json{{"lasts", nullptr}, {"source", nullptr}, {"left_min", nullptr}, {"text", text}}; }

}  // namespace

// No end is written as null, which show_end_from_json reads back as no end; load relies on this
// round trip to compare a saved end with the current one.
Json show_end_json(const ShowEnd& end) {
    switch (end.kind) {
        case ShowEnd::Kind::clock: return Json{{"kind", "time"}, {"clock", clock_text(end.clock_min)}};
        case ShowEnd::Kind::running: return Json{{"kind", "running"}, {"minutes", end.minutes}, {"from", end.set_at}};
        case ShowEnd::Kind::none: break;
    }
    return nullptr;
}

// The two empty results differ: null gives a ShowEnd without an end, while nullopt means the value
// was refused.
std::optional<ShowEnd> show_end_from_json(const Json& v) {
    if (v.is_null()) return ShowEnd{};
    if (!v.is_object()) return std::nullopt;
    std::string kind = v.value("kind", Json("")).is_string() ? v["kind"].get<std::string>() : "";
    ShowEnd end;
    if (kind == "time") {
        Json clock = v.value("clock", Json());
        auto m = clock.is_string() ? parse_clock(clock.get<std::string>()) : std::nullopt;
        if (!m) return std::nullopt;
        end.kind = ShowEnd::Kind::clock;
        end.clock_min = *m;
        return end;
    }
    if (kind == "running") {
        Json minutes = v.value("minutes", Json()), from = v.value("from", Json());
        if (!minutes.is_number() || !from.is_number()) return std::nullopt;
        double m = minutes.get<double>();
        // Checked before the cast to int, since converting a non-finite or out-of-range double is
        // undefined; 90.9 passes and is stored as 90.
        if (!std::isfinite(m) || m < 0 || m > 24 * 60) return std::nullopt;
        end.kind = ShowEnd::Kind::running;
        end.minutes = static_cast<int>(m);
        end.set_at = from.get<double>();
        return end;
    }
    return std::nullopt;
}

std::optional<int> parse_clock(std::string_view text) {
    size_t colon = text.find(':');
    // One or two digits, a colon and exactly two more: "9:05" passes and gives 545, "9:5" and
    // "123:00" do not.
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return std::nullopt;
    int h = 0, m = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == colon) continue;
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        (i < colon ? h : m) = (i < colon ? h : m) * 10 + (text[i] - '0');
    }
    if (h > 23 || m > 59) return std::nullopt;
    return h * 60 + m;
}

std::optional<double> show_end_at(const ShowEnd& end, double now) {
    switch (end.kind) {
        case ShowEnd::Kind::none: return std::nullopt;
        // Counted from the moment it was set, so this end does not move with now.
        case ShowEnd::Kind::running: return end.set_at + end.minutes * 60.0;
        case ShowEnd::Kind::clock: break;
    }
    std::time_t secs = static_cast<std::time_t>(std::floor(now));
    std::tm tm{};
    localtime_r(&secs, &tm);
    tm.tm_hour = end.clock_min / 60;
    tm.tm_min = end.clock_min % 60;
    tm.tm_sec = 0;
    // Lets mktime work out whether daylight saving time applies to that local time.
    tm.tm_isdst = -1;
    // First taken on today's date, then moved by a day when over twelve hours away: 23:30 asked at
    // 00:10 lies 23 h 20 min ahead, so it becomes last night's, 40 minutes ago.
    double at = static_cast<double>(std::mktime(&tm));
    // The occurrence nearer now: 00:30 set at 23:00 is tonight's, not last night's.
    if (at - now > DAY_S / 2) at -= DAY_S;
    else if (now - at > DAY_S / 2) at += DAY_S;
    return at;
}

std::optional<double> drain_minutes_left(const std::vector<LevelPoint>& points, double now) {
    if (points.empty()) return std::nullopt;
    std::vector<LevelPoint> drops;   // the current pack's level drops
    // The first point only sets the starting level; when the pack reached it is unknown, so it
    // does not count as a drop.
    int64_t level = points.front().level;
    for (size_t i = 1; i < points.size(); ++i) {
        const LevelPoint& p = points[i];
        if (p.level < level) {
            drops.push_back(p);
            level = p.level;
        } else if (p.level > level) {
            // A rise lasts until the next point, or until now when it is the newest. A short one
            // leaves level as it was, so falling back to the old level is not taken for a drop.
            double held = (i + 1 < points.size() ? points[i + 1].t : now) - p.t;
            if (held < RISE_HOLD_S) continue;   // a blip up and back, not a fresh pack
            drops.clear();
            level = p.level;
        }
    }
    // Drops since the last lasting rise go strictly downwards, so two of them make the rate
    // positive.
    if (drops.size() < 2) return std::nullopt;
    const LevelPoint& first = drops.front();
    const LevelPoint& last = drops.back();
    double span = last.t - first.t;
    if (span < DRAIN_MIN_SPAN_S) return std::nullopt;
    double rate = static_cast<double>(first.level - last.level) / span;   // levels per second
    double since = std::max(0.0, now - last.t);
    // At one level per 3600 s, a level held for 7200 s slows the rate to one per 7200 s. Level 3
    // then gives 300 minutes left instead of 90.
    if (since * rate > 1) rate = 1 / since;   // the level held longer than the rate allows
    // A drop to L is seen as the level crosses L + 0.5.
    double left_s = (static_cast<double>(last.level) + 0.5) / rate - since;
    return std::max(0.0, left_s) / 60;
}

// 125 gives "2 h 5 min", 120 gives "2 h", and a negative value gives "0 min".
std::string duration_text(double minutes) {
    long m = std::max(0L, std::lround(minutes));
    if (m < 60) return std::to_string(m) + " min";
    std::string out = std::to_string(m / 60) + " h";
    if (m % 60) out += " " + std::to_string(m % 60) + " min";
    return out;
}

ForecastVerdict forecast_verdict(std::string key, std::string source, double left_min, double ends_in_min) {
    ForecastVerdict v;
    v.key = std::move(key);
    v.source = std::move(source);
    v.left_min = left_min;
    v.ends_in_min = ends_in_min;
    // The battery must outlast the end by a fixed margin plus a share of the remaining time, so a
    // longer show asks for more reserve.
    v.lasts = left_min >= ends_in_min + FORECAST_MARGIN_MIN + FORECAST_MARGIN_SHARE * ends_in_min;
    // Rounding affects the text, not the verdict: 127 left and 89.3 to go read "about 2 h 5 min
    // left, show ends in 1 h 30 min".
    v.text = std::string(v.lasts ? "lasts: about " : "won't last: about ") + duration_text(about(left_min)) +
             " left, show ends in " + duration_text(std::ceil(ends_in_min));
    return v;
}

std::map<std::string, std::vector<LevelPoint>> history_battery_levels(HistoryDb& db, double since) {
    // The number filter sits inside the LAG query, so unheard rows do not split a level: 4, N/A,
    // 4, 3 yields 4 and 3. Rows come in time order per card, as seed and drain_minutes_left need.
    std::map<std::string, std::vector<LevelPoint>> out;
    DbConn conn = db.connect();
    // Only the rows where a card's level changed; text that is not a whole number ("N/A") is
    // a pack the receiver does not hear and leaves the level as it was.
    DbStatement q = conn.prepare(
        "SELECT key, ts, lvl FROM (SELECT key, ts, lvl, LAG(lvl) OVER (PARTITION BY key ORDER BY ts) AS prev "
        "FROM (SELECT key, ts, CAST(batt AS INTEGER) AS lvl FROM samples "
        "WHERE ts >= ?1 AND online = 1 AND batt GLOB '[0-9]*' AND batt NOT GLOB '*[^0-9]*')) "
        "WHERE prev IS NULL OR prev != lvl ORDER BY key, ts");
    q.bind(1, since);
    while (q.step()) out[std::string(q.column_text(0))].push_back({q.column_double(1), q.column_int(2)});
    return out;
}

// ---- BatteryForecast

BatteryForecast::BatteryForecast(std::filesystem::path data_dir)
    : dir_(data_dir),
      end_({}, [data_dir] { return load_show_end(data_dir); },
           [data_dir](const ShowEnd& e) { return common::write_settings(data_dir / SHOW_END_FILE, show_end_json(e)); }) {}

BatteryForecast::~BatteryForecast() {
    // Joined before the members go, because the thread still uses the mutex and the cards; this
    // waits until the history is read.
    if (seed_thread_.joinable()) seed_thread_.join();
}

void BatteryForecast::load() {
    const ShowEnd end = end_.load();
    Json saved = common::read_settings(dir_ / FORECAST_ALERTED_FILE);
    // Alerts count for the end they were raised against; with another end, or none, alerted_ stays
    // empty and cards may alert again.
    if (end.kind == ShowEnd::Kind::none || !saved.is_object() || show_end_from_json(saved.value("end", Json())) != end) return;
    std::lock_guard lock(mutex_);
    for (const auto& key : saved.value("cards", Json::array()))
        if (key.is_string()) alerted_.insert(key.get<std::string>());
}

// Only an end the host set: the demo's own show starts again with the program.
void BatteryForecast::_save_alerted_locked(const ShowEnd& end) {
    if (end.kind == ShowEnd::Kind::none) return;
    Json cards = Json::array();
    for (const auto& key : alerted_) cards.push_back(key);
    common::write_settings(dir_ / FORECAST_ALERTED_FILE, Json{{"end", show_end_json(end)}, {"cards", std::move(cards)}});   // failures ignored
}

ShowEnd BatteryForecast::end() { return end_.get(); }

void BatteryForecast::set_end(const ShowEnd& end) {
    if (!end_.set(end)) common::throw_last_write_failure();   // the end stays as it was
    std::lock_guard lock(mutex_);
    // Lets each card alert once more against the new end; a failed set has thrown by now and
    // leaves the old alerts in place.
    alerted_.clear();
    _save_alerted_locked(end);
}

// Takes no lock, and tick walks this list without one, so callbacks must be added before ticks run
// on another thread.
void BatteryForecast::on_alert(AlertFn fn) { alert_fns_.push_back(std::move(fn)); }

void BatteryForecast::start_seed(HistoryDb& db) {
    // A finished thread stays joinable until joined, so a second call does nothing. The thread
    // holds db by reference, so db must outlive it.
    if (seed_thread_.joinable()) return;
    seed_thread_ = std::jthread([this, &db] {
        try {
            seed(history_battery_levels(db, common::now_epoch() - SEED_HOURS * 3600));
        } catch (const std::exception& e) {
            // An exception leaving the thread would end the program; without history the forecast
            // builds on live readings alone.
            common::log_line(TAG, std::string("history not read: ") + e.what());
        }
    });
}

void BatteryForecast::seed(const std::map<std::string, std::vector<LevelPoint>>& history) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, points] : history) {
        Card& card = cards_[key];
        // History older than the first live reading comes first, then the live points. With
        // history level 3 at 200 s and a live 3 at 300 s, the live point is skipped, so the level
        // keeps its earlier time.
        std::vector<LevelPoint> merged;
        for (const auto& p : points)
            if (card.first_live == 0 || p.t < card.first_live) merged.push_back(p);
        for (const auto& p : card.levels)
            if (merged.empty() || merged.back().level != p.level) merged.push_back(p);
        if (merged.size() > LEVEL_POINTS_MAX) merged.erase(merged.begin(), merged.end() - LEVEL_POINTS_MAX);
        card.levels = std::move(merged);
    }
}

void BatteryForecast::_observe_locked(const std::string& key, int64_t level, double now) {
    Card& card = cards_[key];
    // Set even when the level is unchanged, as seed uses it as the border between history and live
    // readings.
    if (card.first_live == 0) card.first_live = now;
    auto& levels = card.levels;
    if (!levels.empty() && levels.back().level == level) return;
    levels.push_back({now, level});
    auto old = std::find_if(levels.begin(), levels.end(), [&](const LevelPoint& p) { return p.t >= now - LEVEL_KEEP_S; });
    if (old != levels.begin() && old != levels.end()) levels.erase(levels.begin(), old);
    // Drops the oldest points, since the forecast needs the newest.
    if (levels.size() > LEVEL_POINTS_MAX) levels.erase(levels.begin(), levels.end() - LEVEL_POINTS_MAX);
}

void BatteryForecast::tick(const backends::DeviceMap& devices, double now, bool demo) {
    using backends::Key;
    const ShowEnd end = end_.get();
    // Collected under the lock and raised after it, so a callback can call wont_last or answer,
    // which take the same mutex.
    std::vector<ForecastVerdict> raise;
    {
        std::lock_guard lock(mutex_);
        // Zero means no demo is running, so leaving the demo and returning to it starts its show
        // afresh.
        if (!demo) demo_since_ = 0;
        else if (demo_since_ == 0) demo_since_ = now;
        end_at_ = show_end_at(end, now);
        demo_end_ = !end_at_ && demo;
        if (demo_end_) end_at_ = demo_since_ + backends::DEMO_SHOW_MINUTES * 60.0;
        const bool running = end_at_ && *end_at_ > now;
        const double ends_in = running ? (*end_at_ - now) / 60 : 0;

        // Rebuilt on each pass, so a card that went offline or lost its pack disappears, while its
        // levels and its alerted mark remain.
        shown_.clear();
        wont_last_.clear();
        // A plain loop rather than for_each_channel, so the lock check sees mutex_ held in it.
        for (const auto& device : devices.devices) {
            if (!device) continue;
            const backends::Device& d = *device;
            for (const auto& [n, ch] : d.channels) {
                if (!backends::is_online(ch) || !backends::is_microphone(ch)) continue;
                auto battery = ch.reading(Key::battery);
                if (!battery || !battery->is_number()) continue;   // no pack heard
                std::string key = backends::CardKey{d.ip, n}.text();
                // Recorded even without an end or after it, so drain history is ready once an end
                // is set.
                _observe_locked(key, battery->value(), now);
                if (!end_at_) {
                    shown_[key] = unknown_entry("set the show's end time for a battery forecast");
                    continue;
                }
                if (!running) {
                    shown_[key] = unknown_entry("the show has ended");
                    continue;
                }
                std::optional<double> left;
                std::string source;
                auto runtime = ch.reading(Key::battery_runtime);
                // The receiver's own figure, used as minutes, goes before the estimate from level
                // drops.
                if (runtime && runtime->is_number()) {
                    left = static_cast<double>(runtime->value());
                    source = "runtime";
                } else if ((left = drain_minutes_left(cards_[key].levels, now))) {
                    source = "history";
                }
                if (!left) {
                    shown_[key] = unknown_entry("no forecast yet: too little battery history");
                    continue;
                }
                ForecastVerdict v = forecast_verdict(key, source, *left, ends_in);
                v.name = backends::channel_name(ch);
                shown_[key] = Json{{"lasts", v.lasts}, {"source", v.source}, {"left_min", std::round(v.left_min)}, {"text", v.text}};
                if (v.lasts) continue;
                // The insert succeeds once per card, so one that recovers and fails again stays
                // quiet until set_end clears the set. The verdict is copied here before the next
                // line moves it.
                if (alerted_.insert(key).second) raise.push_back(v);
                wont_last_.push_back(std::move(v));
            }
        }
        if (!raise.empty()) _save_alerted_locked(end);
    }
    for (const auto& v : raise)
        for (const auto& fn : alert_fns_) fn(v);
}

std::vector<ForecastVerdict> BatteryForecast::wont_last() {
    std::lock_guard lock(mutex_);
    return wont_last_;
}

Json BatteryForecast::answer(double now) {
    const ShowEnd end = end_.get();
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    out["end"] = show_end_json(end);
    // The end as set now (a change shows before the next pass); the demo's own when none is.
    std::optional<double> at = show_end_at(end, now);
    if (!at && demo_end_) at = demo_since_ + backends::DEMO_SHOW_MINUTES * 60.0;
    out["end_at"] = at ? Json(*at) : Json(nullptr);
    // Rounded up, so 0.2 minutes left shows as 1; null without an end or once it has passed,
    // though end_at still gives a passed time.
    out["ends_in_min"] = at && *at > now ? Json(std::ceil((*at - now) / 60)) : Json(nullptr);
    out["demo"] = !show_end_at(end, now) && demo_end_;
    Json cards = Json::object();
    // These verdicts come from the last tick, so after a change of end they follow at the next
    // one.
    for (const auto& [key, entry] : shown_) cards[key] = entry;
    out["cards"] = std::move(cards);
    return out;
}

}  // namespace show
