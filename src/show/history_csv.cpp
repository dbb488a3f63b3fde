/*
 * Turns stored samples and event lists into CSV text. The event exports collect their rows in a
 * vector, sort them by time and return one string. The timeline is instead read row by row from a
 * database statement and handed to a sink in pieces, and both the string and the file export are
 * built on that one writer. Cells from JSON values and cells straight from a table column go
 * through the same text helpers, so quoting is alike in both exports.
 */
#include "common/clock.h"
#include "show/history_csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <vector>

#include "common/numbers.h"
#include "show/history_views.h"

namespace show {
namespace {

// The timeline query selects nine columns for these ten names: ts fills both time and ts, and the
// other eight follow in the order of the SELECT, so a change here needs the same change in both
// queries.
const char* const TIMELINE_HEADER = "time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags\r\n";
const char* const EVENTS_HEADER = "time,card,event\r\n";
// A flush threshold, not a limit: it is tested after a whole row, so a piece ends on a row
// boundary and may run slightly over.
constexpr size_t CSV_CHUNK = 1 << 20;

std::string local_time(double ts) { return common::local_time_text(ts, "%Y-%m-%d %H:%M:%S"); }

// A double quote inside a quoted field is written twice, so 5" mic comes out as "5"" mic".
void append_quoted(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_text_cell(std::string& out, std::string_view text) {
    // The empty test has to come first, since front() on an empty view is undefined. The
    // apostrophe is added before quoting, so it lands inside the quotes: =A1,B1 becomes "'=A1,B1".
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        std::string safe = "'";
        safe += text;
        append_quoted(out, safe);
    } else {
        append_quoted(out, text);
    }
}

void append_cell(std::string& out, const Json& v) {
    if (v.is_null()) return;
    if (v.is_string()) return append_text_cell(out, v.get_ref<const std::string&>());
    // Numbers skip the text path, so -5 stays a plain -5 while the string "-5" gets the
    // apostrophe. Booleans, arrays and objects fall through and are written as their JSON text.
    if (v.is_number()) return common::append_json(out, v);
    append_text_cell(out, common::dump_json(v));
}

// A column as the table holds it, without building a JSON value for it.
void append_column(std::string& out, const DbStatement& row, int col) {
    switch (row.kind(col)) {
        case DbStatement::Kind::null: return;
        case DbStatement::Kind::integer: {
            // The longest 64-bit value, with its sign, takes 20 characters. to_chars writes no
            // terminating zero, hence the append by range.
            char buf[24];
            auto end = std::to_chars(buf, buf + sizeof buf, row.column_int(col)).ptr;
            out.append(buf, end);
            return;
        }
        case DbStatement::Kind::real: return common::append_json(out, Json(row.column_double(col)));
        case DbStatement::Kind::text: return append_text_cell(out, row.column_text(col));
    }
}

}  // namespace

std::string csv_cell(const Json& value) {
    std::string out;
    append_cell(out, value);
    return out;
}

namespace {

struct EventRow {
    double t;
    Json card;
    Json what;
};

std::string event_rows_csv(std::vector<EventRow>& rows) {
    // The stable sort keeps rows with equal times in the order they were added, so a marker stays
    // behind an event of the same moment.
    std::stable_sort(rows.begin(), rows.end(), [](const EventRow& a, const EventRow& b) { return a.t < b.t; });
    std::string out = EVENTS_HEADER;
    for (const auto& r : rows) {
        out += local_time(r.t);
        out += ',';
        append_cell(out, r.card);
        out += ',';
        append_cell(out, r.what);
        out += "\r\n";
    }
    return out;
}

// The event log's rows, oldest first (the 500 newest events, reversed).
std::vector<EventRow> event_rows(HistoryDb& db, int mins, double now, const EventFilter& filter) {
    Json events = events_since(db, mins, now, filter);
    std::vector<EventRow> rows;
    rows.reserve(events.size());
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const Json& e = *it;
        Json name = e.value("name", Json());
        // A missing, null or empty name falls back to the card's key, and a missing key to an
        // empty cell.
        bool unnamed = name.is_null() || (name.is_string() && name.get_ref<const std::string&>().empty());
        rows.push_back({e.value("t", 0.0), unnamed ? e.value("key", Json("")) : name, e.value("msg", Json(""))});
    }
    return rows;
}

}  // namespace

std::string events_csv(HistoryDb& db, int mins, double now, const EventFilter& filter) {
    std::vector<EventRow> rows = event_rows(db, mins, now, filter);
    return event_rows_csv(rows);
}

