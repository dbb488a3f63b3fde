// The history as CSV downloads: the event log and the timeline. Fields separated by ",",
// rows ended by CR LF, quoted only when needed, no byte-order mark, and every text cell made
// safe from spreadsheet formulas.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "show/history_db.h"
#include "show/history_views.h"
#include "show/markers.h"

namespace show {

inline const char* const CSV_CONTENT_TYPE = "text/csv; charset=utf-8";
inline const char* const EVENTS_CSV_NAME = "Cuelark-events.csv";
inline const char* const TIMELINE_CSV_NAME = "Cuelark-timeline.csv";

// One cell: text starting with "=", "+", "-", "@", a tab or a carriage return gets a "'" in
// front; numbers in their shortest round-trip form (a real keeps its fraction); null is empty.
// Quoted when it holds a comma, a double quote or a line break.
std::string csv_cell(const Json& value);

// time,card,event rows of events_since(mins), oldest first, times in local time.
std::string events_csv(HistoryDb& db, int mins, double now = common::now_epoch(), const EventFilter& filter = {});
// The same with the timeline markers of those minutes as rows of their own, in time order:
// the card key ("" for the whole show) and the marker's text ("Marker: walk test starts").
std::string events_csv_with_markers(HistoryDb& db, MarkerLog& markers, int mins, double now = common::now_epoch(),
                                    const EventFilter& filter = {});

// time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags rows after now minus mins
// minutes, oldest first. Only the header on a database error.
std::string history_csv(HistoryDb& db, int mins, double now = common::now_epoch());
// mins as the query gives it: a whole number clamped to 1..1440, anything else 1440.
std::string history_csv(HistoryDb& db, std::string_view mins, double now = common::now_epoch());

// The timeline CSV in pieces, for a file or a chunked answer; false (after the header and
// possibly some rows) on a database error.
bool write_history_csv(HistoryDb& db, int mins, double now, const std::function<void(std::string_view)>& sink);

// The timeline CSV to path (through path + ".tmp"), creating its folder. False for an empty
// path or a file that cannot be written.
bool save_history_csv(HistoryDb& db, const std::filesystem::path& path, int mins,
                      double now = common::now_epoch());

}  // namespace show
