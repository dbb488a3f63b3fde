/*
 * Reads the samples table back as two JSON views: thinned points for each card, and a log of state
 * changes. Both run inside guarded, which opens the connection and turns an exception into an
 * empty answer. indexed_or_plain then lets the tick index choose the rows to fetch, and falls back
 * to a plain scan of the time window when there is no index or a chosen row is not found. Event
 * lines from either path go through select_events, so folding, filtering and the size limit are
 * the same whichever path ran.
 */
#include "show/history_views.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/numbers.h"

namespace show {
namespace {

// A tick needed by this many cards is read whole by its rowid span; fewer, row by row
// through the (key, ts) index.
constexpr size_t WHOLE_TICK_MIN_CARDS = 8;

struct Card {
    std::string key;
    std::vector<Json> points;
};

// The arguments after row are column positions in the caller's SELECT. The plain query also reads
// qual and online, so af, batt and flags sit at 5, 6 and 8 there but at 4, 5 and 6 in the indexed
// queries. Changing a column list means changing the matching call.
Json point(const DbStatement& row, int ts, int rf, int af, int batt, int flags, int name) {
    Json p = Json::object();
    p["t"] = row.column_json(ts);
    p["rf"] = row.column_json(rf);
    p["af"] = row.column_json(af);
    p["batt"] = row.column_json(batt);
    p["flags"] = row.column_json(flags);
    p["name"] = row.column_json(name);
    return p;
}

// Moves the points out, so cards holds only keys afterwards.
Json cards_json(std::vector<Card>& cards) {
    Json out = Json::object();
    for (auto& c : cards) out[c.key] = Json(std::move(c.points));
    return out;
}

// Scans the whole window in time order, so cards are created in the order of their first sample,
// and each card's points are already sorted when they are thinned.
Json timeline_plain(DbConn& conn, double cutoff) {
    DbStatement q = conn.prepare(
        "SELECT ts, key, name, rf, qual, af, batt, online, flags FROM samples WHERE ts >= ?1 ORDER BY ts, rowid");
    q.bind(1, cutoff);
    std::vector<Card> cards;
    // Holds positions in cards, not pointers, because push_back may move the elements.
    std::unordered_map<std::string, size_t> slot;
    while (q.step()) {
        std::string key(q.column_text(1));
        auto [it, fresh] = slot.try_emplace(key, cards.size());
        if (fresh) cards.push_back({key, {}});
        cards[it->second].points.push_back(point(q, 0, 3, 5, 6, 8, 2));
    }
    for (auto& c : cards) {
        size_t n = c.points.size();
        if (n <= TIMELINE_POINTS) continue;
        // Whole-number division makes 80 a rough target: 250 points give k = 3 and keep 84 (0, 3,
        // ... 249), while 159 give k = 1 and all stay. The oldest point is always kept, the newest
        // only when the stride lands on it.
        size_t k = n / TIMELINE_POINTS;
        std::vector<Json> kept;
        kept.reserve(n / k + 1);
        for (size_t i = 0; i < n; i += k) kept.push_back(std::move(c.points[i]));
        c.points = std::move(kept);
    }
    return cards_json(cards);
}

// The index picked the points; read just those rows. nullopt when a picked row is missing.
std::optional<Json> timeline_indexed(DbConn& conn, const std::vector<TickIndex::TimelineCard>& plan,
                                      const std::unordered_map<uint64_t, TickIndex::Tick>& ticks) {
    struct Pick {
        std::vector<Json> points;
        // Equal to the card's tick count only when each planned row was found in order, which is
        // the completeness test before the answer is built.
        size_t next = 0;   // the next of the card's ticks to fill
        int64_t first_rowid = 0;
    };
    std::vector<Pick> picks(plan.size());
    std::unordered_map<std::string_view, size_t> slot;
    // Ordered by tick on purpose: fill accepts only a card's next expected tick, so ticks have to
    // be visited in ascending order.
    std::map<uint64_t, std::vector<size_t>> wanted;   // tick -> cards needing it
    for (size_t c = 0; c < plan.size(); ++c) {
        slot.emplace(plan[c].key, c);
        picks[c].points.resize(plan[c].ticks.size());
        for (uint64_t t : plan[c].ticks) wanted[t].push_back(c);
    }
    auto fill = [&](size_t c, uint64_t tick, const DbStatement& row, int64_t rowid) {
        Pick& p = picks[c];
        // Skips rows of cards that did not pick this tick, and a second row of the same card in
        // the tick, since next has already moved on. A missed tick leaves next where it is, so the
        // later ones are refused too.
        if (p.next >= plan[c].ticks.size() || plan[c].ticks[p.next] != tick) return;
        if (p.next == 0) p.first_rowid = rowid;
        p.points[p.next++] = point(row, 0, 3, 4, 5, 6, 2);
    };

    DbStatement& whole = conn.cached(
        "SELECT ts, key, name, rf, af, batt, flags, rowid FROM samples WHERE rowid BETWEEN ?1 AND ?2 AND ts = ?3");
    DbStatement& one = conn.cached(
        "SELECT ts, key, name, rf, af, batt, flags, rowid FROM samples WHERE key = ?1 AND ts = ?2 LIMIT 1");
    for (const auto& [tick, cards] : wanted) {
        const TickIndex::Tick& span = ticks.at(tick);
        if (cards.size() >= WHOLE_TICK_MIN_CARDS) {
            whole.reset();
            // The rowid span narrows the read; the ts test drops rows of another time that lie
            // within it.
            whole.bind(1, span.first_rowid).bind(2, span.last_rowid).bind(3, span.ts);
            while (whole.step()) {
                auto it = slot.find(whole.column_text(1));
                if (it != slot.end()) fill(it->second, tick, whole, whole.column_int(7));
            }
        } else {
            for (size_t c : cards) {
                one.reset();
                one.bind(1, std::string_view(plan[c].key)).bind(2, span.ts);
                if (one.step()) fill(c, tick, one, one.column_int(7));
                // LIMIT 1 still leaves the cached statement standing on its row after a successful
                // step; the reset ends that read before the statement is used again or the view is
                // committed.
                one.reset();
            }
        }
    }
    // Keys in the order of their first sample: first tick, then place within it.
    std::vector<size_t> order(plan.size());
    for (size_t c = 0; c < plan.size(); ++c) {
        // One unfilled point rejects the whole indexed answer, not just this card, and the caller
        // then runs the plain query.
        if (picks[c].next != plan[c].ticks.size()) return std::nullopt;
        order[c] = c;
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        uint64_t ta = plan[a].ticks.front(), tb = plan[b].ticks.front();
        if (ta != tb) return ta < tb;
        return picks[a].first_rowid < picks[b].first_rowid;
    });
    Json out = Json::object();
    for (size_t c : order) out[plan[c].key] = Json(std::move(picks[c].points));
    return out;
}

// One line of the event log. The indexed path fills name only after the lines are selected, using
// tick to find the row.
struct Event {
    double t;
    std::string key;
    Json name;
    StateEvent what;
    int count = 1;      // starts folded into this line
    uint64_t tick = 0;  // the index's tick it came from (indexed reads only)
};

// "3 s", "5 min", "2 h": how long a run of starts took.
std::string span_text(double seconds) {
    // Rounds to the nearest unit and shows at least one second: 0.4 gives "1 s", 90 gives "2 min",
    // 5400 gives "2 h".
    if (seconds < 60) return std::to_string(static_cast<int64_t>(std::max(1.0, std::round(seconds)))) + " s";
    if (seconds < 3600) return std::to_string(static_cast<int64_t>(std::round(seconds / 60))) + " min";
    return std::to_string(static_cast<int64_t>(std::round(seconds / 3600))) + " h";
}

// Folds each trouble that came back within fold_s of clearing into the line it started as,
// then keeps what the filter asks for.
void fold_events(std::vector<Event>& events, const EventFilter& filter) {
    // Runs are followed forward in time, so a clearing has to come before the start it is compared
    // with. The indexes kept in Run refer to this order and hold until the compaction at the end.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
    struct Run {
        size_t line;             // the bad event the run started with
        double last_start = 0;   // its latest start
        std::optional<size_t> cleared;   // its latest clearing, while it lasts
    };
    std::map<std::pair<std::string, std::string>, Run> runs;   // (card, what) -> its run
    std::vector<bool> dropped(events.size(), false);
    for (size_t i = 0; i < events.size(); ++i) {
        Event& e = events[i];
        const auto key = std::make_pair(e.key, e.what.what);
        auto run = runs.find(key);
        if (e.what.ok) {
            if (run != runs.end()) run->second.cleared = i;
            continue;
        }
        // With fold_s at 10, a start at 100, a clearing at 103 and a start at 108 fold, as 108 -
        // 103 is 5: the clearing and second start are dropped, and the line at 100 counts 2. The
        // gap is measured from the latest clearing, not the first start, so a run can last far
        // longer than fold_s.
        if (run != runs.end() && run->second.cleared && e.t - events[*run->second.cleared].t <= filter.fold_s) {
            dropped[*run->second.cleared] = true;
            dropped[i] = true;
            run->second.cleared.reset();
            run->second.last_start = e.t;
            ++events[run->second.line].count;
            continue;
        }
        runs[key] = Run{i, e.t, std::nullopt};
    }
    for (const auto& [key, run] : runs) {
        Event& line = events[run.line];
        if (line.count > 1) line.what.msg += " · " + std::to_string(line.count) + " times in " + span_text(run.last_start - line.t);
    }
    // Compacts in place: kept never passes i, so no unread event is overwritten, and the check
    // before the move avoids moving an event onto itself.
    size_t kept = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (dropped[i]) continue;
        if (!filter.card.empty() && events[i].key != filter.card) continue;
        if (!filter.kind.empty() && events[i].what.what != filter.kind) continue;
        if (kept != i) events[kept] = std::move(events[i]);
        ++kept;
    }
    events.resize(kept);
}