std::string events_csv_with_markers(HistoryDb& db, MarkerLog& markers, int mins, double now, const EventFilter& filter) {
    std::vector<EventRow> rows = event_rows(db, mins, now, filter);
    // Markers are the show's own lines: a kind asked for leaves them out, a card keeps its own.
    for (const Marker& m : markers.since(now - mins * 60.0))
        if (filter.kind.empty() && (filter.card.empty() || m.key == filter.card)) rows.push_back({m.t, Json(m.key), Json(marker_text(m))});
    // The markers were appended behind the events, so it is the sort in here that puts them in
    // their place.
    return event_rows_csv(rows);
}

bool write_history_csv(HistoryDb& db, int mins, double now, const std::function<void(std::string_view)>& sink) {
    const double cutoff = now - mins * 60.0;
    // The header waits in the buffer and leaves with the first piece, so a span without rows still
    // gives a valid table.
    std::string out = TIMELINE_HEADER;
    std::optional<DbConn> conn;
    try {
        conn.emplace(db.connect());
        std::optional<std::pair<int64_t, int64_t>> span;
        bool indexed = false;
        // The callback only copies the rowid span, because the index pointer is lent for the
        // duration of the call. The view must outlive the query below: it keeps the table as it
        // was when the span was taken.
        auto view = db.read_view(*conn, [&](const TickIndex* index) {
            if (!index) return;
            indexed = true;
            span = index->rowids_after(cutoff);
        });
        // With the index the rows after the cutoff are one rowid span in time order, so no sort.
        std::optional<DbStatement> q;
        // There are three cases: no index means a sorted query by ts, an index with a span means a
        // rowid range, and an index without a span leaves q empty, so only the header is written.
        if (!indexed) {
            q.emplace(conn->prepare("SELECT ts, key, name, rf, qual, af, batt, online, flags FROM samples "
                                    "WHERE ts > ?1 ORDER BY ts, rowid"));
            q->bind(1, cutoff);
        } else if (span) {
            q.emplace(conn->prepare("SELECT ts, key, name, rf, qual, af, batt, online, flags FROM samples "
                                    "WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid"));
            q->bind(1, span->first).bind(2, span->second);
        }
        // Every row of a tick shares its time: format it once per tick.
        double last_ts = NAN;
        std::string time_cells;
        while (q && q->step()) {
            double ts = q->column_double(0);
            // NAN equals nothing, so the first row always fills time_cells. The cached text holds
            // both the local time and the raw ts.
            if (!(ts == last_ts)) {
                last_ts = ts;
                time_cells = local_time(ts);
                time_cells += ',';
                append_column(time_cells, *q, 0);
            }
            out += time_cells;
            for (int col = 1; col < 9; ++col) {
                out += ',';
                append_column(out, *q, col);
            }
            out += "\r\n";
            if (out.size() >= CSV_CHUNK) {
                sink(out);
                out.clear();
            }
        }
        // Ends the read transaction before the last piece is handed over, so a slow sink does not
        // prolong it there.
        view->commit();
        sink(out);
        return true;
    } catch (const std::exception& e) {
        // Unwinding has already destroyed the statement and the view, so the connection can close
        // now. That must happen before report_bad, which may rename the database file.
        conn.reset();
        db.report_bad(e);
        return false;
    }
}

std::string history_csv(HistoryDb& db, int mins, double now) {
    std::string csv;
    // Rows gathered before an error are dropped, so the result is either complete or the header
    // alone.
    if (!write_history_csv(db, mins, now, [&](std::string_view piece) { csv += piece; })) csv = TIMELINE_HEADER;
    return csv;
}

std::string history_csv(HistoryDb& db, std::string_view mins, double now) {
    auto v = common::parse_int(mins);
    // Clamped as 64 bits before narrowing to int, so a huge number cannot wrap: 0 gives 1 and 5000
    // gives 1440.
    int m = v ? static_cast<int>(std::clamp<int64_t>(*v, 1, MINUTES_MAX)) : MINUTES_MAX;
    return history_csv(db, m, now);
}

bool save_history_csv(HistoryDb& db, const std::filesystem::path& path, int mins, double now) {
    if (path.empty()) return false;
    std::error_code ec;
    // An error here is ignored because opening the file below then fails and returns false.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        // Binary mode keeps the CR LF row ends as they are. The enclosing block closes the stream
        // before the rename.
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        bool ok = write_history_csv(db, mins, now, [&](std::string_view piece) { file.write(piece.data(), piece.size()); });
        if (!ok) {   // as history_csv gives it: the header alone
            file.close();
            file.open(tmp, std::ios::binary | std::ios::trunc);
            file << TIMELINE_HEADER;
        }
        // Pushes buffered bytes out so that a full disk shows in the stream state before the
        // rename replaces an existing file.
        file.flush();
        if (!file) {
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace show
