// When a channel needs attention: the alert flags of a channel record, the thresholds they
// use, the native-alert switch and the line check's public record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backends/record.h"
#include "common/json.h"
#include "common/mutex.h"

namespace show {

constexpr int TX_FLOOR_DBM = -90;   // at or below this, no transmitter is heard
constexpr double NOTIFY_REPEAT_S = 120.0;   // least time between two notices of one kind per card
constexpr int LINECHECK_MIN_AUDIO = 20;     // default audio percent a microphone must reach
inline const char* const NOTIFY_TITLE = "Cuelark";

struct Thresholds {
    int rf = 25;           // low-RF alert below this rf_level (percent)
    int clip = 95;         // clip alert at or above this audio_level (percent)
    int batt = 2;          // low-battery alert at or below this many bars
    int backup_dbm = -80;  // a backup frequency is hot above this analyser level
    int silence = 3;       // a connected unit with no data for this many seconds is silent
    int hold = 10;         // an alert back within this many seconds of clearing is the same one
    int health = 80;       // a charger's pack below this health percent is flagged before the show
    // Audio that stays silent, or flat at one level, this many seconds while the RF is good and
    // the transmitter is not muted is a capsule or cable fault; 0 turns the rule off. In-ear
    // channels have their own time, off unless set.
    int audio_lost = 30;
    int audio_lost_iem = 0;
};

struct ThresholdRange {
    const char* key;
    int Thresholds::*field;
    int min, max;   // the accepted range, from the page, a show file or thresholds.json
};
inline constexpr ThresholdRange THRESHOLD_RANGES[] = {
    {"rf", &Thresholds::rf, 0, 100},
    {"clip", &Thresholds::clip, 0, 100},
    {"batt", &Thresholds::batt, 0, 100},
    {"backup_dbm", &Thresholds::backup_dbm, -120, -10},
    {"silence", &Thresholds::silence, 1, 60},
    {"hold", &Thresholds::hold, 0, 120},
    {"health", &Thresholds::health, 0, 100},
    {"audio_lost", &Thresholds::audio_lost, 0, 600},
    {"audio_lost_iem", &Thresholds::audio_lost_iem, 0, 600},
};

Json thresholds_json(const Thresholds& t);
// Known keys of thresholds.json over current, each clamped to its range; each key that
// cannot be read keeps its value.
Thresholds load_thresholds(const std::filesystem::path& data_dir, Thresholds current = {});

// One value from the page ("rf", "clip", "batt" or "backup_dbm"): a whole number is clamped
// to the key's range and stored; anything else (or an unknown key) changes nothing and
// gives false.
bool set_threshold(Thresholds& t, std::string_view key, std::string_view value);

// Marks the show changed (mark_changed, when given, runs first) and writes thresholds.json.
// False when the file could not be written; the values in memory still apply.
bool save_thresholds(const std::filesystem::path& data_dir, const Thresholds& t,
                     const std::function<void()>& mark_changed = {});

// What the live status learns about a channel before its flags are read: the RF monitor's
// risk for its frequency ("" when none), whether an occupied TV channel holds it, and whether
// its unit has gone silent while connected, and how long its audio has stood at one level
// (AudioWatch).
struct ChannelVerdicts {
    std::string_view rf_risk;
    bool tv_occupied = false;
    bool silent = false;
    double audio_flat_s = 0;
};

// Whether a channel's unit, connected, has sent no meter sample or reply for the silence
// threshold: a charger bay never counts (it streams nothing).
bool is_silent(const backends::Channel& ch, const Thresholds& t, double now_mono);

// The alert flags, in their fixed order; a channel's flags are a set of these bits.
enum AlertFlag : unsigned {
    FLAG_RF = 1, FLAG_CLIP = 2, FLAG_BATT = 4, FLAG_RFINT = 8, FLAG_TV = 16, FLAG_NODATA = 32,
    FLAG_CRYPT = 64,    // the transmitter's encryption key does not match the receiver's
    FLAG_UNREG = 128,   // a transmitter the receiver has not registered
    FLAG_AFLOSS = 256,  // the audio stands still while the RF is good: a capsule or a cable
};
inline constexpr std::pair<AlertFlag, const char*> ALERT_FLAGS[] = {
    {FLAG_RF, "rf"},  {FLAG_CLIP, "clip"},     {FLAG_BATT, "batt"},     {FLAG_RFINT, "rfint"},
    {FLAG_TV, "tv"},  {FLAG_NODATA, "nodata"}, {FLAG_CRYPT, "crypt"},   {FLAG_UNREG, "unreg"},
    {FLAG_AFLOSS, "afloss"}};

// Whether a channel's receiver hears nothing at all: rf_dbm at or below TX_FLOOR_DBM, or,
// without one, an rf_level that is 0 or missing.
bool rf_at_floor(const backends::Channel& ch);

// The channel's flags: only an online microphone has any, but a silent one (microphone or
// in-ear transmitter) has "nodata" in place of what its last, old readings would say, and an
// in-ear channel may have "afloss" when its own time is set. A transmitter muted at its switch
// is never low RF nor lost audio: a muted pack is the show's plan, not a fault.
unsigned alert_flags(const backends::Channel& ch, const Thresholds& t, const ChannelVerdicts& v = {});
// The same as names, in the order rf, clip, batt, rfint, tv.
std::vector<std::string> flags_for(const backends::Channel& ch, const Thresholds& t, const ChannelVerdicts& v = {});
std::vector<std::string> flag_names(unsigned flags);

// The native-alert switch from notify.json (true when missing).
bool load_notify(const std::filesystem::path& data_dir);
// Writes {"on": on} to notify.json; false when it could not.
bool save_notify(const std::filesystem::path& data_dir, bool on);

// The notice text of an alert kind ("rf" -> "low RF", "offline" -> "went OFFLINE"); empty for
// a kind that never notifies ("tv").
std::string_view alert_text(std::string_view kind);
// The same for one channel as it stands: "rf" from a receiver at its floor is "RF lost" (the
// pack is gone, not weak); any other kind as alert_text.
std::string_view alert_text(std::string_view kind, const backends::Channel& ch);

// How long each card's audio has stood at one level (within AUDIO_FLAT_STEP percent) while it
// counts: online, not a charger bay, an audio level reported, the transmitter not muted and the
// unit not silent. A channel that stops counting starts again from its next level.
// Threads: none; the live tick's thread is its only caller.
class AudioWatch {
public:
    static constexpr int AUDIO_FLAT_STEP = 1;