// The lines the reader gets: folded, filtered, newest first, at most 500.
void select_events(std::vector<Event>& events, const EventFilter& filter) {
    fold_events(events, filter);
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t > b.t; });
    // Cut only after folding and the newest-first sort, so the limit counts finished lines and it
    // is the oldest that go.
    if (events.size() > EVENTS_MAX) events.resize(EVENTS_MAX);
}

Json events_json(std::vector<Event>& events) {
    Json out = Json::array();
    for (auto& e : events) {
        Json j = Json::object();
        j["t"] = e.t;
        j["key"] = e.key;
        j["name"] = std::move(e.name);
        j["kind"] = e.what.ok ? "ok" : "bad";
        j["what"] = e.what.what;
        j["count"] = e.count;
        j["msg"] = e.what.msg;
        out.push_back(std::move(j));
    }
    return out;
}

// Rows come grouped by card and then by time, so one previous state is enough to find every
// change.
Json events_plain(DbConn& conn, double cutoff, const EventFilter& filter) {
    DbStatement q = conn.prepare(
        "SELECT ts, key, name, online, flags FROM samples WHERE ts >= ?1 ORDER BY key, ts, rowid");
    // Starts 120 s early to learn each card's state: with a cutoff of 700, rows from 580 on are
    // read, but only changes at 700 or later are reported.
    q.bind(1, cutoff - EVENT_LOOKBACK_S);
    std::vector<Event> events;
    std::vector<StateEvent> produced;
    std::string key;
    bool have_prev = false;
    CardState prev;
    while (q.step()) {
        std::string_view row_key = q.column_text(1);
        if (!have_prev || row_key != key) {
            key.assign(row_key);
            // A card's first row has nothing to compare with, so it sets the starting state and
            // gives no event.
            have_prev = false;
        }
        double ts = q.column_double(0);
        // A null online value counts as offline.
        CardState now_state = CardState::from_row(!q.is_null(3) && q.column_int(3) != 0, q.column_text(4));
        if (have_prev && ts >= cutoff) {
            produced.clear();
            transition_events(prev, now_state, produced);
            for (auto& e : produced) events.push_back({ts, key, q.column_json(2), std::move(e)});
        }
        prev = std::move(now_state);
        have_prev = true;
    }
    select_events(events, filter);
    return events_json(events);
}

