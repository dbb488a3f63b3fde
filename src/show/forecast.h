// Whether each transmitter's battery lasts to the end of the show: the show's end as the host
// sets it (a clock time, or the running time left), the minutes each pack has left (the
// transmitter's own runtime where the receiver reports one, else the rate its level has fallen
// in the history), and a verdict with a margin, raised once per card and show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backends/record.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/setting.h"

namespace show {

class HistoryDb;

inline const char* const SHOW_END_FILE = "show_end.json";
// The cards already alerted for the show's end, so a restart mid-show does not alert again.
inline const char* const FORECAST_ALERTED_FILE = "forecast_alerted.json";
constexpr double FORECAST_MARGIN_MIN = 10;       // a pack must outlast the end by this much,
constexpr double FORECAST_MARGIN_SHARE = 0.10;   // plus this share of the time still to go
constexpr double DRAIN_MIN_SPAN_S = 600;         // the level drops a rate is read from, this far apart
constexpr double RISE_HOLD_S = 60;               // a higher level held this long is a fresh pack
constexpr size_t LEVEL_POINTS_MAX = 256;         // level changes kept per card
constexpr double LEVEL_KEEP_S = 24 * 3600.0;
constexpr double SEED_HOURS = 12;                // history read back at start

// When the show ends, as the host set it: a clock time (the next or latest such moment, the
// one nearer now) or a running time counted from when it was set.
struct ShowEnd {
    enum class Kind { none, clock, running };
    Kind kind = Kind::none;
    int clock_min = 0;    // clock: minutes after local midnight
    int minutes = 0;      // running: the running time left when it was set
    double set_at = 0;    // running: when it was set
    bool operator==(const ShowEnd&) const = default;
};

// null, {"kind": "time", "clock": "22:45"} or {"kind": "running", "minutes": 95, "from": t}.
Json show_end_json(const ShowEnd& end);
// The same forms back (anything else: nullopt; null: no end).
std::optional<ShowEnd> show_end_from_json(const Json& value);
// "22:45", "9:05": minutes after midnight; nullopt for anything else.
std::optional<int> parse_clock(std::string_view text);
// The end as a moment (seconds since the epoch), nullopt when none is set.
std::optional<double> show_end_at(const ShowEnd& end, double now);

// A battery level first seen at t (a change point: the level held until the next point).
struct LevelPoint {
    double t = 0;
    int64_t level = 0;
    bool operator==(const LevelPoint&) const = default;
};

// The minutes a pack has left from its level changes, oldest first: the drain rate between
// the first and the last level drop since the pack was put in (a level that rises and holds
// starts a fresh pack; a blip up and back is ignored), slowed when the level has held longer
// than that rate allows. nullopt with fewer than two drops, or drops closer than
// DRAIN_MIN_SPAN_S.
std::optional<double> drain_minutes_left(const std::vector<LevelPoint>& points, double now);

// "40 min", "1 h 5 min", "2 h".
std::string duration_text(double minutes);

// One card's forecast against the show's end.
struct ForecastVerdict {
    std::string key;
    std::string name;      // the channel's name ("" when it has none)
    std::string source;    // "runtime" (the transmitter's own) or "history" (the drain rate)
    double left_min = 0;
    double ends_in_min = 0;
    bool lasts = true;
    std::string text;      // "won't last: about 40 min left, show ends in 55 min"
};

// Lasts when the minutes left reach the time to the end plus the margin.
ForecastVerdict forecast_verdict(std::string key, std::string source, double left_min, double ends_in_min);

// Each card's battery level changes in the history since `since`, oldest first.
std::map<std::string, std::vector<LevelPoint>> history_battery_levels(HistoryDb& db, double since);

// Threads: the live tick calls tick(), request threads the rest; one mutex around the end,
// the levels and the verdicts (alert callbacks run outside it). The seed thread only reads the
// history and merges under the mutex.
class BatteryForecast {
public:
    using AlertFn = std::function<void(const ForecastVerdict&)>;

    explicit BatteryForecast(std::filesystem::path data_dir);
    ~BatteryForecast();
    BatteryForecast(const BatteryForecast&) = delete;
    BatteryForecast& operator=(const BatteryForecast&) = delete;

    // show_end.json (no file or an unreadable one means no end) and the cards alerted for
    // that end.
    void load();
    ShowEnd end();
    // Stores and saves the end; a new end is a new show for the alerts, so every card may raise
    // its alert again. An end the file cannot keep leaves the old one and throws
    // common::WriteError.
    void set_end(const ShowEnd& end);
    // Called once per card and show when it turns out not to last (the live tick's thread).
    void on_alert(AlertFn fn);

    // Reads the last SEED_HOURS of battery levels from the history on a thread of its own, so
    // a restart keeps what the packs did; levels seen meanwhile are kept.
    void start_seed(HistoryDb& db);
    // The same, at once (tests): levels older than the first seen live go in front.
    void seed(const std::map<std::string, std::vector<LevelPoint>>& history);

    // One pass: every online microphone's battery level joins its history, then every card
    // gets its verdict against the end (demo: with no end set, the demo's show runs
    // DEMO_SHOW_MINUTES from the first demo pass).
    void tick(const backends::DeviceMap& devices, double now, bool demo = false);

    // The cards that will not last, with their texts (what an alert feed raises).
    std::vector<ForecastVerdict> wont_last();
    // GET /forecast: {end, end_at, ends_in_min, demo, cards: {key: {lasts, source, left_min,
    // text}}}; a card with no forecast has lasts null and the reason as its text.
    Json answer(double now);

private:
    struct Card {
        std::vector<LevelPoint> levels;
        double first_live = 0;   // when the live passes began feeding it; 0 before
    };
    void _observe_locked(const std::string& key, int64_t level, double now) REQUIRES(mutex_);
    void _save_alerted_locked(const ShowEnd& end) REQUIRES(mutex_);

    const std::filesystem::path dir_;
    common::Setting<ShowEnd> end_;

    common::Mutex mutex_;
    std::map<std::string, Card> cards_ GUARDED_BY(mutex_);
    std::map<std::string, Json> shown_ GUARDED_BY(mutex_);              // key -> answer entry
    std::vector<ForecastVerdict> wont_last_ GUARDED_BY(mutex_);
    std::set<std::string> alerted_ GUARDED_BY(mutex_);
    std::optional<double> end_at_ GUARDED_BY(mutex_);                   // as of the last pass
    bool demo_end_ GUARDED_BY(mutex_) = false;
    double demo_since_ GUARDED_BY(mutex_) = 0;
    std::vector<AlertFn> alert_fns_;                 // set before the live tick starts

    std::jthread seed_thread_;
};

}  // namespace show
