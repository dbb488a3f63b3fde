// The mic plot: for every scene, what each pack is expected to do (live, muted or parked) and
// the crew's words about its handover; who wears it is the scene's label. The plot of a scene
// is the member "plot" of its meta.json, so it travels with the scene into show files. From
// the active scene's plot come the alerts that say when the rig leaves it, and from the next
// scene's the handovers the cards announce.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "backends/record.h"
#include "common/json.h"

namespace show {

class SceneStore;
class ChangeTracker;

inline const char* const PLOT_MEMBER = "plot";
constexpr size_t PLOT_NOTE_MAX = 120;    // characters of a handover note
constexpr size_t PLOT_CARDS_MAX = 1024;  // cells read from one scene's plot
constexpr size_t PLOT_KEY_MAX = 64;      // a card key, as the label routes cut it
constexpr size_t PERFORMER_MAX = 60;     // a performer is a card label

// What a scene expects of a pack; none: the plot says nothing about it.
enum class PackPlan { none, live, muted, parked };
std::string_view pack_plan_name(PackPlan p);   // "", "live", "muted", "parked"
std::optional<PackPlan> pack_plan_named(std::string_view name);   // "" is none

struct PlotCell {
    PackPlan plan = PackPlan::none;
    std::string note;   // "swap in the quick change after scene 3"
    bool operator==(const PlotCell&) const = default;
};
using ScenePlot = std::map<std::string, PlotCell>;   // card key -> cell

// A handover note as kept: trimmed, cut to 120 characters.
std::string plot_note(std::string_view text);
// The member back: at most PLOT_CARDS_MAX cells, keys cut to 64, notes trimmed and cut to
// 120; unknown states and empty cells dropped. Anything but an object is an empty plot.
ScenePlot plot_from_json(const Json& member);
// {card key: {"state": "live", "note": "..."}}; empty cells are left out.
Json plot_json(const ScenePlot& plot);

// A scene as the plot reads it from its meta.json.
struct PlotScene {
    std::string name;
    std::optional<int64_t> n;
    std::map<std::string, std::string> performers;   // card key -> the scene's label
    ScenePlot plot;
};
PlotScene plot_scene(const std::string& name, const Json& meta);
// "Scene 4", or the scene's name when it has no number.
std::string scene_words(const PlotScene& scene);

// What the crew calls a pack: its receiver channel's name, else the card key.
std::string pack_name(const backends::Channel& ch, const std::string& card);
// What the pack does against what is expected of it: "" when it keeps to the plan, else
// "is off", "is muted", "is silent" (its receiver sends nothing) or "is on air".
std::string pack_breaks_plan(PackPlan plan, const backends::Channel& ch, bool silent);
// "Scene 4 expects Ben on pack 7: pack 7 is muted"; "" when the card keeps to the scene's plan.
// pack is what the crew calls the pack (the receiver channel's name).
std::string expectation_alert(const PlotScene& scene, const std::string& card, const std::string& pack,
                              const backends::Channel& ch, bool silent);

// A pack that changes hands between two scenes: the performer of from differs from to's.
struct Handover {
    std::string card, from, to;
    std::string note;   // the next scene's note for the card
};
std::vector<Handover> handovers(const PlotScene& from, const PlotScene& to);
// "next: to Ben", "next: Ben's pack is free" when to has no performer.
std::string handover_words(const Handover& h);

// The active scene and the one after it (by number), as the live tick reads them.
struct ActivePlot {
    std::optional<PlotScene> scene;
    std::optional<PlotScene> next;
    std::vector<Handover> next_handovers;
};

// Threads: the live tick and request threads. Reads the scene store again only when the
// active scene or the static revision moved (every plot edit, capture and recall moves one),
// so a tick costs a comparison.
class PlotWatch {
public:
    PlotWatch(SceneStore& scenes, ChangeTracker& changes);
    std::shared_ptr<const ActivePlot> active();

private:
    SceneStore& scenes_;
    ChangeTracker& changes_;
    common::Mutex mutex_;
    int64_t rev_ GUARDED_BY(mutex_) = -1;
    std::string scene_name_ GUARDED_BY(mutex_);
    std::shared_ptr<const ActivePlot> active_ GUARDED_BY(mutex_);
};

}  // namespace show