std::optional<Json> events_indexed(DbConn& conn, std::vector<TickIndex::EventRef>& refs,
                                    const std::unordered_map<uint64_t, double>& tick_ts, const EventFilter& filter) {
    // The lines first, then the names of just those: each from its card's row of its tick.
    std::vector<Event> events;
    events.reserve(refs.size());
    for (auto& r : refs) events.push_back({r.t, r.key, Json(), std::move(r.event), 1, r.tick});
    select_events(events, filter);
    DbStatement& name_of = conn.cached("SELECT name FROM samples WHERE key = ?1 AND ts = ?2 LIMIT 1");
    // Several events of one card in the same tick share a single name lookup.
    std::map<std::pair<std::string, uint64_t>, Json> names;
    for (auto& e : events) {
        auto [it, fresh] = names.try_emplace({e.key, e.tick});
        if (fresh) {
            name_of.reset();
            name_of.bind(1, std::string_view(e.key)).bind(2, tick_ts.at(e.tick));
            // Without its row the event's name is unknown, so the indexed answer is given up for
            // the plain one.
            if (!name_of.step()) return std::nullopt;
            it->second = name_of.column_json(0);
            name_of.reset();
        }
        e.name = it->second;
    }
    return events_json(events);
}

// Runs read on a fresh connection; a database error closes it, goes to the reset hand-over
// and gives fallback.
template <class Read>
Json guarded(HistoryDb& db, Json fallback, Read read) {
    // Declared outside the try so the handler can close it before the error is reported; if
    // connect itself threw, it is empty and the reset does nothing.
    std::optional<DbConn> conn;
    try {
        conn.emplace(db.connect());
        return read(*conn);
    } catch (const std::exception& e) {
        conn.reset();
        db.report_bad(e);
        return fallback;
    }
}

