// An in-memory outline of the history table, so the timeline and the event log of a full day
// need not read millions of rows: the list of ticks (time and rowid span), and per card the
// runs of ticks it has rows in and the ticks where its online state or flag set changed. It
// mirrors the committed table exactly while the table holds only whole ticks in rising time
// and rowid order, which is how the logger writes; anything else makes it not ready and the
// readers fall back to plain queries.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace show {

// A card's alert state in one row: online and the flag set (sorted, no empty parts).
struct CardState {
    bool online = false;
    std::vector<std::string> flags;

    static CardState from_row(bool online, std::string_view flags_text);
    bool operator==(const CardState&) const = default;
};

struct StateEvent {
    bool ok;           // kind "ok", else "bad"
    std::string msg;   // "Back online", "Low RF", "Low RF cleared", ...
    std::string what;  // what changed: an alert flag ("rf", "nodata", ...) or "offline"
};

// The label of an alert flag in the event log ("rf" -> "Low RF"); the flag itself when it has
// none.
std::string event_label(std::string_view flag);

// The events between two consecutive rows of a card, in their fixed order: the online change,
// then each flag that started (alphabetical), then each that ended (alphabetical).
void transition_events(const CardState& before, const CardState& after, std::vector<StateEvent>& out);

// One row of a tick as the index keeps it.
struct IndexRow {
    std::string key;
    bool online = false;
    std::string flags;
};

// Threads: none; the history database guards it.
class TickIndex {
public:
    struct Tick {
        double ts = 0;
        int64_t first_rowid = 0;
        int64_t last_rowid = 0;
    };
    // A card's selected points: absolute tick numbers, oldest first.
    struct TimelineCard {
        std::string key;
        std::vector<uint64_t> ticks;
    };
    struct EventRef {
        double t = 0;
        uint64_t tick = 0;
        std::string key;
        StateEvent event;
    };

    bool ready() const { return ready_; }
    // A fresh, empty table: empty and ready.
    void reset_empty();
    void invalidate();

    // Building from the table: rows in rowid order, then finish().
    void begin_build();
    void build_row(int64_t rowid, double ts, const std::string& key, bool online, std::string_view flags);
    void finish_build();

    // A committed tick whose rows got the rowids first..last, in map order.
    void add_tick(double ts, int64_t first_rowid, int64_t last_rowid, const std::vector<IndexRow>& rows);
    // The retention purge removed every row with ts below cutoff.
    void drop_before(double cutoff);
    // The last rowid of the ticks older than cutoff: what the purge deletes.
    std::optional<int64_t> last_rowid_before(double cutoff) const;

    const Tick& tick(uint64_t n) const { return ticks_[n - base_]; }
    size_t tick_count() const { return ticks_.size(); }
    size_t card_count() const { return cards_.size(); }

    // Per card with rows at or after cutoff: its rows thinned to about max_points (every k-th
    // from the first, k = count / max_points rounded down, when count exceeds max_points).
    // Cards in key order; the caller orders them by first sample.
    std::vector<TimelineCard> timeline(double cutoff, size_t max_points) const;

    // Every event at or after cutoff whose card has a row at or after lookback_start before
    // it, cards in key order and each card's events in time order.
    std::vector<EventRef> events(double cutoff, double lookback_start) const;

    // The rowid span of the ticks after cutoff (strictly), or nullopt when there are none.
    std::optional<std::pair<int64_t, int64_t>> rowids_after(double cutoff) const;

private:
    struct Change {
        uint64_t tick;
        uint64_t prev_tick;
        CardState before, after;
    };
    struct Card {
        std::vector<std::pair<uint64_t, uint64_t>> runs;   // inclusive tick spans, rising
        std::vector<Change> changes;
        CardState last;
        uint64_t last_tick = 0;
    };

    void _append(uint64_t n, const std::string& key, bool online, std::string_view flags);
    uint64_t _first_tick_at_or_after(double ts) const;

    bool ready_ = false;
    std::deque<Tick> ticks_;
    uint64_t base_ = 0;   // absolute number of ticks_.front()
    std::map<std::string, Card> cards_;
};

}  // namespace show
