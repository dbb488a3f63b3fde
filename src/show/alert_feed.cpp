/*
 * Turns the alert reasons found on each card into lasting alerts, and keeps the limits and snoozes
 * set for cards and groups. AlertFeed::update opens, rewords and clears alerts by card and kind
 * under one lock, publishes each change while holding it, and runs the hook once it is released.
 * Cleared alerts and those read from the last run wait in side tables, so that a returning reason
 * resumes its old alert. AlertOverrides sends every edit of its limits through _change, which
 * saves the file before telling the listeners.
 */
#include "show/alert_feed.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/numbers.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "show/people.h"

namespace show {

// The reason's own words come first, then the fixed text for its kind; a kind without one is shown
// by its bare name.
std::string reason_text(const AlertReason& reason) {
    if (!reason.text.empty()) return reason.text;
    if (reason.kind == "tv") return "TV channel";
    std::string_view text = alert_text(reason.kind);
    return text.empty() ? reason.kind : std::string(text);
}

// Serves both the streams and the saved file, so a member renamed here must be renamed in
// alert_from_json too. "acked" is derived from acked_by and is not read back.
Json alert_json(const Alert& a) {
    Json j = Json::object();
    j["id"] = a.id;
    j["card"] = a.card;
    j["label"] = a.label;
    j["kind"] = a.kind;
    j["text"] = a.text;
    j["opened"] = a.opened;
    j["acked"] = !a.acked_by.empty();
    j["acked_by"] = a.acked_by;
    j["acked_at"] = a.acked_by.empty() ? Json() : Json(a.acked_at);
    j["count"] = a.count;
    j["last"] = a.last;
    return j;
}

// Only id, card and kind are required. Any other member that is missing or of the wrong type falls
// back to empty text or 0.
std::optional<Alert> alert_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
    auto number = [&j](const char* k) { return j.contains(k) && j[k].is_number() ? j[k].get<double>() : 0.0; };
    Alert a;
    if (!j.contains("id") || !j["id"].is_number_integer()) return std::nullopt;
    a.id = j["id"].get<int64_t>();
    a.card = common::cut_chars(text("card"), KEY_MAX);
    a.kind = common::cut_chars(text("kind"), 32);
    if (a.id <= 0 || a.card.empty() || a.kind.empty()) return std::nullopt;
    a.label = common::cut_chars(text("label"), LABEL_MAX);
    a.text = common::cut_chars(text("text"), 200);
    a.opened = number("opened");
    a.acked_by = common::clean_name(text("acked_by"), ALERT_BY_MAX);
    a.acked_at = number("acked_at");
    // Clamped as a double, since converting one too large for an int is undefined. A missing count
    // reads as 0 and becomes 1.
    a.count = static_cast<int>(std::clamp(number("count"), 1.0, 1e6));
    a.last = number("last");
    return a;
}

void AlertFeed::on_publish(Publish publish) {
    std::lock_guard lock(mutex_);
    publish_ = std::move(publish);
}

