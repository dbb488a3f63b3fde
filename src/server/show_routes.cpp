// Routes of the show data: the people on the cards, the history, the alert settings and the
// line check.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/clock.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "show/history_csv.h"
#include "show/history_views.h"

namespace server::handlers {
namespace {

const char* const OK_COMPACT = "{\"ok\":1}";   // these routes answer without a space


Response csv_download(std::string body, const char* file_name) {
    Response r = text_answer(std::move(body), show::CSV_CONTENT_TYPE);
    r.no_store = false;
    r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") + file_name + "\"");
    return r;
}

// Outside text in double quotes for one log line: quotes, backslashes and control characters
// escaped, so a key cannot break the line.
std::string log_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') out.append(1, '\\').append(1, static_cast<char>(ch));
        else if (ch < 0x20 || ch == 0x7F) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        } else out += static_cast<char>(ch);
    }
    return out + "\"";
}

}  // namespace

Response history(RouteContext& c) {
    return json_answer(show::history_since(c.stores.history, show::minutes_param(query_value(c.query, "mins"), 10)));
}

// The event log's filters from the query: card (a card key) and kind (an alert kind).
show::EventFilter event_filter(RouteContext& c) {
    show::EventFilter f;
    f.card = common::cut_chars(common::trim(c.arg("card")), show::KEY_MAX);
    f.kind = common::cut_chars(common::trim(c.arg("kind")), 16);
    f.fold_s = c.state.settings.thresholds.get().hold;   // the alerts' own hold time
    return f;
}

Response eventlog(RouteContext& c) {
    int mins = show::minutes_param(query_value(c.query, "mins"), 240);
    const show::EventFilter filter = event_filter(c);
    const double now = common::now_epoch();
    if (c.arg("csv") == "1")
        return csv_download(c.arg("markers") == "1" ? show::events_csv_with_markers(c.stores.history, c.stores.markers, mins, now, filter)
                                                    : show::events_csv(c.stores.history, mins, now, filter),
                            show::EVENTS_CSV_NAME);
    return json_answer(show::eventlog_answer(c.stores.history, mins, now, filter));
}

// A day of a festival rig is hundreds of megabytes: it is written to an unlinked temporary
// file and streamed from there, so the answer still carries its length.
Response history_csv(RouteContext& c) {
    int mins = show::minutes_param(query_value(c.query, "mins"), show::MINUTES_MAX);
    char name[] = "/tmp/cuelark-timeline-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return csv_download(show::history_csv(c.stores.history, mins), show::TIMELINE_CSV_NAME);
    ::unlink(name);
    auto file = std::shared_ptr<int>(new int(fd), [](int* f) { ::close(*f); delete f; });
    off_t size = 0;
    show::write_history_csv(c.stores.history, mins, common::now_epoch(), [&](std::string_view piece) {
        if (::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size())) size += static_cast<off_t>(piece.size());
    });
    Response r;
    r.content_type = show::CSV_CONTENT_TYPE;
    r.headers = {{"Content-Disposition", std::string("attachment; filename=\"") + show::TIMELINE_CSV_NAME + "\""}};
    r.stream_length = static_cast<uint64_t>(size);
    r.stream = [file, size](RawConnection& conn) {
        char buf[1 << 16];
        off_t at = 0;
        while (at < size) {
            ssize_t n = ::pread(*file, buf, sizeof buf, at);
            if (n <= 0 || !conn.write_all(std::string_view(buf, static_cast<size_t>(n)))) return;
            at += n;
        }
    };
    return r;
}

Response thresholds(RouteContext& c) { return json_answer(c.state.set_thresholds(c.query)); }

Response linecheck_start(RouteContext& c) {
    double now = common::now_epoch();
    c.stores.linecheck.start(query_value(c.query, "min_audio").value_or("20"), now);
    record_marker(c, show::MARKER_LINECHECK_START, "");
    return json_answer(Json{{"ok", 1}, {"linecheck", c.stores.linecheck.status(*c.live.devices(), now)}});
}

Response linecheck_stop(RouteContext& c) {
    double now = common::now_epoch();
    c.stores.linecheck.stop("manual", now);
    record_marker(c, show::MARKER_LINECHECK_STOP, "manual");
    return json_answer(Json{{"ok", 1}, {"linecheck", c.stores.linecheck.status(backends::DeviceMap{}, now)}});
}

Response notify_allow(RouteContext& c) {
    bool on = c.arg("on") == "1";
    if (!c.state.settings.native_alerts.set(on)) common::throw_last_write_failure();
    return json_answer(Json{{"ok", 1}, {"native_alerts", on}});
}

Response label(RouteContext& c) {
    if (c.arg("key").empty()) return empty_answer(400);
    c.stores.people.set_label(c.arg("key"), c.arg("name"));
    return json_text_answer(OK_COMPACT);
}

Response color(RouteContext& c) {
    if (c.arg("key").empty()) return empty_answer(400);
    if (!c.stores.people.set_color(c.arg("key"), c.arg("c"))) return empty_answer(400);
    return json_text_answer(OK_COMPACT);
}

Response group(RouteContext& c) {
    return json_answer(Json{{"ok", 1}, {"groups", c.stores.people.set_group(c.arg("key"), c.arg("g"))}});
}

Response swap(RouteContext& c) {
    return json_answer(Json{{"ok", c.stores.people.swap_person(c.arg("a"), c.arg("b")) ? 1 : 0}});
}

Response photo_upload(RouteContext& c) {
    c.stores.changes.changed();   // counts as a change before anything is checked
    std::string raw_key = c.arg("key");
    std::string key = common::safe_key(raw_key);
    uint64_t declared = c.request.content_length.value_or(0);
    common::log_line("[photo]", "POST from " + c.request.peer + " key=" + log_quoted(raw_key) + " len=" +
                                    c.request.header("content-length").value_or("") + " clear=" + c.arg("clear"));
    // The file is the key plus ".jpg" (and ".tmp" while it is written): a longer key than a
    // file name can hold is bad input, not a failure.
    if (key.empty() || key.size() + std::string_view(".jpg.tmp").size() > NAME_MAX) {
        Response r = empty_answer(400);
        r.close = true;
        return r;
    }
    if (c.arg("clear") == "1") {
        c.stores.people.clear_photo(key);
        return json_text_answer(OK_COMPACT);
    }
    // Streamed from the socket into the photo's temporary: a 40 MB upload is never held whole.
    const uint64_t max = c.route.body.max;
    bool body_ok = declared >= 1 && declared <= max;
    size_t received = 0;
    bool disk_failed = false;
    bool saved = body_ok && c.stores.people.save_photo_streamed(key, [&](const common::PieceWriter& write) {
        body_ok = c.request.read_body_to(max, [&](std::string_view piece) {
            received += piece.size();
            disk_failed = !write(piece);
            return !disk_failed;
        });
        return body_ok;
    });
    if (disk_failed) common::throw_last_write_failure();
    if (!body_ok) {
        common::log_line("[photo]", "REJECTED key=" + key + " len=" + std::to_string(declared));
        return c.too_long();
    }
    if (!saved) common::throw_last_write_failure();
    common::log_line("[photo]", "saved " + key + " (" + std::to_string(received) + " bytes)");
    return json_text_answer(OK_COMPACT);
}

}  // namespace server::handlers
