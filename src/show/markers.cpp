/*
 * Stores the moments of a show in the history database, reads them back and words them for
 * display. Each call on the log connects afresh through _connect, which makes sure the table
 * exists before it is used. add cleans the texts, prunes old rows and inserts the new one in a
 * single transaction; since selects rows, and answer turns them into JSON through marker_json and
 * marker_text. Database errors end in report_bad and an empty result, not in an exception for the
 * caller.
 */
#include "show/markers.h"

#include <algorithm>

#include "common/text.h"
#include "show/history_db.h"

namespace show {
namespace {

const char* const MARKER_SCHEMA =
    "CREATE TABLE IF NOT EXISTS markers (id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL, kind TEXT, key TEXT, "
    "note TEXT, by TEXT);"
    "CREATE INDEX IF NOT EXISTS ix_markers_ts ON markers(ts);";

// Invalid UTF-8 is repaired first, so that trimming and cutting work on whole characters. Line
// breaks and tabs are swapped one for one with spaces, which leaves the length within max.
std::string clean_text(std::string_view s, size_t max) {
    std::string out = common::cut_chars(common::trim(common::to_valid_utf8(s)), max);
    // One line: a note is a moment's label, and the CSV keeps one row per marker.
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return out;
}

std::string with_by(std::string text, const std::string& by) {
    if (!by.empty()) text += " (" + by + ")";
    return text;
}

}  // namespace

// A kind without a branch here falls to the last line: kind "rf" with note "low" by "Ana" reads
// "rf: low (Ana)", and with neither note nor name just "rf".
std::string marker_text(const Marker& m) {
    const std::string& k = m.kind;
    if (k == MARKER_MANUAL) return with_by(m.note.empty() ? "Marker" : "Marker: " + m.note, m.by);
    if (k == MARKER_SCENE) return with_by("Scene recalled: " + m.note, m.by);
    if (k == MARKER_CHAT) return "Chat · " + (m.by.empty() ? std::string("?") : m.by) + ": " + m.note;
    if (k == MARKER_LINECHECK_START) return with_by("Line check started", m.by);
    if (k == MARKER_LINECHECK_STOP)
        return m.note == "auto" ? std::string("Line check ended: every microphone passed") : with_by("Line check stopped", m.by);
    if (k == MARKER_ALERT) return "Alert: " + m.note;
    if (k == MARKER_ACK) return with_by("Acknowledged: " + m.note, m.by);
    return with_by(m.note.empty() ? k : k + ": " + m.note, m.by);
}

Json marker_json(const Marker& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["t"] = m.t;
    j["kind"] = m.kind;
    j["key"] = m.key;
    j["note"] = m.note;
    j["by"] = m.by;
    j["text"] = marker_text(m);
    return j;
}

MarkerLog::MarkerLog(HistoryDb& db) : db_(db) {}

// Older history files have no markers table: it is added on the first connection.
DbConn MarkerLog::_connect() {
    DbConn conn = db_.connect();
    conn.exec(MARKER_SCHEMA);
    return conn;
}

std::optional<Marker> MarkerLog::add(std::string_view kind, std::string_view card, std::string_view note,
                                     std::string_view by, double at) {
    Marker m;
    m.t = at;
    m.kind = clean_text(kind, MARKER_KIND_MAX);
    m.key = clean_text(card, 64);
    m.note = clean_text(note, MARKER_NOTE_MAX);
    m.by = clean_text(by, MARKER_BY_MAX);
    // A kind that is empty after cleaning is turned down before the database is opened, so nullopt
    // here involves no error report.
    if (m.kind.empty()) return std::nullopt;
    std::optional<DbConn> conn;
    try {
        conn.emplace(_connect());
        // IMMEDIATE takes SQLite's write lock at the start, so the pruning and the insert succeed
        // or fail together.
        DbTransaction txn(*conn, "BEGIN IMMEDIATE");
        DbStatement del = conn->prepare("DELETE FROM markers WHERE ts < ?1");
        // The age limit counts back from the new marker's own time, not from the clock.
        del.bind(1, at - RETAIN_HOURS * 3600.0);
        del.step();
        DbStatement ins = conn->prepare("INSERT INTO markers (ts, kind, key, note, by) VALUES (?1, ?2, ?3, ?4, ?5) RETURNING id");
        ins.bind(1, m.t).bind(2, std::string_view(m.kind)).bind(3, std::string_view(m.key));
        ins.bind(4, std::string_view(m.note)).bind(5, std::string_view(m.by));
        if (ins.step()) m.id = ins.column_int(0);
        // Stepping to the end finishes the RETURNING statement, since SQLite refuses to commit
        // while a writing statement is still in progress.
        while (ins.step()) {
        }
        txn.commit();
        return m;
    } catch (const std::exception& e) {
        // The connection closes before the error is reported, because the report may lead to a
        // reset of the database file.
        conn.reset();
        db_.report_bad(e);
        return std::nullopt;
    }
}

std::vector<Marker> MarkerLog::since(double cutoff, int64_t after_id) {
    std::vector<Marker> out;
    std::optional<DbConn> conn;
    try {
        conn.emplace(_connect());
        // The inner query picks the newest rows up to the limit, and the outer one turns them back
        // to oldest first; the id settles equal times.
        DbStatement q = conn->prepare(
            "SELECT id, ts, kind, key, note, by FROM (SELECT * FROM markers WHERE ts >= ?1 AND id > ?2 "
            "ORDER BY ts DESC, id DESC LIMIT ?3) ORDER BY ts, id");
        q.bind(1, cutoff).bind(2, after_id).bind(3, static_cast<int64_t>(MARKERS_MAX));
        while (q.step())
            out.push_back({q.column_int(0), q.column_double(1), std::string(q.column_text(2)), std::string(q.column_text(3)),
                           std::string(q.column_text(4)), std::string(q.column_text(5))});
    } catch (const std::exception& e) {
        conn.reset();
        db_.report_bad(e);
        out.clear();
    }
    return out;
}

Json MarkerLog::answer(int mins, int64_t after_id, double now) {
    std::vector<Marker> list = since(now - mins * 60.0, after_id);
    Json markers = Json::array();
    // Rows are ordered by time, so the highest id need not come first: with id 7 at t=100 and id 8
    // at t=90, last becomes 8. With no rows the caller's after_id comes back unchanged.
    int64_t last = after_id;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        last = std::max(last, it->id);
        markers.push_back(marker_json(*it));
    }
    return Json{{"markers", std::move(markers)}, {"mins", mins}, {"last", last}};
}

}  // namespace show
