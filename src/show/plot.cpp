/*
 * Turns a scene's stored expectations into alerts about packs that break them, and into the
 * changes of wearer before the next scene. plot_scene builds a PlotScene from a scene's metadata,
 * expectation_alert holds it against a channel's readings through pack_breaks_plan, and handovers
 * compares the performers of two scenes. PlotWatch::active() ties the scene store to these: it
 * caches the active scene, the one after it and their handovers under the scene name and static
 * revision, and hands them out as a shared read-only snapshot.
 */
#include "show/plot.h"

#include "backends/channel.h"
#include "common/text.h"
#include "show/alerts.h"
#include "show/scenes.h"
#include "show/show_state.h"

namespace show {

namespace {

// These words are stored in the plot, so changing one makes saved cells read as an unknown state.
// none is left out: its text is empty and both lookups treat it apart.
constexpr std::pair<PackPlan, const char*> PLAN_NAMES[] = {
    {PackPlan::live, "live"}, {PackPlan::muted, "muted"}, {PackPlan::parked, "parked"}};

// A pack whose transmitter the receiver hears (an in-ear transmitter: one on air).
bool transmitting(const backends::Channel& ch) {
    using backends::Key;
    // An in-ear channel that does not report on_air counts as on air, here and in muted().
    if (backends::is_iem(ch)) return ch.flag(Key::on_air).value_or(true);
    auto number = [&](Key k) { return ch.reading(k).value_or(backends::Reading()).number(); };
    const auto rf = number(Key::rf_level), dbm = number(Key::rf_dbm), battery = number(Key::battery);
    // A dBm reading decides when there is one; otherwise a missing or zero level counts as the
    // floor. A battery reading shows a transmitter even at the floor, and with no readings at all
    // the pack counts as off.
    const bool at_floor = dbm ? *dbm <= TX_FLOOR_DBM : (!rf || *rf == 0);
    return battery || !at_floor;
}

bool muted(const backends::Channel& ch) {
    if (backends::is_iem(ch)) return !ch.flag(backends::Key::on_air).value_or(true);
    return ch.details.tx_muted.value_or(false) || ch.details.rx_muted.value_or(false);
}

}  // namespace

std::string_view pack_plan_name(PackPlan p) {
    for (const auto& [plan, name] : PLAN_NAMES)
        if (plan == p) return name;
    return "";
}

// Empty text is a valid "no plan", while nullopt means an unknown word, so a caller can tell the
// two apart.
std::optional<PackPlan> pack_plan_named(std::string_view name) {
    if (name.empty()) return PackPlan::none;
    for (const auto& [plan, text] : PLAN_NAMES)
        if (name == text) return plan;
    return std::nullopt;
}

std::string plot_note(std::string_view text) { return common::cut_chars(common::trim(text), PLOT_NOTE_MAX); }

ScenePlot plot_from_json(const Json& member) {
    ScenePlot out;
    if (!member.is_object()) return out;
    // The limit counts cells kept; skipped members take no place.
    for (auto it = member.begin(); it != member.end() && out.size() < PLOT_CARDS_MAX; ++it) {
        std::string key = common::cut_chars(it.key(), PLOT_KEY_MAX);
        if (key.empty() || !it->is_object()) continue;
        PlotCell cell;
        Json state = it->value("state", Json(""));
        auto plan = state.is_string() ? pack_plan_named(state.get<std::string>()) : std::nullopt;
        // An unknown state becomes none but does not discard the note, so the cell survives if it
        // has one.
        cell.plan = plan.value_or(PackPlan::none);
        Json note = it->value("note", Json(""));
        if (note.is_string()) cell.note = plot_note(note.get<std::string>());
        if (cell.plan != PackPlan::none || !cell.note.empty()) out[key] = std::move(cell);
    }
    return out;
}

Json plot_json(const ScenePlot& plot) {
    Json out = Json::object();
    for (const auto& [key, cell] : plot) {
        if (cell.plan == PackPlan::none && cell.note.empty()) continue;
        out[key] = Json{{"state", std::string(pack_plan_name(cell.plan))}, {"note", cell.note}};
    }
    return out;
}

PlotScene plot_scene(const std::string& name, const Json& meta) {
    PlotScene s;
    s.name = name;
    if (!meta.is_object()) return s;
    Json n = meta.value("n", Json());
    // A number stored as a fraction or as text is ignored, and scene_words then falls back to the
    // name.
    if (n.is_number_integer() || n.is_number_unsigned()) s.n = n.get<int64_t>();
    Json labels = meta.value("labels", Json());
    // Empty labels are left out, so a card found in performers has a wearer.
    if (labels.is_object())
        for (auto it = labels.begin(); it != labels.end(); ++it)
            if (it->is_string() && !it->get<std::string>().empty()) s.performers[it.key()] = it->get<std::string>();
    s.plot = plot_from_json(meta.value(PLOT_MEMBER, Json()));
    return s;
}

std::string scene_words(const PlotScene& scene) {
    return scene.n ? "Scene " + std::to_string(*scene.n) : scene.name;
}

std::string pack_name(const backends::Channel& ch, const std::string& card) {
    const std::string& name = backends::channel_name(ch);
    return name.empty() ? card : name;
}

// The order matters. An offline or silent receiver has no current readings to judge, so those come
// first. Mute is tested before transmitting because an in-ear pack off air fails both tests and
// should read "is muted", not "is off".
std::string pack_breaks_plan(PackPlan plan, const backends::Channel& ch, bool silent) {
    if (backends::is_charger_slot(ch)) return "";
    const bool online = backends::is_online(ch);
    switch (plan) {
        case PackPlan::live:
            if (!online) return "is off";
            if (silent) return "is silent";
            if (muted(ch)) return "is muted";
            if (!transmitting(ch)) return "is off";
            return "";
        case PackPlan::parked:
            // Silent: what it does now is not known, so nothing is claimed about it.
            return online && !silent && !muted(ch) && transmitting(ch) ? "is on air" : "";
        // A pack planned as muted is not checked, so it raises no alert even when it is live.
        case PackPlan::muted:
        case PackPlan::none: return "";
    }
    return "";
}

std::string expectation_alert(const PlotScene& scene, const std::string& card, const std::string& pack,
                              const backends::Channel& ch, bool silent) {
    auto cell = scene.plot.find(card);
    if (cell == scene.plot.end()) return "";
    const std::string why = pack_breaks_plan(cell->second.plan, ch, silent);
    if (why.empty()) return "";
    auto performer = scene.performers.find(card);
    std::string expects;
    // The performer is named for live packs. Others read like "Scene 4 expects pack 7 parked: pack
    // 7 is on air", and so does a live pack without a performer: "expects pack 7 live".
    if (cell->second.plan == PackPlan::live && performer != scene.performers.end())
        expects = performer->second + " on " + pack;
    else
        expects = pack + " " + std::string(pack_plan_name(cell->second.plan));
    return scene_words(scene) + " expects " + expects + ": " + pack + " " + why;
}

std::vector<Handover> handovers(const PlotScene& from, const PlotScene& to) {
    std::vector<Handover> out;
    // Used as a sorted set of the cards in either scene: each is compared once and the result is
    // in card key order.
    std::map<std::string, bool> cards;
    for (const auto& [card, name] : from.performers) cards[card] = true;
    for (const auto& [card, name] : to.performers) cards[card] = true;
    for (const auto& [card, unused] : cards) {
        auto a = from.performers.find(card), b = to.performers.find(card);
        std::string was = a == from.performers.end() ? "" : a->second;
        std::string will = b == to.performers.end() ? "" : b->second;
        // An unchanged wearer gives no handover, even when the next scene has a note for the card.
        if (was == will) continue;
        auto cell = to.plot.find(card);
        out.push_back({card, was, will, cell == to.plot.end() ? "" : cell->second.note});
    }
    return out;
}

std::string handover_words(const Handover& h) {
    if (h.to.empty()) return "next: " + (h.from.empty() ? std::string("free") : h.from + "'s pack is free");
    return "next: to " + h.to;
}

// active_ starts as an empty plot, so it is not null before the first read.
PlotWatch::PlotWatch(SceneStore& scenes, ChangeTracker& changes)
    : scenes_(scenes), changes_(changes), active_(std::make_shared<const ActivePlot>()) {}

std::shared_ptr<const ActivePlot> PlotWatch::active() {
    // The revision is read before the store. An edit arriving during the rebuild then leaves an
    // older number in rev_, and the next call reads again; read afterwards, it could mark old data
    // as current.
    const int64_t rev = changes_.static_rev();
    Json current = scenes_.current().value("name", Json());
    const std::string name = current.is_string() ? current.get<std::string>() : "";
    {
        // The lock covers the comparison and later the swap, not the store reads between them. Two
        // threads may both rebuild, and the last one's result stays.
        std::lock_guard lock(mutex_);
        if (rev == rev_ && name == scene_name_) return active_;
    }
    auto fresh = std::make_shared<ActivePlot>();
    if (!name.empty()) {
        if (auto meta = scenes_.scene_meta(name)) fresh->scene = plot_scene(name, *meta);
        Json list = scenes_.scenes_list();
        // Written as i + 1 < size because size - 1 would wrap around on an empty list. The last
        // scene has no next.
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            if (list[i].value("name", Json()) != Json(name)) continue;
            const std::string next = list[i + 1].value("name", std::string());
            if (auto meta = scenes_.scene_meta(next)) fresh->next = plot_scene(next, *meta);
            break;
        }
        // Both scenes are needed: against a missing one, every performer would look like a
        // handover.
        if (fresh->scene && fresh->next) fresh->next_handovers = handovers(*fresh->scene, *fresh->next);
    }
    std::lock_guard lock(mutex_);
    rev_ = rev;
    scene_name_ = name;
    // Callers still holding the previous snapshot keep it alive and unchanged; the swap replaces
    // the pointer, not the plot.
    active_ = std::move(fresh);
    return active_;
}

}  // namespace show
