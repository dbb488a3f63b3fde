/*
 * Builds and queries the outline of the history table: time and rowid span per tick, runs and
 * state changes per card. Rows arrive one by one during a build or as whole ticks afterwards, and
 * both ways end in _append. A tick keeps its absolute number while older ones are dropped, since
 * base_ rises by the count that leaves the front. Input out of order clears the outline and turns
 * ready_ off, and rows are then ignored until reset_empty. Queries find their first tick by binary
 * search, so they depend on rising times.
 */
#include "show/history_index.h"

#include <algorithm>

namespace show {

CardState CardState::from_row(bool online, std::string_view flags_text) {
    CardState s;
    s.online = online;
    size_t start = 0;
    // An empty text or a trailing comma makes a last pass that adds nothing. In "rf,,clip" the
    // part at 3 is empty and skipped, leaving clip and rf.
    while (start <= flags_text.size()) {
        size_t comma = flags_text.find(',', start);
        if (comma == std::string_view::npos) comma = flags_text.size();
        if (comma > start) s.flags.emplace_back(flags_text.substr(start, comma - start));
        start = comma + 1;
    }
    // Sorted and without duplicates, so rows with the same flags in another order compare equal
    // and transition_events can use binary search.
    std::sort(s.flags.begin(), s.flags.end());
    s.flags.erase(std::unique(s.flags.begin(), s.flags.end()), s.flags.end());
    return s;
}

std::string event_label(std::string_view flag) {
    if (flag == "rf") return "Low RF";
    if (flag == "rfint") return "RF interference";
    if (flag == "tv") return "Inside a TV channel";
    if (flag == "clip") return "Audio clipping";
    if (flag == "batt") return "Low battery";
    if (flag == "nodata") return "No data";
    if (flag == "crypt") return "Encryption mismatch";
    if (flag == "unreg") return "Unregistered transmitter";
    if (flag == "afloss") return "Audio lost, RF fine";
    return std::string(flag);
}

void transition_events(const CardState& before, const CardState& after, std::vector<StateEvent>& out) {
    if (!before.online && after.online) out.push_back({true, "Back online", "offline"});
    else if (before.online && !after.online) out.push_back({false, "Went offline", "offline"});
    // From batt,rf to clip,rf this gives "Audio clipping" as bad, then the loop below gives "Low
    // battery cleared" as ok; rf is in both and gives nothing.
    for (const auto& f : after.flags)
        if (!std::binary_search(before.flags.begin(), before.flags.end(), f)) out.push_back({false, event_label(f), f});
    for (const auto& f : before.flags)
        if (!std::binary_search(after.flags.begin(), after.flags.end(), f))
            out.push_back({true, event_label(f) + " cleared", f});
}

void TickIndex::reset_empty() {
    ticks_.clear();
    cards_.clear();
    base_ = 0;
    ready_ = true;
}

void TickIndex::invalidate() {
    ticks_.clear();
    cards_.clear();
    ready_ = false;
}

void TickIndex::begin_build() { reset_empty(); }

void TickIndex::_append(uint64_t n, const std::string& key, bool online, std::string_view flags) {
    Card& card = cards_[key];
    CardState state = CardState::from_row(online, flags);
    if (!card.runs.empty()) {
        if (card.last_tick == n) {   // two rows of one card in one tick: not an outline we keep
            invalidate();
            // card refers into the map just cleared, so nothing may touch it from here on.
            return;
        }
        // prev_tick is the card's last row, possibly many ticks back, so events() can judge the
        // gap. A card's first row has nothing to compare with.
        if (!(state == card.last)) card.changes.push_back({n, card.last_tick, card.last, state});
    }
    // Rows in ticks 4, 5, 6 and 9 give the runs 4 to 6 and 9 to 9.
    if (!card.runs.empty() && card.runs.back().second + 1 == n) card.runs.back().second = n;
    else card.runs.emplace_back(n, n);
    card.last = std::move(state);
    card.last_tick = n;
}

void TickIndex::build_row(int64_t rowid, double ts, const std::string& key, bool online, std::string_view flags) {
    if (!ready_) return;
    if (ticks_.empty() || ts != ticks_.back().ts) {
        if (!ticks_.empty() && !(ts > ticks_.back().ts)) {   // time went back between ticks
            invalidate();
            return;
        }
        ticks_.push_back({ts, rowid, rowid});
    }
    ticks_.back().last_rowid = rowid;
    _append(base_ + ticks_.size() - 1, key, online, flags);
}

void TickIndex::finish_build() {}

void TickIndex::add_tick(double ts, int64_t first_rowid, int64_t last_rowid, const std::vector<IndexRow>& rows) {
    if (!ready_ || rows.empty()) return;
    // An equal time is refused too, because build_row would read the two ticks back as one.
    if (!ticks_.empty() && (!(ts > ticks_.back().ts) || first_rowid <= ticks_.back().last_rowid)) {
        invalidate();
        return;
    }
    ticks_.push_back({ts, first_rowid, last_rowid});
    uint64_t n = base_ + ticks_.size() - 1;
    for (const auto& row : rows) {
        _append(n, row.key, row.online, row.flags);
        if (!ready_) return;
    }
}

std::optional<int64_t> TickIndex::last_rowid_before(double cutoff) const {
    uint64_t first_kept = _first_tick_at_or_after(cutoff);
    if (first_kept == base_) return std::nullopt;
    return tick(first_kept - 1).last_rowid;
}

void TickIndex::drop_before(double cutoff) {
    if (!ready_) return;
    uint64_t first_kept = _first_tick_at_or_after(cutoff);
    if (first_kept == base_) return;
    ticks_.erase(ticks_.begin(), ticks_.begin() + static_cast<std::ptrdiff_t>(first_kept - base_));
    base_ = first_kept;
    for (auto it = cards_.begin(); it != cards_.end();) {
        Card& card = it->second;
        auto& runs = card.runs;
        runs.erase(std::remove_if(runs.begin(), runs.end(), [&](auto& r) { return r.second < first_kept; }),
                   runs.end());
        // A run across the cut is shortened: with first_kept 130, 120 to 140 becomes 130 to 140.
        if (!runs.empty() && runs.front().first < first_kept) runs.front().first = first_kept;
        auto& ch = card.changes;
        // A change that stays may still name a prev_tick that is gone; events() passes over it.
        ch.erase(std::remove_if(ch.begin(), ch.end(), [&](const Change& c) { return c.tick < first_kept; }),
                 ch.end());
        // A card without rows is forgotten, so its next row starts afresh without an event.
        it = runs.empty() ? cards_.erase(it) : std::next(it);
    }
}

// Gives base_ plus the tick count, one past the newest, when every tick is older; tick() must not
// get that number.
uint64_t TickIndex::_first_tick_at_or_after(double ts) const {
    auto it = std::lower_bound(ticks_.begin(), ticks_.end(), ts, [](const Tick& t, double v) { return t.ts < v; });
    return base_ + static_cast<uint64_t>(it - ticks_.begin());
}

std::vector<TickIndex::TimelineCard> TickIndex::timeline(double cutoff, size_t max_points) const {
    std::vector<TimelineCard> out;
    uint64_t start = _first_tick_at_or_after(cutoff);
    for (const auto& [key, card] : cards_) {
        uint64_t count = 0;
        for (const auto& [a, b] : card.runs)
            if (b >= start) count += b - std::max(a, start) + 1;
        if (count == 0) continue;
        // max_points is the divisor and must be above 0. For 2500 rows and 1000 points the step is
        // 2, giving 1250 picks.
        uint64_t step = count > max_points ? count / max_points : 1;
        TimelineCard tc;
        tc.key = key;
        tc.ticks.reserve(static_cast<size_t>((count + step - 1) / step));
        // Walk the runs inside the window, taking every step-th position.
        uint64_t skip = 0;   // positions to pass before the next pick
        // skip carries over from run to run, so the spacing counts the card's rows and not the
        // ticks between them. With step 3 and runs 10 to 11 and 20 to 24, the picks are 10, 21 and
        // 24.
        for (const auto& [a, b] : card.runs) {
            if (b < start) continue;
            uint64_t n = std::max(a, start);
            while (n <= b) {
                uint64_t left = b - n + 1;
                if (skip >= left) {
                    skip -= left;
                    break;
                }
                n += skip;
                tc.ticks.push_back(n);
                skip = step - 1;
                ++n;
            }
        }
        out.push_back(std::move(tc));
    }
    return out;
}

std::vector<TickIndex::EventRef> TickIndex::events(double cutoff, double lookback_start) const {
    std::vector<EventRef> out;
    uint64_t start = _first_tick_at_or_after(cutoff);
    uint64_t look = _first_tick_at_or_after(lookback_start);
    std::vector<StateEvent> produced;
    for (const auto& [key, card] : cards_) {
        auto from = std::lower_bound(card.changes.begin(), card.changes.end(), start,
                                     [](const Change& c, uint64_t v) { return c.tick < v; });
        for (auto c = from; c != card.changes.end(); ++c) {
            // The row before it must be in the table and inside the look-back.
            if (c->prev_tick < base_ || c->prev_tick < look) continue;
            produced.clear();
            transition_events(c->before, c->after, produced);
            for (auto& e : produced) out.push_back({tick(c->tick).ts, c->tick, key, std::move(e)});
        }
    }
    return out;
}

std::optional<std::pair<int64_t, int64_t>> TickIndex::rowids_after(double cutoff) const {
    auto it = std::upper_bound(ticks_.begin(), ticks_.end(), cutoff, [](double v, const Tick& t) { return v < t.ts; });
    if (it == ticks_.end()) return std::nullopt;
    // Rowids rise from tick to tick, so one span covers them all.
    return std::make_pair(it->first_rowid, ticks_.back().last_rowid);
}

}  // namespace show
