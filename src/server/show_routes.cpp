// Routes of the show data: the people on the cards, the history, the alert settings and the
// line check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "show/history_csv.h"
#include "show/history_views.h"

namespace server::handlers {
namespace {

constexpr uint64_t PHOTO_MAX_BYTES = 40'000'000;
const char* const OK_COMPACT = "{\"ok\":1}";   // these routes answer without a space

std::string _q(const RouteContext& c, const std::string& name) { return query_value(c.query, name).value_or(""); }

Response _csv_download(std::string body, const char* file_name) {
    Response r = text_answer(std::move(body), show::CSV_CONTENT_TYPE);
    r.no_store = false;
    r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"") + file_name + "\"");
    return r;
}

}  // namespace

Response history(RouteContext& c) {
    return json_answer(show::history_since(c.state.history, show::minutes_param(query_value(c.query, "mins"), 10)));
}

Response eventlog(RouteContext& c) {
    int mins = show::minutes_param(query_value(c.query, "mins"), 240);
    if (_q(c, "csv") == "1") return _csv_download(show::events_csv(c.state.history, mins), show::EVENTS_CSV_NAME);
    return json_answer(show::eventlog_answer(c.state.history, mins));
}

// A day of a festival rig is hundreds of megabytes: it is written to an unlinked temporary
// file and streamed from there, so the answer still carries its length.
Response history_csv(RouteContext& c) {
    int mins = show::minutes_param(query_value(c.query, "mins"), show::MINUTES_MAX);
    char name[] = "/tmp/cuelark-timeline-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return _csv_download(show::history_csv(c.state.history, mins), show::TIMELINE_CSV_NAME);
    ::unlink(name);
    auto file = std::shared_ptr<int>(new int(fd), [](int* f) { ::close(*f); delete f; });
    off_t size = 0;
    show::write_history_csv(c.state.history, mins, common::now_epoch(), [&](std::string_view piece) {
        if (::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size())) size += static_cast<off_t>(piece.size());
    });
    Response r;
    r.content_type = show::CSV_CONTENT_TYPE;
    r.headers = {{"Content-Disposition", std::string("attachment; filename=\"") + show::TIMELINE_CSV_NAME + "\""},
                 {"Content-Length", std::to_string(size)}};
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
    c.state.linecheck.start(query_value(c.query, "min_audio").value_or("20"), now);
    return json_answer(Json{{"ok", 1}, {"linecheck", c.state.linecheck.status(*c.state.devices(), now)}});
}

Response linecheck_stop(RouteContext& c) {
    double now = common::now_epoch();
    c.state.linecheck.stop("manual", now);
    return json_answer(Json{{"ok", 1}, {"linecheck", c.state.linecheck.status(backends::DeviceMap{}, now)}});
}

Response notify_allow(RouteContext& c) {
    return json_answer(Json{{"ok", 1}, {"native_alerts", c.state.set_native_alerts(_q(c, "on") == "1")}});
}

Response label(RouteContext& c) {
    if (_q(c, "key").empty()) return empty_answer(400);
    if (!c.state.people.set_label(_q(c, "key"), _q(c, "name"))) throw std::runtime_error("labels.json could not be written");
    return json_text_answer(OK_COMPACT);
}

Response color(RouteContext& c) {
    if (_q(c, "key").empty()) return empty_answer(400);
    auto saved = c.state.people.set_color(_q(c, "key"), _q(c, "c"));
    if (!saved) return empty_answer(400);
    if (!*saved) throw std::runtime_error("colors.json could not be written");
    return json_text_answer(OK_COMPACT);
}

Response group(RouteContext& c) {
    return json_answer(Json{{"ok", 1}, {"groups", c.state.people.set_group(_q(c, "key"), _q(c, "g"))}});
}

Response swap(RouteContext& c) {
    return json_answer(Json{{"ok", c.state.people.swap_person(_q(c, "a"), _q(c, "b")) ? 1 : 0}});
}

Response photo_upload(RouteContext& c) {
    c.state.changes.changed();   // counts as a change before anything is checked
    std::string key = common::safe_key(_q(c, "key"));
    bool clear = _q(c, "clear") == "1";
    uint64_t declared = c.request.content_length.value_or(0);
    common::log_line("[photo]", "upload from " + c.request.peer + " key=" + key + " length=" + std::to_string(declared) +
                                    " clear=" + (clear ? "1" : "0"));
    if (key.empty()) {
        Response r = empty_answer(400);
        r.close = true;
        return r;
    }
    if (clear) {
        c.state.people.clear_photo(key);
        return json_text_answer(OK_COMPACT);
    }
    std::optional<std::string> body;
    if (declared >= 1 && declared <= PHOTO_MAX_BYTES) body = c.request.read_body(PHOTO_MAX_BYTES);
    if (!body) {
        common::log_line("[photo]", "rejected " + key + ": length " + std::to_string(declared));
        Response r = empty_answer(413);
        r.close = true;
        return r;
    }
    if (!c.state.people.save_photo(key, *body)) throw std::runtime_error("photo could not be written");
    common::log_line("[photo]", "saved " + key + " (" + std::to_string(body->size()) + " bytes)");
    return json_text_answer(OK_COMPACT);
}

}  // namespace server::handlers
