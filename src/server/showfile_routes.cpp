// Routes of the show files (new, open, save, save as), the history exports through the host's
// save dialog and the problem report. All of them act only for the host itself.
#include <ctime>
#include <stdexcept>

#include "common/clock.h"
#include "common/settings_file.h"
#include "server/lan.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "show/diagnostics.h"
#include "show/history_csv.h"
#include "show/history_views.h"
#include "show/photo_blobs.h"

namespace server::handlers {
namespace {

constexpr int EVENTS_MINUTES_DEFAULT = 240;

Json cancelled_answer() { return Json{{"ok", 0}, {"cancelled", 1}}; }

Json outcome(bool ok, const std::string& path, const std::string& error) {
    return Json{{"ok", ok ? 1 : 0}, {"path", ok ? Json(path) : Json()}, {"error", ok ? "" : error}};
}

std::string local_stamp() { return common::local_time_text(common::now_epoch(), "%Y%m%d-%H%M"); }

// A dialog that did not come to a path: cancelled, refused while another is open, or not
// possible on this computer (the page then offers a download).
Response no_path(const common::DialogOutcome& d) {
    if (d.status == common::DialogStatus::busy)
        return json_answer(Json{{"ok", 0}, {"busy", 1},
                                {"error", "A file dialog is already open on the host computer. Finish or cancel it first."}},
                           409);
    if (d.status == common::DialogStatus::unavailable)
        return json_answer(Json{{"ok", 0}, {"no_dialog", 1}, {"error", d.reason}});
    return json_answer(cancelled_answer());
}

common::DialogOutcome run_dialog(RouteContext& c, const common::DialogRequest& req) {
    return c.state.host_ui.pick_file(req, common::DialogPlaces{c.stores.changes.current_file(), c.stores.show_files.show_folder()});
}

// The save dialog of an export, opening in Documents with a dated name.
common::DialogOutcome export_dialog(RouteContext& c, const char* label, const char* filter, const char* prefix) {
    common::DialogRequest req;
    req.kind = "save";
    req.label = label;
    req.filter = filter;
    req.extension = "csv";
    req.default_name = std::string(prefix) + local_stamp() + ".csv";
    req.start_folder = show::documents_dir();
    return run_dialog(c, req);
}

// Save with an open file writes there; otherwise the dialog picks the path.
Response show_file_op(RouteContext& c, bool open, bool ask) {
    std::optional<std::string> target;
    if (!open && !ask) target = c.stores.changes.current_file();
    if (!target) {
        common::DialogRequest req;
        req.kind = open ? "open" : "save";
        common::DialogOutcome d = run_dialog(c, req);
        if (d.status != common::DialogStatus::chosen) return no_path(d);
        target = d.path;
    }
    try {
        common::WriteFailure failure;
        bool ok = open ? c.stores.show_files.open_show_from(*target) : c.stores.show_files.save_show_to(*target, &failure);
        if (!ok && failure.error) throw common::WriteError(failure);   // answered with the file and why
        return json_answer(outcome(ok, *target, open ? show::NOT_A_SHOW_FILE : "could not write"));
    } catch (const common::WriteError&) {
        throw;   // answered with the file that could not be written
    } catch (const std::exception& e) {
        return json_answer(outcome(false, *target, e.what()));
    }
}

int scene_count(ServerState& state) { return static_cast<int>(state.stores.scenes.scene_index().size()); }

}  // namespace

Response show_new(RouteContext& c) {
    c.stores.show_files.new_show();
    return json_answer(Json{{"ok", 1}});
}

Response show_open(RouteContext& c) { return show_file_op(c, /*open=*/true, /*ask=*/true); }
Response show_save(RouteContext& c) { return show_file_op(c, false, /*ask=*/false); }
Response show_saveas(RouteContext& c) { return show_file_op(c, false, /*ask=*/true); }

// A copy of the show as a download, for a host without a file dialog. The show stays as it
// is: no current file, the unsaved mark kept.
Response show_download(RouteContext& c) {
    auto current = c.stores.changes.current_file();
    std::string name = current ? std::filesystem::path(*current).filename().string() : "";
    if (name.empty()) name = "Untitled.lrk";
    for (char& ch : name)
        if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) ch = '_';
    auto text = c.stores.show_files.export_show_text();
    if (!text) throw std::runtime_error("the show's photos could not be read");   // a route failure
    Response r = text_answer(std::move(*text), "application/json; charset=utf-8");
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return r;
}

Response export_events(RouteContext& c) {
    int mins = show::minutes_param(query_value(c.query, "mins"), EVENTS_MINUTES_DEFAULT);
    common::DialogOutcome d = export_dialog(c, "events", "CSV event log (*.csv)|*.csv", "Cuelark-events-");
    if (d.status != common::DialogStatus::chosen) return no_path(d);
    const std::string* path = &d.path;
    try {
        std::filesystem::path file(*path);
        std::error_code ec;
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return json_answer(outcome(false, *path, ec.message()));
        // Through a temporary file, so a failed export never leaves the chosen file half written.
        std::string csv = c.arg("markers") == "1" ? show::events_csv_with_markers(c.stores.history, c.stores.markers, mins)
                                                  : show::events_csv(c.stores.history, mins);
        if (!show::write_file_atomic(file, csv))
            return json_answer(outcome(false, *path, "could not write " + *path));
        return json_answer(outcome(true, *path, ""));
    } catch (const std::exception& e) {
        return json_answer(outcome(false, *path, e.what()));
    }
}

Response export_csv(RouteContext& c) {
    int mins = show::minutes_param(query_value(c.query, "mins"), show::MINUTES_MAX);
    common::DialogOutcome d = export_dialog(c, "timeline", "CSV timeline (*.csv)|*.csv", "Cuelark-timeline-");
    if (d.status != common::DialogStatus::chosen) return no_path(d);
    const std::string* path = &d.path;
    try {
        bool ok = show::save_history_csv(c.stores.history, *path, mins);
        return json_answer(outcome(ok, *path, "could not write"));
    } catch (const std::exception& e) {
        return json_answer(outcome(false, *path, e.what()));
    }
}

Response diag_report(RouteContext& c) {
    ServerState& s = c.state;
    show::DiagFacts f;
    f.version = VERSION;
    f.codename = CODENAME;
    f.packaged = s.folders.packaged;
    f.demo = c.live.demo;
    f.data_dir = s.folders.data;
    const char* home = std::getenv("HOME");
    f.home_dir = home && *home ? home : ".";
    f.devices = [&live = c.live] { return live.devices(); };
    f.show_file = s.stores.changes.current_file();
    f.scenes = scene_count(s);
    Json active = s.stores.scenes.current().value("name", Json());
    f.active_scene = active.is_string() ? active.get<std::string>() : "";
    f.dirty = s.stores.changes.dirty();
    f.remote = show::remote_json(s.stores.scenes.remote());
    f.follower_last = s.console_link.last_report();
    f.linecheck = [&s](const backends::DeviceMap& devices) { return s.stores.linecheck.status(devices, common::now_epoch()); };
    f.lan_ips = lan_ips();
    f.token = s.token;
    return json_answer(Json{{"text", show::diag_report(f)}});
}

}  // namespace server::handlers