// The answer from the tick index when the read view has one (plan copies what it needs out of
// the index, under the view's lock) and the indexed query succeeds; otherwise from the plain
// query. The view is committed either way.
template <class Plan, class Indexed, class Plain>
Json indexed_or_plain(HistoryDb& db, DbConn& conn, Plan plan, Indexed indexed, Plain plain) {
    // Stays false when there is no index, and then indexed must not run, because the data it
    // dereferences was never filled.
    bool planned = false;
    auto view = db.read_view(conn, [&](const TickIndex* index) {
        if (!index) return;
        plan(*index);
        planned = true;
    });
    std::optional<Json> out;
    if (planned) out = indexed();
    // Runs before the commit, so the fallback reads under the same view as the indexed attempt.
    if (!out) out = plain();
    view->commit();
    return std::move(*out);
}

}  // namespace

int minutes_param(const std::optional<std::string>& text, int fallback) {
    if (!text) return fallback;
    auto v = common::parse_int(*text);
    if (!v) return fallback;
    // Clamped while still 64-bit, so a huge value cannot wrap when narrowed: 0 gives 1 and 99999
    // gives 1440.
    return static_cast<int>(std::clamp<int64_t>(*v, 1, MINUTES_MAX));
}

Json history_since(HistoryDb& db, int mins, double now) {
    const double cutoff = now - mins * 60.0;
    return guarded(db, Json::object(), [&](DbConn& conn) {
        std::optional<std::vector<TickIndex::TimelineCard>> plan;
        std::unordered_map<uint64_t, TickIndex::Tick> ticks;
        return indexed_or_plain(
            db, conn,
            [&](const TickIndex& index) {
                plan = index.timeline(cutoff, TIMELINE_POINTS);
                // Copies each tick's rowid span and time while the index may be read;
                // timeline_indexed runs later and looks up every planned tick in this map. Cards
                // sharing a tick share one entry.
                for (const auto& card : *plan)
                    for (uint64_t t : card.ticks) ticks.try_emplace(t, index.tick(t));
            },
            [&] { return timeline_indexed(conn, *plan, ticks); }, [&] { return timeline_plain(conn, cutoff); });
    });
}

Json events_since(HistoryDb& db, int mins, double now, const EventFilter& filter) {
    const double cutoff = now - mins * 60.0;
    return guarded(db, Json::array(), [&](DbConn& conn) {
        std::optional<std::vector<TickIndex::EventRef>> refs;
        std::unordered_map<uint64_t, double> tick_ts;
        return indexed_or_plain(
            db, conn,
            [&](const TickIndex& index) {
                // Passes both the cutoff and the earlier lookback start, the same 120 s the plain
                // query uses.
                refs = index.events(cutoff, cutoff - EVENT_LOOKBACK_S);
                for (const auto& r : *refs) tick_ts.try_emplace(r.tick, index.tick(r.tick).ts);
            },
            [&] { return events_indexed(conn, *refs, tick_ts, filter); }, [&] { return events_plain(conn, cutoff, filter); });
    });
}

// On a database error the answer keeps its shape, with an empty events list beside mins.
Json eventlog_answer(HistoryDb& db, int mins, double now, const EventFilter& filter) {
    Json out = Json::object();
    out["events"] = events_since(db, mins, now, filter);
    out["mins"] = mins;
    return out;
}

}  // namespace show