void AlertFeed::on_event(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void AlertFeed::keep_in(std::filesystem::path file, double now) {
    // The file is read before the lock is taken, so a slow disk does not hold up the feed.
    Json kept = common::read_settings(file);
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    resume_until_ = now + ALERT_RESUME_S;
    if (!kept.is_object() || !kept.contains("alerts") || !kept["alerts"].is_array()) return;
    for (const auto& j : kept["alerts"])
        if (auto a = alert_from_json(j)) {
            // Kept alerts are not open yet: each waits here until update sees its reason again or
            // the resume time runs out.
            carried_[{a->card, a->kind}] = *a;
            // New ids start above the kept ones: after ids 4 and 9 the next is at least 10, so an
            // acknowledgement cannot hit the wrong alert.
            next_id_ = std::max(next_id_, a->id + 1);
        }
}

void AlertFeed::_save_locked() {
    if (file_.empty()) return;
    Json list = Json::array();
    for (const auto& [key, e] : open_) list.push_back(alert_json(e.alert));
    common::write_settings(file_, Json{{"alerts", list}});   // a failed write keeps them for this run
}

// Called with mutex_ held, so events go out in the order the open list changed. The callback
// should therefore be quick and not call back into the feed.
void AlertFeed::_publish_locked(const char* type, const Alert& a) {
    if (!publish_) return;
    try {
        publish_(Json{{"type", type}, {"alert", alert_json(a)}});
    } catch (const std::exception&) {
        // A stream that cannot take the event misses it; the next list is whole again.
    }
}

namespace {

// Runs without the feed's lock. The time handed over is that of the acknowledgement for "ack" and
// of the opening otherwise; a hook that throws does not stop the events after it.
void run_hooks(const AlertFeed::Hook& hook, const std::vector<std::pair<const char*, Alert>>& events) {
    if (!hook) return;
    for (const auto& [kind, a] : events) {
        try {
            hook(kind, a.card, a.label + ": " + a.text, a.acked_by, std::string_view(kind) == "ack" ? a.acked_at : a.opened);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

void AlertFeed::update(const std::vector<CardAlerts>& cards, double now, double hold_s) {
    std::vector<std::pair<const char*, Alert>> opened;
    Hook hook;
    {
        std::lock_guard lock(mutex_);
        // Must come before the reasons are looked at, or an alert past its hold would be resumed.
        // With hold_s 60, one cleared at 100 is still there at 160 and gone at 161.
        std::erase_if(cleared_, [now, hold_s](const auto& c) { return now - c.second.second > hold_s; });
        if (!carried_.empty() && now > resume_until_) carried_.clear();
        std::set<Key> present;
        bool changed = false;
        for (const auto& card : cards) {
            // A muted card adds nothing to present, which makes _clear_absent_locked close its
            // open alerts in this same update.
            if (card.muted) continue;
            // When a card gives the same kind twice, the first reason counts; a second would
            // otherwise reword the alert back and forth on each update.
            for (const auto& reason : card.reasons)
                if (present.insert({card.card, reason.kind}).second) changed |= _see_reason_locked(card, reason, now, opened);
        }
        // Needs the complete present set, so it follows the loop.
        changed |= _clear_absent_locked(cards, present, now);
        if (changed) _save_locked();
        // Copied under the lock so that it can run after release, where the hook may call the feed
        // again.
        hook = hook_;
    }
    run_hooks(hook, opened);
}

// Returns true when the open list changed and must be saved. Alerts that should ring are added to
// opened.
bool AlertFeed::_see_reason_locked(const CardAlerts& card, const AlertReason& reason, double now,
                                   std::vector<std::pair<const char*, Alert>>& opened) {
    const Key key{card.card, reason.kind};
    std::string label = card.label.empty() ? card.card : card.label;
    if (auto found = open_.find(key); found != open_.end()) {
        // Still open: words that moved (a forecast's time left, a renamed card) reach the
        // streams without ringing again.
        Alert& a = found->second.alert;
        // Being seen again restarts the wait before clearing, so a flickering reason stays one
        // open alert.
        found->second.absent_since = -1;
        std::string text = reason_text(reason);
        // Unchanged words cost neither an event nor a file write, though update may run often.
        if (text == a.text && label == a.label) return false;
        a.text = std::move(text);
        a.label = std::move(label);
        _publish_locked("update", a);
        return true;
    }
    bool same = false;
    Alert a = _alert_for_locked(key, now, same);
    a.label = std::move(label);
    a.text = reason_text(reason);
    a.last = now;
    open_.emplace(key, Entry{a});
    _publish_locked("open", a);
    // A resumed alert still reaches the streams as "open", but it does not ring the hook a second
    // time.
    if (!same) opened.emplace_back("alert", a);
    return true;
}

// Back soon after it cleared, or kept from the last run: the same alert again (same); else a
// new one.
Alert AlertFeed::_alert_for_locked(const Key& key, double now, bool& same) {
    if (auto back = cleared_.find(key); back != cleared_.end()) {
        Alert a = back->second.first;
        // Only a return after clearing adds to the count. The id, opening time and acknowledgement
        // stay as they were.
        ++a.count;
        cleared_.erase(back);
        same = true;
        return a;
    }
    if (auto kept = carried_.find(key); kept != carried_.end()) {
        // It never cleared, so its count stays; the caller refreshes label, text and last.
        Alert a = kept->second;
        carried_.erase(kept);
        same = true;
        return a;
    }
    Alert a;
    a.id = next_id_++;
    a.card = key.first;
    a.kind = key.second;
    a.opened = now;
    return a;
}

// Closes open alerts whose reason is not in present. A muted or unlisted card loses its alerts at
// once, while a listed one must lack the reason for ALERT_CLEAR_AFTER_S.
bool AlertFeed::_clear_absent_locked(const std::vector<CardAlerts>& cards, const std::set<Key>& present, double now) {
    std::set<std::string> listed, muted;
    // A card listed both muted and unmuted counts as muted below.
    for (const auto& card : cards) (card.muted ? muted : listed).insert(card.card);
    bool changed = false;
    for (auto it = open_.begin(); it != open_.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        Entry& e = it->second;
        const std::string& card = it->first.first;
        bool gone = muted.count(card) || !listed.count(card);
        if (!gone) {
            // Negative means not absent. The first update without the reason starts the clock:
            // absent from 50, the alert closes at the first update at or after 50 +
            // ALERT_CLEAR_AFTER_S.
            if (e.absent_since < 0) e.absent_since = now;
            gone = now - e.absent_since >= ALERT_CLEAR_AFTER_S;
        }
        if (!gone) {
            ++it;
            continue;
        }
        _publish_locked("clear", e.alert);
        // Alerts closed by muting or removal are not held, so the same reason later opens a new
        // alert that rings. This copy must precede the erase, which ends the life of e and card.
        if (listed.count(card) && !muted.count(card)) cleared_[it->first] = {e.alert, now};   // it may come back
        it = open_.erase(it);
        changed = true;
    }
    return changed;
}

// The first acknowledgement stands: a later one returns the alert with the earlier name and time,
// and sends nothing. An id that is not open gives nullopt.
std::optional<Alert> AlertFeed::acknowledge(int64_t id, std::string_view by, double now) {
    std::string who = common::clean_name(by, ALERT_BY_MAX);
    // An empty acked_by means not acknowledged, so a name that cleans to nothing needs a
    // substitute.
    if (who.empty()) who = "Someone";
    Alert out;
    Hook hook;
    bool fresh = false;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.second.alert.id == id; });
        if (it == open_.end()) return std::nullopt;
        Alert& a = it->second.alert;
        if (a.acked_by.empty()) {
            a.acked_by = who;
            a.acked_at = now;
            fresh = true;
            _publish_locked("ack", a);
            _save_locked();
        }
        out = a;
        hook = hook_;
    }
    if (fresh) run_hooks(hook, {{"ack", out}});
    return out;
}

std::vector<Alert> AlertFeed::open_alerts() {
    std::vector<Alert> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, e] : open_) out.push_back(e.alert);
    }
    // open_ is ordered by card and kind; sorting by id gives the order in which the alerts were
    // first raised.
    std::sort(out.begin(), out.end(), [](const Alert& a, const Alert& b) { return a.id < b.id; });
    return out;
}

