// The frequency plan: the coordinator's list of channels (name, frequency, model or band,
// group) read from a CSV file whose header names its columns in any order, the rig written
// out the same way, and the receivers that have left the plan ("Pack 7 is on 518.400, the plan
// says 518.250"). Kept in plan.json in the data folder and in show files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "backends/record.h"
#include "common/json.h"

namespace show {

constexpr size_t PLAN_CSV_MAX_BYTES = 200'000;
constexpr size_t PLAN_ROWS_MAX = 2000;
constexpr size_t PLAN_NAME_MAX = 60;    // as a card label
constexpr size_t PLAN_MODEL_MAX = 32;
constexpr size_t PLAN_GROUP_MAX = 24;   // as a card group
constexpr int64_t PLAN_KHZ_MIN = 30'000;      // 30 MHz
constexpr int64_t PLAN_KHZ_MAX = 3'000'000;   // 3 GHz
inline const char* const PLAN_FILE = "plan.json";

struct PlanRow {
    std::string name;
    int64_t freq_khz = 0;
    std::string model, band, group;
    bool operator==(const PlanRow&) const = default;
};
using Plan = std::vector<PlanRow>;

struct PlanParse {
    Plan rows;
    std::string error;   // "" on success, else "line 4: ..." (and rows is empty)
};

// A CSV file with a header line: columns by name in any order, letter case and punctuation
// aside (name: name, channel name, ch name, label; frequency: frequency, freq, MHz or kHz,
// also with the unit in brackets; model: model, device, receiver, type; band: band, tuning
// band, range; group: group, zone). Frequencies in MHz, or in kHz when the header says so or
// the number is 10000 or more; "518.250 MHz" reads too. Comma, semicolon or tab separated, as
// the header line shows; quoted fields may hold the separator and doubled quotes. Either the
// whole file reads or nothing does: the error names the line.
PlanParse parse_plan_csv(std::string_view text);
// The same columns back: Name, Frequency (MHz), Model, Band, Group; a header line and one
// line per row, fields quoted where they need it.
std::string plan_csv(const Plan& plan);

Json plan_json(const Plan& plan);        // [{name, mhz, model, band, group}]
Plan plan_from_json(const Json& list);   // the same back, bounded as an import is; bad rows dropped

// "518.250"
std::string mhz_text(int64_t khz);

// A card of the rig as the plan sees it.
struct RigCard {
    std::string card;        // card key
    std::string channel;     // the name the receiver gives the channel
    std::string label;       // the card's label ("" when none)
    int64_t freq_khz = 0;    // 0: no frequency known
    std::string model, band, group;
    // What the card shows: its label, else the channel's name, else its key.
    const std::string& shown() const { return !label.empty() ? label : !channel.empty() ? channel : card; }
};
// Every channel of the map but charger bays, in map order; labels and groups are the people
// store's maps.
std::vector<RigCard> rig_cards(const backends::DeviceMap& map, const Json& labels, const Json& groups);
// The rig as a plan under the names the cards show (cards without a frequency left out).
Plan rig_plan(const std::vector<RigCard>& cards);

// How the rig stands against the plan.
struct PlanMatch {
    std::string card;          // the card a plan row is on
    size_t row = 0;            // index into the plan
    std::string drift;         // "" when card and plan agree
};
struct PlanCheck {
    std::vector<PlanMatch> matched;
    std::vector<std::string> missing;   // "Pack 9 (520.000) is in the plan but on no receiver"
};
// A plan row is on the card whose receiver channel or label has its name (letter case aside);
// else on a card not yet taken that sits on its frequency. A name match on another frequency
// drifts ("Pack 7 is on 518.400, the plan says 518.250"); a frequency match under another name
// too ("Vox 9 on 518.250: the plan says Pack 7"), until the plan's name is taken into the label.
PlanCheck check_plan(const Plan& plan, const std::vector<RigCard>& cards);

// Threads: request threads and the live status read and replace it; one mutex.
class PlanStore {
public:
    explicit PlanStore(std::filesystem::path data_dir);
    void load();   // plan.json; missing or unreadable: no plan
    Plan plan();
    // Saves plan.json (throws common::WriteError when it cannot; the plan stays as it was).
    void replace(Plan plan);

private:
    const std::filesystem::path file_;
    common::Mutex mutex_;
    Plan plan_ GUARDED_BY(mutex_);
};

}  // namespace show
