// The alerts the crew is told about: which cards are in alert right now (one alert per card
// and reason), who acknowledged which, and the show's own limits per card or group (RF and
// battery thresholds over the global ones, and snoozes that mute a card for a while).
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
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "show/alerts.h"

namespace show {

// A reason has to stay away this long before its alert clears, so a reading that flickers
// around a threshold does not ring the phones on every tick.
constexpr double ALERT_CLEAR_AFTER_S = 3.0;
// An alert that clears and comes back within this long is the same alert, counted: one line,
// one ring (the thresholds' "hold" sets it).
constexpr double ALERT_FLAP_HOLD_S = 10.0;
// After a start, the alerts kept from the last run wait this long for their cards to be found
// again, so an acknowledged one comes back acknowledged.
constexpr double ALERT_RESUME_S = 120.0;
constexpr double SNOOZE_SHORT_S = 600.0;   // "10 min"
constexpr size_t ALERT_BY_MAX = 24;        // who acknowledged, cleaned like a chat sender

// Why a card needs attention: a flag ("rf", "clip", "batt", "rfint", "tv"), "offline", or a
// kind another part of the tick adds (a battery that will not last). text "" means the kind's
// own words.
struct AlertReason {
    std::string kind;
    std::string text;
};

// The words for a reason: its own text, else the notice text of its kind, "TV channel" for
// "tv", else the kind itself.
std::string reason_text(const AlertReason& reason);

// What one tick saw of one card.
struct CardAlerts {
    std::string card;    // card key
    std::string label;   // what the banner calls it (friendly name, else the channel's name)
    bool muted = false;  // snoozed: its alerts close and none opens
    std::vector<AlertReason> reasons;
};

struct Alert {
    int64_t id = 0;
    std::string card, label, kind, text;
    double opened = 0;
    std::string acked_by;   // "" until acknowledged
    double acked_at = 0;
    int count = 1;          // times it started (it came back within the hold time)
    double last = 0;        // when it last started
};

// {id, card, label, kind, text, opened, acked (bool), acked_by, acked_at (or null), count,
// last}
Json alert_json(const Alert& a);
// The same back (as kept in the feed's file); nullopt for anything without an id, card and
// kind.
std::optional<Alert> alert_from_json(const Json& j);

// Threads: the live tick calls update; request threads acknowledge and read. One mutex; the
// publish function runs under it (so every stream sees the events in order and a stream's
// first list is never behind its events), the event hook after it is released.
class AlertFeed {
public:
    // An event for the streams: {"type": "open" | "update" | "ack" | "clear", "alert": {...}};
    // "update" carries an open alert whose words changed (nothing rings for it).
    using Publish = std::function<void(const Json& event)>;
    // An alert opened (kind "alert") or was acknowledged (kind "ack"): the card, the words
    // ("Keys: low battery"), who acknowledged ("" on open) and when.
    using Hook = std::function<void(const std::string& kind, const std::string& card, const std::string& text,
                                    const std::string& by, double at)>;

    void on_publish(Publish publish);
    void on_event(Hook hook);
    // Keeps the open alerts in file (at every change) and takes back the ones it holds from
    // the last run: each resumes, with its acknowledgement, when its reason is seen again
    // within ALERT_RESUME_S of now. Before any update.
    void keep_in(std::filesystem::path file, double now);

    // One tick: every card it saw with its reasons. A reason new to a card opens an alert; one
    // absent for ALERT_CLEAR_AFTER_S clears it, as do a snooze and a card no longer listed. An
    // open alert takes the words of its reason (and the card's label) as they are now.
    // An acknowledged alert stays open, quietly, until it clears. A reason back within hold_s
    // of its alert clearing opens that alert again, counted, acknowledged if it was, without
    // the event hook (it is not news).
    void update(const std::vector<CardAlerts>& cards, double now, double hold_s = ALERT_FLAP_HOLD_S);

    // Marks the alert acknowledged by `by` (cleaned; "Someone" when empty); the alert as it
    // is now, or nothing when no such alert is open. A second acknowledgement keeps the first.
    std::optional<Alert> acknowledge(int64_t id, std::string_view by, double now);