Json AlertFeed::open_json() {
    Json list = Json::array();
    for (const auto& a : open_alerts()) list.push_back(alert_json(a));
    return list;
}

Json AlertFeed::list_event() { return Json{{"type", "open_list"}, {"alerts", open_json()}}; }

// The limits.

Thresholds AlertLimits::thresholds_for(const std::string& card, const std::string& group, const Thresholds& global) const {
    Thresholds t = global;
    auto apply = [&t](const std::map<std::string, LimitOverride>& table, const std::string& name) {
        auto it = table.find(name);
        if (it == table.end()) return;
        if (it->second.rf) t.rf = *it->second.rf;
        if (it->second.batt) t.batt = *it->second.batt;
    };
    // The group goes first so that the card's values win, field by field. With global rf 20 and
    // batt 30, a group rf of 40 and a card batt of 10, the result is rf 40 and batt 10.
    if (!group.empty()) apply(groups, group);
    apply(cards, card);
    return t;
}

namespace {

// A "time" snooze is over at the very moment of ends. Other kinds have no clock and run until
// their entry is removed.
bool running(const std::map<std::string, Snooze>& table, const std::string& name, double now) {
    auto it = table.find(name);
    return it != table.end() && (it->second.until != "time" || now < it->second.ends);
}

constexpr int LIMIT_MIN = 0, LIMIT_MAX = 100;

// A whole number (a fraction cut toward zero, as the global thresholds read) or a numeric
// text, clamped to 0..100.
std::optional<int> limit_of(const Json& v) {
    // Tested first because is_number_integer is also true for unsigned values: the largest
    // uint64_t read as int64_t would be -1 and clamp to 0 instead of 100.
    if (v.is_number_unsigned()) return static_cast<int>(std::min<uint64_t>(v.get<uint64_t>(), LIMIT_MAX));
    if (v.is_number_integer()) return static_cast<int>(std::clamp<int64_t>(v.get<int64_t>(), LIMIT_MIN, LIMIT_MAX));
    // Clamped before the cast, which is undefined for a double outside int's range. 45.9 gives 45
    // and 1e300 gives 100.
    if (v.is_number_float()) return static_cast<int>(std::clamp(std::trunc(v.get<double>()), double(LIMIT_MIN), double(LIMIT_MAX)));
    if (v.is_string())
        if (auto n = common::parse_int(v.get<std::string>())) return static_cast<int>(std::clamp<int64_t>(*n, LIMIT_MIN, LIMIT_MAX));
    return std::nullopt;
}

// An unset value is left out rather than written as a number, so after loading it still falls
// through to the group or global one.
Json limits_table(const std::map<std::string, LimitOverride>& table) {
    Json out = Json::object();
    for (const auto& [name, o] : table) {
        Json j = Json::object();
        if (o.rf) j["rf"] = *o.rf;
        if (o.batt) j["batt"] = *o.batt;
        out[name] = std::move(j);
    }
    return out;
}

// Leaves out snoozes that are over at now. Passing 0 keeps the timed ones, which is how the store
// writes its file.
Json snooze_table(const std::map<std::string, Snooze>& table, double now) {
    Json out = Json::object();
    for (const auto& [name, s] : table) {
        if (!running(table, name, now)) continue;
        out[name] = Json{{"until", s.until}, {"ends", s.until == "time" ? Json(s.ends) : Json()}};
    }
    return out;
}

// A missing member or a non-object gives a shared null, so lookups can be chained without checks.
// The reference otherwise points into j and must not outlive it.
const Json& member_of(const Json& j, const char* key) {
    static const Json none;
    if (!j.is_object()) return none;
    auto it = j.find(key);
    return it == j.end() ? none : *it;
}

// Names from files and from requests pass through these same two functions, so both arrive at the
// same table key.
std::string card_name(std::string_view raw) { return common::cut_chars(common::trim(raw), KEY_MAX); }
std::string group_name(std::string_view raw) { return common::clean_name(raw, GROUP_MAX); }

// A bad entry is skipped and the rest still load. If two names clean to the same key, the later
// one read wins.
template <typename Read, typename Value>
void read_table(const Json& table, bool groups, std::map<std::string, Value>& into, Read read) {
    if (!table.is_object()) return;
    for (auto it = table.begin(); it != table.end(); ++it) {
        std::string name = groups ? group_name(it.key()) : card_name(it.key());
        if (name.empty()) continue;
        if (auto v = read(it.value())) into[name] = *v;
    }
}

std::optional<LimitOverride> read_limit(const Json& v) {
    LimitOverride o;
    if (v.is_object()) {
        if (v.contains("rf")) o.rf = limit_of(v["rf"]);
        if (v.contains("batt")) o.batt = limit_of(v["batt"]);
    }
    // An override with neither value would change nothing, so it never enters a table.
    if (o.empty()) return std::nullopt;
    return o;
}

}  // namespace

