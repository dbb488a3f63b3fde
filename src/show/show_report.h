// The report after the show: one printable page of what happened, from the history and the
// markers: every alert with its time and who acknowledged it, each card's dropouts and how
// long they lasted, and the battery each pack used against the show's length.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "show/markers.h"

namespace show {

constexpr size_t REPORT_ALERT_ROWS = 30;   // alert lines on the page; the rest are counted
constexpr size_t REPORT_CARD_ROWS = 40;

// A stretch a card was lost: its RF, its unit's data or the receiver itself.
struct Dropout {
    std::string what;    // "rf", "nodata" or "offline"
    double from = 0;
    double to = 0;       // the end, or the report's end while it lasted
    bool open = false;   // still on at the report's end
};

struct CardReport {
    std::string card, name;
    std::vector<Dropout> dropouts;
    std::optional<int64_t> batt_first, batt_last;   // battery bars at the first and last sample
    double batt_from = 0, batt_to = 0;              // when those samples were taken
};

struct AlertLine {
    double t = 0;
    std::string card, text;
    std::string acked_by;   // "" when never acknowledged in the span
    double acked_at = 0;
};

struct ShowReport {
    std::string show_name;
    double from = 0, to = 0;   // the span the report covers
    std::vector<AlertLine> alerts;   // oldest first
    std::vector<CardReport> cards;   // in the order of their first sample
};

// The report of [now - mins, now] from what the history readers give: timeline (history_since:
// card -> points {t, batt, name, ...}), events (events_since without folding: {t, key, name,
// kind, what}) and the markers of the span (alert and ack markers are used).
ShowReport build_report(const std::string& show_name, const Json& timeline, const Json& events,
                        const std::vector<Marker>& markers, double now, int mins);

// The one page, for the browser's print.
std::string show_report_html(const ShowReport& report);

}  // namespace show