    // The open alerts, oldest first.
    std::vector<Alert> open_alerts();
    Json open_json();
    // The list a new stream starts with ({"type": "open_list", "alerts": [...]}), made under the
    // same lock the events are published under.
    Json list_event();

private:
    struct Entry {
        Alert alert;
        double absent_since = -1;   // when the reason last went away; -1 while present
    };
    using Key = std::pair<std::string, std::string>;   // (card, kind)
    // The steps of an update: one reason of a card seen (true when the feed changed; a new
    // alert that is news goes to opened), the alert a new reason takes, the alerts whose
    // reasons stayed away cleared.
    bool _see_reason_locked(const CardAlerts& card, const AlertReason& reason, double now,
                            std::vector<std::pair<const char*, Alert>>& opened) REQUIRES(mutex_);
    Alert _alert_for_locked(const Key& key, double now, bool& same) REQUIRES(mutex_);
    bool _clear_absent_locked(const std::vector<CardAlerts>& cards, const std::set<Key>& present, double now) REQUIRES(mutex_);
    void _publish_locked(const char* type, const Alert& a) REQUIRES(mutex_);
    void _save_locked() REQUIRES(mutex_);

    common::Mutex mutex_;
    Publish publish_;
    Hook hook_;
    // Guarded by mutex_.
    int64_t next_id_ GUARDED_BY(mutex_) = 1;
    std::map<Key, Entry> open_ GUARDED_BY(mutex_);
    std::map<Key, std::pair<Alert, double>> cleared_ GUARDED_BY(mutex_);   // recently cleared, with when
    std::map<Key, Alert> carried_ GUARDED_BY(mutex_);                      // from the last run, until resume_until_
    double resume_until_ GUARDED_BY(mutex_) = 0;
    std::filesystem::path file_ GUARDED_BY(mutex_);                        // empty: kept in memory only
};

// A card's or group's own thresholds; an absent value follows the global one.
struct LimitOverride {
    std::optional<int> rf, batt;
    bool empty() const { return !rf && !batt; }
};

// How long a snooze lasts: a time, until the next scene recall, or until another show is
// opened or a new one started.
struct Snooze {
    std::string until;   // "time", "scene" or "show"
    double ends = 0;     // for "time": seconds since the epoch
};

// A copy of the show's limits, read without locks by the tick and the status writer.
struct AlertLimits {
    std::map<std::string, LimitOverride> cards, groups;
    std::map<std::string, Snooze> card_snoozes, group_snoozes;

    // global with the group's values, then the card's, over it.
    Thresholds thresholds_for(const std::string& card, const std::string& group, const Thresholds& global) const;
    bool snoozed(const std::string& card, const std::string& group, double now) const;
    bool empty() const { return cards.empty() && groups.empty() && card_snoozes.empty() && group_snoozes.empty(); }
};

// {"limits": {"cards": {key: {rf, batt}}, "groups": {...}}, "snooze": {"cards": {key: {until,
// ends}}, "groups": {...}}}; snoozes that have run out are left out.
Json alert_limits_json(const AlertLimits& limits, double now);
// The same shape back, each value checked: thresholds whole numbers clamped to 0..100, card
// keys cut to 64 characters, group names cleaned, snoozes of a known kind that have not run
// out. Anything else is skipped.
AlertLimits alert_limits_from_json(const Json& j, double now);

// The show's limits, kept in alerts.json in the data folder and carried in show files (all of
// it) and scenes (the thresholds).
// Threads: any; one mutex around the record and its file. on_change runs after it is released.
class AlertOverrides {
public:
    explicit AlertOverrides(std::filesystem::path data_dir);

    void load();   // at start; a missing or damaged file means no overrides
    // Each runs after every change (the show is changed, the pages are told). Added before
    // any thread uses the store.
    void on_change(std::function<void()> changed);
    // A change below that alerts.json cannot keep is taken back and throws common::WriteError.

    AlertLimits limits();
    Json json(double now);

    // target "card" (a card key) or "group" (a group name). An rf or batt of "" removes that
    // value; a whole number is clamped to 0..100; anything else refuses the change (false,
    // nothing changed), as does an empty name or another target.
    bool set_limits(std::string_view target, std::string_view name, const std::optional<std::string>& rf,
                    const std::optional<std::string>& batt);
    // for: "10m", "scene", "show" or "off" (ends the snooze). False for anything else.
    bool snooze(std::string_view target, std::string_view name, std::string_view for_, double now);

    // A scene was recalled: the snoozes "until the next scene" end.
    void scene_recalled();
    // The whole record from a show file (null: none, as in a show file from before limits).
    void replace(const Json& member, double now);
    // A scene's thresholds replace the limits; its absence keeps them. Snoozes stay.
    Json scene_member();
    void recall_scene_member(const Json* member);

private:
    bool _change(const std::function<bool(AlertLimits&)>& change);
    static std::optional<std::string> _target_name(std::string_view target, std::string_view name);

    const std::filesystem::path file_;
    common::Mutex mutex_;
    AlertLimits limits_ GUARDED_BY(mutex_);
    std::vector<std::function<void()>> changed_;
};

}  // namespace show