bool AlertLimits::snoozed(const std::string& card, const std::string& group, double now) const {
    return running(card_snoozes, card, now) || (!group.empty() && running(group_snoozes, group, now));
}

Json alert_limits_json(const AlertLimits& l, double now) {
    Json out = Json::object();
    out["limits"] = Json{{"cards", limits_table(l.cards)}, {"groups", limits_table(l.groups)}};
    out["snooze"] = Json{{"cards", snooze_table(l.card_snoozes, now)}, {"groups", snooze_table(l.group_snoozes, now)}};
    return out;
}

AlertLimits alert_limits_from_json(const Json& j, double now) {
    AlertLimits l;
    const Json& limits = member_of(j, "limits");
    read_table(member_of(limits, "cards"), false, l.cards, read_limit);
    read_table(member_of(limits, "groups"), true, l.groups, read_limit);
    // "scene" and "show" need no end time; "time" needs a numeric end after now, and any other
    // word is refused.
    auto read_snooze = [now](const Json& v) -> std::optional<Snooze> {
        const Json& until = member_of(v, "until");
        if (!until.is_string()) return std::nullopt;
        Snooze s{until.get<std::string>(), 0};
        if (s.until == "scene" || s.until == "show") return s;
        const Json& ends = member_of(v, "ends");
        if (s.until != "time" || !ends.is_number() || ends.get<double>() <= now) return std::nullopt;
        s.ends = ends.get<double>();
        return s;
    };
    const Json& snooze = member_of(j, "snooze");
    read_table(member_of(snooze, "cards"), false, l.card_snoozes, read_snooze);
    read_table(member_of(snooze, "groups"), true, l.group_snoozes, read_snooze);
    return l;
}

