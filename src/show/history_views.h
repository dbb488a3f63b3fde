// What the page reads back from the history: the per-card timeline (sparklines) and the
// show-wide event log. Readers open a connection of their own, never fail the request, and
// hand a damaged file to the history database's reset.
#pragma once

#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "show/history_db.h"

namespace show {

constexpr size_t TIMELINE_POINTS = 80;      // points per card, about
constexpr size_t EVENTS_MAX = 500;
constexpr double EVENT_LOOKBACK_S = 120.0;  // read before the window to know each card's state
constexpr int MINUTES_MAX = 1440;

// A "mins" query value: a whole number clamped to 1..1440; missing or anything else gives
// fallback.
int minutes_param(const std::optional<std::string>& text, int fallback);

// Card key -> points {t, rf, af, batt, flags, name} of the last mins minutes, keys in the order
// of their first sample, each card thinned to about 80 points. Empty on a database error.
Json history_since(HistoryDb& db, int mins, double now = common::now_epoch());

// A trouble that clears and comes back within this long is one line of the event log (the
// server hands the alerts' hold time).
constexpr double EVENT_FOLD_S = 10.0;

// Which events a reader wants: one card's (card key), one kind's ("rf", "clip", "batt",
// "rfint", "tv", "nodata" or "offline"); empty means every one.
struct EventFilter {
    std::string card, kind;
    double fold_s = EVENT_FOLD_S;
};

// Events {t, key, name, kind ("ok"/"bad"), what, count, msg} of the last mins minutes, newest
// first, at most 500, as the filter keeps them. A trouble that clears and starts again within
// fold_s of clearing stays the line it started as: its clearing in between is dropped and the
// line counts each start ("Audio clipping · 14 times in 5 min"); the last clearing stays. name
// is the card's name at the time. Empty on a database error.
Json events_since(HistoryDb& db, int mins, double now = common::now_epoch(), const EventFilter& filter = {});

// GET /eventlog's answer: {"events": events_since(mins), "mins": mins}.
Json eventlog_answer(HistoryDb& db, int mins, double now = common::now_epoch(), const EventFilter& filter = {});

}  // namespace show
