// Timeline markers: the moments of a show worth seeing beside every channel's timeline (scene
// recalls, chat messages, line checks, alerts and their acknowledgements, and the notes the
// crew drops by hand). Kept in the history database's own table, so they survive a restart,
// go with the history's 24 hours and appear in the event log and its CSV.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"

namespace show {

class HistoryDb;
class DbConn;

// The kinds the system records; others (an alert feed's) are kept as given.
inline const char* const MARKER_MANUAL = "manual";
inline const char* const MARKER_SCENE = "scene";
inline const char* const MARKER_CHAT = "chat";
inline const char* const MARKER_LINECHECK_START = "linecheck_start";
inline const char* const MARKER_LINECHECK_STOP = "linecheck_stop";
inline const char* const MARKER_ALERT = "alert";
inline const char* const MARKER_ACK = "ack";

constexpr size_t MARKER_NOTE_MAX = 200;   // characters of a note
constexpr size_t MARKER_KIND_MAX = 24;
constexpr size_t MARKER_BY_MAX = 24;
constexpr size_t MARKERS_MAX = 500;       // markers in one answer, the newest

struct Marker {
    int64_t id = 0;
    double t = 0;
    std::string kind;
    std::string key;    // the card it is about; "" for the whole show
    std::string note;
    std::string by;     // who made it: a crew name, "Host", "console", ...
};

// How the event log reads a marker: "Scene recalled: Act 2", "Chat · Ana: doors in 5",
// "Line check started", "Marker: walk test starts", ...
std::string marker_text(const Marker& m);
// {id, t, kind, key, note, by, text}
Json marker_json(const Marker& m);

// Threads: any; every call opens a connection of its own (SQLite's locking orders them
// against the history logger).
class MarkerLog {
public:
    explicit MarkerLog(HistoryDb& db);

    // Stores a marker (kind, note and by cut to their limits) and drops those older than the
    // history keeps; the stored marker, or nullopt when the database failed.
    std::optional<Marker> add(std::string_view kind, std::string_view card, std::string_view note,
                              std::string_view by, double at = common::now_epoch());

    // Markers at or after cutoff with an id above after_id, oldest first; the newest
    // MARKERS_MAX of them. Empty on a database error.
    std::vector<Marker> since(double cutoff, int64_t after_id = 0);
    // GET /markers: {"markers": newest first, "mins": mins, "last": the newest id or 0}.
    Json answer(int mins, int64_t after_id, double now = common::now_epoch());

private:
    DbConn _connect();

    HistoryDb& db_;
};

}  // namespace show