// The store.

AlertOverrides::AlertOverrides(std::filesystem::path data_dir) : file_(std::move(data_dir) / "alerts.json") {}

void AlertOverrides::load() {
    Json file = common::read_settings(file_);
    // With now as 0, timed snoozes are loaded whatever the clock says; running() ignores those
    // already over.
    AlertLimits loaded = alert_limits_from_json(file, 0);
    std::lock_guard lock(mutex_);
    limits_ = std::move(loaded);
}

// Takes no lock, so callbacks should be registered before other threads start making changes.
void AlertOverrides::on_change(std::function<void()> changed) { changed_.push_back(std::move(changed)); }

AlertLimits AlertOverrides::limits() {
    std::lock_guard lock(mutex_);
    return limits_;
}

Json AlertOverrides::json(double now) { return alert_limits_json(limits(), now); }

// The one way limits_ is edited after loading. change works on it in place and must leave it
// untouched when it returns false, because then nothing is restored, saved or announced.
bool AlertOverrides::_change(const std::function<bool(AlertLimits&)>& change) {
    {
        std::lock_guard lock(mutex_);
        AlertLimits before = limits_;
        if (!change(limits_)) return false;
        if (!common::write_settings(file_, alert_limits_json(limits_, 0))) {
            limits_ = std::move(before);   // memory keeps what alerts.json holds
            common::throw_last_write_failure();
        }
    }
    // Called after the lock is released, so a listener can read limits() from here.
    for (const auto& fn : changed_) fn();
    return true;
}

