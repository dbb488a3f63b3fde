// The report after the show: one page for the browser's print.
#include <filesystem>

#include "common/clock.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "show/history_views.h"
#include "show/show_report.h"

namespace server::handlers {

// GET /report?mins=N: the last N minutes (1..1440; the whole kept day when absent).
Response show_report(RouteContext& c) {
    const int mins = show::minutes_param(query_value(c.query, "mins"), show::MINUTES_MAX);
    const double now = common::now_epoch();
    show::EventFilter every_start;
    every_start.fold_s = 0;   // each dropout with its own length
    Json timeline = show::history_since(c.stores.history, mins, now);
    Json events = show::events_since(c.stores.history, mins, now, every_start);
    auto markers = c.stores.markers.since(now - mins * 60.0);
    auto file = c.stores.changes.current_file();
    std::string name = file ? std::filesystem::path(*file).stem().string() : "";
    show::ShowReport report = show::build_report(name, timeline, events, markers, now, mins);
    return text_answer(show::show_report_html(report), "text/html; charset=utf-8");
}

}  // namespace server::handlers
