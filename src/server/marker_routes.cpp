// Routes of the timeline markers and the battery forecast: the markers of the last hours, a
// marker dropped by hand from any client, each card's forecast and the show's end.
#include "common/clock.h"
#include "common/numbers.h"
#include "common/text.h"
#include "server/host_settings.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "show/history_views.h"
#include "show/people.h"

namespace server {

std::string marker_by(RouteContext& c) {
    std::string by = common::clean_name(c.arg("by"), show::MARKER_BY_MAX);
    if (!by.empty()) return by;
    return c.loopback ? host_label(c.state.settings.host_label.get(), c.live.demo) : "Phone";
}

void record_marker(RouteContext& c, const char* kind, const std::string& note) {
    c.stores.markers.add(kind, "", note, marker_by(c));   // a marker that cannot be stored is left out
}

namespace handlers {

// GET /markers?mins=N&since=ID: the markers of the last N minutes (default 240, 1..1440)
// with an id above ID, newest first.
Response markers_get(RouteContext& c) {
    int mins = show::minutes_param(query_value(c.query, "mins"), 240);
    int64_t since = 0;
    if (auto text = query_value(c.query, "since"))
        if (auto n = common::parse_int(*text)) since = *n;
    return json_answer(c.stores.markers.answer(mins, since));
}

// POST /markers/add?note=...&key=...&by=...: a marker by hand, for the whole show or one card.
Response markers_add(RouteContext& c) {
    std::string key = common::cut_chars(common::trim(c.arg("key")), show::KEY_MAX);
    auto m = c.stores.markers.add(show::MARKER_MANUAL, key, c.arg("note"), marker_by(c));
    if (!m) return json_answer(Json{{"ok", 0}, {"error", "The marker could not be stored."}});
    return json_answer(Json{{"ok", 1}, {"marker", show::marker_json(*m)}});
}

// GET /forecast: the show's end and every heard pack's forecast against it.
Response forecast_get(RouteContext& c) { return json_answer(c.stores.forecast.answer(common::now_epoch())); }

// POST /show/end with at=HH:MM (a clock time), minutes=N (the running time left, 1..1440) or
// clear=1. The show's end is part of the show: a change marks it unsaved.
Response show_end_set(RouteContext& c) {
    show::ShowEnd end;
    const std::string at = common::trim(c.arg("at")), minutes = common::trim(c.arg("minutes"));
    if (c.arg("clear") == "1") {
        end = {};
    } else if (!at.empty()) {
        auto m = show::parse_clock(at);
        if (!m) return json_answer(Json{{"ok", 0}, {"error", "Give the end as a time of day, like 22:45."}});
        end.kind = show::ShowEnd::Kind::clock;
        end.clock_min = *m;
    } else {
        auto m = common::parse_int(minutes);
        if (!m || *m < 1 || *m > show::MINUTES_MAX)
            return json_answer(Json{{"ok", 0}, {"error", "Give the running time left in minutes (1 to 1440)."}});
        end.kind = show::ShowEnd::Kind::running;
        end.minutes = static_cast<int>(*m);
        end.set_at = common::now_epoch();
    }
    c.stores.forecast.set_end(end);   // an end its file cannot keep stays the old one, and the answer says so
    c.stores.changes.changed();
    const double now = common::now_epoch();
    c.stores.forecast.tick(*c.live.devices(), now, c.live.demo);   // the verdicts against the new end at once
    return json_answer(Json{{"ok", 1}, {"forecast", c.stores.forecast.answer(now)}});
}

}  // namespace handlers
}  // namespace server