// Gives nullopt for an unknown target or a name that is empty once cleaned; the setters then
// return false.
std::optional<std::string> AlertOverrides::_target_name(std::string_view target, std::string_view name) {
    std::string n;
    if (target == "card") n = card_name(name);
    else if (target == "group") n = group_name(name);
    else return std::nullopt;
    if (n.empty()) return std::nullopt;
    return n;
}

bool AlertOverrides::set_limits(std::string_view target, std::string_view name, const std::optional<std::string>& rf,
                                const std::optional<std::string>& batt) {
    auto n = _target_name(target, name);
    if (!n) return false;
    // Each value given: "" removes it, a whole number sets it, anything else refuses all.
    auto read = [](const std::optional<std::string>& v, std::optional<int>& field) {
        if (!v) return true;
        if (common::trim(*v).empty()) {
            field.reset();
            return true;
        }
        // "150" is stored as 100, while "abc" is refused.
        auto parsed = limit_of(Json(common::trim(*v)));
        if (!parsed) return false;
        field = parsed;
        return true;
    };
    return _change([&](AlertLimits& l) {
        auto& table = target == "card" ? l.cards : l.groups;
        // Edited as a copy so a refusal leaves the table alone: rf "30" with batt "x" stores
        // neither.
        LimitOverride o = table.count(*n) ? table[*n] : LimitOverride{};
        if (!read(rf, o.rf) || !read(batt, o.batt)) return false;
        if (o.empty()) table.erase(*n);
        else table[*n] = o;
        return true;
    });
}

bool AlertOverrides::snooze(std::string_view target, std::string_view name, std::string_view for_, double now) {
    auto n = _target_name(target, name);
    if (!n) return false;
    Snooze s;
    if (for_ == "10m") s = Snooze{"time", now + SNOOZE_SHORT_S};
    else if (for_ == "scene" || for_ == "show") s = Snooze{std::string(for_), 0};
    else if (for_ != "off") return false;
    return _change([&](AlertLimits& l) {
        auto& table = target == "card" ? l.card_snoozes : l.group_snoozes;
        // A new snooze replaces the running one, so "10m" given again counts its time from now.
        if (for_ == "off") table.erase(*n);
        else table[*n] = s;
        return true;
    });
}

void AlertOverrides::scene_recalled() {
    auto drop = [](std::map<std::string, Snooze>& table) {
        size_t before = table.size();
        std::erase_if(table, [](const auto& e) { return e.second.until == "scene"; });
        return table.size() != before;
    };
    _change([&](AlertLimits& l) {
        // Two statements on purpose: joined by || directly, a hit among the cards would skip the
        // groups.
        bool a = drop(l.card_snoozes);
        bool b = drop(l.group_snoozes);
        return a || b;
    });
}

void AlertOverrides::replace(const Json& member, double now) {
    // The whole state is replaced, so a member without limits or snoozes clears them. Timed
    // snoozes already over at now are dropped.
    AlertLimits next = alert_limits_from_json(member, now);
    _change([&](AlertLimits& l) {
        l = std::move(next);
        return true;
    });
}

// Snoozes are left out, so a scene carries limits only.
Json AlertOverrides::scene_member() {
    AlertLimits l = limits();
    return Json{{"limits", Json{{"cards", limits_table(l.cards)}, {"groups", limits_table(l.groups)}}}};
}

void AlertOverrides::recall_scene_member(const Json* member) {
    if (!member || !member->is_object()) return;
    // Only the limits are taken from the result, so the 0 for now has no effect. Both tables are
    // replaced whole, not merged, and running snoozes stay.
    AlertLimits from = alert_limits_from_json(*member, 0);
    _change([&](AlertLimits& l) {
        l.cards = std::move(from.cards);
        l.groups = std::move(from.groups);
        return true;
    });
}

}  // namespace show