    // One sample of a card per tick; stale: its unit has sent nothing lately.
    void observe(const std::string& card_key, const backends::Channel& ch, bool stale, double now_mono);
    // After a tick's samples: forgets the cards it did not see.
    void end_tick();
    // Seconds the card's audio has stood at its level; 0 when it does not count.
    double flat_for(const std::string& card_key, double now_mono) const;
    // card key -> monotonic time its audio has stood at its level since.
    std::unordered_map<std::string, double> flat_since() const;

private:
    struct Level {
        int64_t level = 0;
        double since = 0;
        bool seen = false;   // in the tick now running
    };
    std::unordered_map<std::string, Level> levels_;
};

// The line-check record as linecheck.json keeps it.
struct LineCheckRecord {
    bool active = false;
    Json started = nullptr;   // seconds since the epoch, or null
    Json ended = nullptr;     // {how, ts} or null
    int min_audio = 20;
    Json passed = Json::object();   // card key -> time passed
};

LineCheckRecord load_linecheck(const std::filesystem::path& data_dir);
// The record as linecheck.json and show files keep it: {active, started, ended, min_audio,
// passed}.
Json linecheck_json(const LineCheckRecord& rec);

// The public record for a device map: inactive {active, ended, passed}, or active with
// started, min_audio, passed and pending card keys (sorted). Reading it ends a check whose
// microphones have all passed (how "auto"), which is why it takes the record to change.
Json linecheck_status(LineCheckRecord& rec, const backends::DeviceMap& devices, double now, bool* ended_now = nullptr);

// Raises a desktop notice when an alert starts on a card or the card drops offline, at most
// once per kind and card in NOTIFY_REPEAT_S. The first tick that sees a card only seeds its
// state, so a start never replays old alarms.
// Threads: none; the live tick's thread is its only caller.
class Notifier {
public:
    using SendFn = std::function<void(const std::string& title, const std::string& body)>;
    // The card's friendly name from the people store, or "" when it has none.
    using LabelFn = std::function<std::string(const std::string& card_key)>;
    // The native-alert switch.
    using EnabledFn = std::function<bool()>;

    explicit Notifier(SendFn send, LabelFn label = {}, EnabledFn enabled = {});

    // Called for every channel on every tick with the channel's flags_for result. A muted
    // (snoozed) card keeps its state current and sends nothing.
    void maybe_notify(const std::string& card_key, const backends::Channel& ch, const std::vector<std::string>& flags,
                      double now, bool muted = false);

private:
    struct CardAlert {
        std::set<std::string> kinds;   // notifiable flags at the last tick
        bool online = false;
    };
    std::string _label(const std::string& card_key, const backends::Channel& ch) const;

    const SendFn send_;
    const LabelFn label_;
    const EnabledFn enabled_;
    std::unordered_map<std::string, CardAlert> state_;
    std::map<std::pair<std::string, std::string>, double> last_sent_;   // (card, kind) -> time
};

// The guided sound check: which microphones have been heard with good RF and enough audio.
// Kept in linecheck.json so a check running at a stop resumes at the next start.
// Threads: none; every call is safe from any thread (one mutex around the record and its file).
class LineCheck {
public:
    explicit LineCheck(std::filesystem::path data_dir);

    // Once at start: a file holding an object with "active" replaces the record's fields.
    void load();
    // A new check; min_audio is read as a whole number and clamped to 1..100 (20 otherwise).
    // A start or stop linecheck.json cannot keep is taken back and throws common::WriteError.
    void start(std::string_view min_audio, double now);
    // Ends the check ("manual" or "auto"); a stop while idle still records the ending.
    void stop(std::string_view how, double now);
    // The logger's tick: an online microphone at or above the RF threshold and min_audio
    // passes.
    void observe(const std::string& card_key, const backends::Channel& ch, int rf_threshold, double now);
    // The public record for a device map; ends the check ("auto") when every online
    // microphone has passed.
    Json status(const backends::DeviceMap& devices, double now);
    // The same record without changing anything: a check that status would end shows ended.
    Json peek(const backends::DeviceMap& devices, double now);

    LineCheckRecord record();
    // Show loading: the record as a whole, saved at once.
    void replace(const LineCheckRecord& rec);

private:
    void _save_locked() REQUIRES(mutex_);
    void _keep_locked(LineCheckRecord before) REQUIRES(mutex_);   // saves, or puts before back and throws

    const std::filesystem::path file_;
    common::Mutex mutex_;
    LineCheckRecord rec_ GUARDED_BY(mutex_);
};

}  // namespace show
