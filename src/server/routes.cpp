#include "server/routes.h"

#include <deque>

#include "common/clock.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "rf/backups.h"
#include "server/access.h"
#include "server/host_settings.h"
#include "server/live.h"
#include "server/server_state.h"
#include "server/status.h"
#include "show/photo_blobs.h"
#include "show/plan.h"

namespace server {

// An absent name and an empty value look the same here. Handlers that must tell them apart call
// query_value themselves.
std::string RouteContext::arg(const std::string& name) const { return query_value(query, name).value_or(""); }

// A body of exactly the limit passes: with 40000000 allowed, 40000001 is the first length over it.
// A request without a declared length is not over the limit.
bool RouteContext::body_over_limit() const { return request.content_length && *request.content_length > route.body.max; }

Response RouteContext::too_long() const {
    Response r = route.body.too_long ? json_text_answer(route.body.too_long, 413) : empty_answer(413);
    // The body has not been read, so on a kept connection its bytes would be taken for the next
    // request.
    r.close = true;
    return r;
}

std::string RouteContext::text_body() {
    // A row without a body rule has max 0 and ends here, so a new route that needs its body must
    // name a limit in the table.
    if (!request.content_length || *request.content_length == 0 || route.body.max == 0) return "";
    // Asked even over the limit: the frame then reads nothing and closes after the answer.
    auto body = request.read_body(route.body.max);
    return body ? common::to_valid_utf8(*body, /*replace=*/false) : "";
}

Json RouteContext::json_body() {
    std::string text = text_body();
    if (text.empty()) return Json::object();
    Json parsed = common::parse_json(text);
    // Only text that fails to parse becomes {}. Valid JSON of another kind, such as [1,2], is
    // returned as it is, so a handler has to check the type before it looks up keys.
    return parsed.is_discarded() ? Json::object() : parsed;
}

namespace {

Response page(RouteContext& c) { return text_answer(c.state.page, "text/html; charset=utf-8"); }
Response scenes_page(RouteContext& c) { return text_answer(c.state.scenes_page, "text/html; charset=utf-8"); }

// Both answers go out from the bytes the status writer keeps, without a copy.
Response status(RouteContext& c) {
    // The empty text only sets the status, the JSON type and no_store; the bytes themselves come
    // through shared_body.
    Response r = json_text_answer(std::string());
    r.shared_body = {status_answer(c.state, c.loopback, query_value(c.query, "rev"))};
    return r;
}

Response meters(RouteContext& c) {
    Response r = json_text_answer(std::string());
    r.shared_body = {meters_answer(c.state)};
    return r;
}

// Switching never stops a backend: the live client keeps polling in demo mode. The optional
// `by` (the name the switching screen goes by) is kept with the peer for /mode.
Response toggle(RouteContext& c) {
    // Anything other than demo=1, a missing parameter included, switches to live data.
    bool demo = query_value(c.query, "demo") == "1";
    c.live.demo = demo;
    if (!demo) c.live.current_client();   // the live client is built on the first live request
    c.stores.changes.changed(false);
    c.state.settings.mode_switch.set(Json{{"demo", demo},
                                 {"by", common::clean_name(c.arg("by"), 24)},
                                 {"host", c.loopback},
                                 {"from", c.request.peer},
                                 {"at", common::now_epoch()}});
    return json_answer(Json{{"demo", demo}});
}

// The last switch, with the mode as it is now.
Response mode(RouteContext& c) {
    Json r = c.state.settings.mode_switch.get();
    // The running flag replaces the recorded one, so the answer gives the present mode even if the
    // flag was set other than by toggle.
    r["demo"] = c.live.demo.load();
    return json_answer(r);
}

// key "10.10.21.10:1": the address and, when the rest is all digits, the channel.
Response identify(RouteContext& c) {
    std::string key = c.arg("key");
    size_t colon = key.find(':');
    // Without a colon find gives npos and substr takes the whole key as the address.
    std::string ip = key.substr(0, colon);
    std::optional<int> channel;
    if (colon != std::string::npos) {
        std::string rest = key.substr(colon + 1);
        // At most eight digits, so the largest value is 99999999. That fits an int, and std::stoi,
        // which stands outside the try below, cannot throw. With other text after the colon the
        // channel stays empty and the address is still used.
        if (!rest.empty() && rest.size() < 9 && rest.find_first_not_of("0123456789") == std::string::npos)
            channel = std::stoi(rest);
    }
    bool ok = false;
    // A backend that throws gives ok 0 with status 200; uncaught, the exception would leave
    // handle_request and no answer would come from it.
    try {
        ok = c.live.current_client().identify(ip, channel);
    } catch (const std::exception&) {
        ok = false;
    }
    return json_answer(Json{{"ok", ok ? 1 : 0}});
}

Response purge(RouteContext& c) {
    int removed = 0;
    try {
        removed = c.live.current_client().purge_offline();
    } catch (const std::exception&) {
        removed = 0;
    }
    // Called whether or not something was removed, also after a failed purge.
    c.stores.changes.changed(false);
    return json_answer(Json{{"ok", 1}, {"removed", removed}});
}

const char* const HOST_ONLY = R"({"ok": 0, "error": "Set on the host computer"})";
const char* const SHOW_FILES_HOST_ONLY = R"({"ok": 0, "error": "Open / Save run on the host computer"})";
const char* const EXPORT_HOST_ONLY = R"({"ok": 0, "error": "Export runs on the host computer"})";
const char* const NEW_SHOW_HOST_ONLY = R"({"ok": 0, "error": "New show runs on the host computer"})";
const char* const PLOT_HOST_ONLY = R"({"ok": 0, "error": "The plot is edited on the host computer"})";
const char* const HOST_NAME_HOST_ONLY = R"({"ok": 0, "error": "The host name is set on the host computer"})";


// The 413 body of a refusing route, which tells the page the limit. Called only while the
// table is built.
const char* too_long_json(const std::string& error, uint64_t max) {
    // The returned pointer has to outlive the table row that stores it. A deque leaves its
    // elements in place on push_back, whereas a growing vector would move them and leave the
    // pointers of short strings dangling. There is no lock: the calls come from the initialisation
    // of the static table, which the language runs on one thread at a time.
    static std::deque<std::string> kept;
    kept.push_back(common::dump_json(Json{{"ok", 0}, {"error", error}, {"max_bytes", max}}));
    return kept.back().c_str();
}

// The audio stream's row is the GET that asks for the WebSocket upgrade; a plain GET of the
// path is unknown.
bool websocket_upgrade(const Request& r) {
    auto upgrade = r.header("upgrade");
    // The whole value is compared without regard to case: "WebSocket" matches, a list such as
    // "websocket, h2c" does not.
    return upgrade && common::to_lower_ascii(*upgrade) == "websocket";
}

Response refuse(const Refusal& r) {
    // A null body means an answer with no content; other bodies are sent as JSON, so refusal texts
    // in the table must be valid JSON.
    if (!r.body) return empty_answer(r.status);
    return json_text_answer(r.body, r.status);
}

Response unsupported(const std::string& method) {
    // Only the first 20 characters of the method are repeated, which bounds the size of the page.
    Response r = text_answer("<!DOCTYPE html>\n<html><body><h1>Error response</h1><p>Error code: 501</p>"
                             "<p>Message: Unsupported method ('" + method.substr(0, 20) + "').</p></body></html>\n",
                             "text/html;charset=utf-8", 501);
    // text_answer has set no_store, which is taken back here. The connection closes because a body
    // that came with the unknown method is not read.
    r.no_store = false;
    r.close = true;
    return r;
}

bool passes_origin(const Request& r) {
    auto origin = r.header("origin");
    auto host = r.header("host");
    // A null pointer tells origin_ok that the header is absent, which is different from an empty
    // value. The pointers refer to the locals above and are good only for this call.
    return origin_ok(origin ? &*origin : nullptr, host ? &*host : nullptr);
}

int count_headers(const Request& r, std::string_view name) {
    int n = 0;
    // The comparison gives 0 or 1. It is case-sensitive, so name must be given in lower case, as
    // request_from_head stores the names.
    for (const auto& h : r.headers) n += h.first == name;
    return n;
}

}  // namespace

Decision decide(const std::string& token, const Request& request) {
    Decision d;
    const std::string& method = request.method;
    if (method != "GET" && method != "HEAD" && method != "POST") {
        d.answer = unsupported(method);
        return d;
    }
    // Only one of each is checked, so a second could say something else.
    if (count_headers(request, "host") > 1 || count_headers(request, "origin") > 1) {
        d.answer = empty_answer(400);
        d.answer.close = true;
        return d;
    }
    auto host = request.header("host");
    if (!host_header_ok(host ? &*host : nullptr)) {
        d.answer = empty_answer(421);
        return d;
    }
    if (!passes_origin(request)) {
        d.answer = empty_answer(403);
        return d;
    }

    d.query = parse_query(request.query);
    // The host's own powers: the host itself, under a name of its own, and not a page of some
    // other origin open in its browser. A LAN name that resolves to the host would otherwise
    // give any page served under it the host's powers.
    auto origin = request.header("origin");
    d.loopback = is_loopback_peer(request.peer) && host_names_this_machine(host ? &*host : nullptr) &&
                 origin_names_this_host(origin ? &*origin : nullptr, host ? &*host : nullptr);
    auto k = query_value(d.query, "k");
    d.paired = d.loopback || (k && token_ok(*k, token));
    const bool post = method == "POST";
    if (post && !d.paired && !remote_control_path(request.path)) {
        d.answer = json_text_answer(PAIRING_ERROR_BODY, 403);
        return d;
    }

    const char* table_method = post ? "POST" : "GET";
    for (const auto& route : routes()) {
        if (request.path != route.path || std::string_view(route.method) != table_method) continue;
        if (route.applies && !route.applies(request)) continue;
        bool allowed = route.access == Access::open || (route.access == Access::paired && d.paired) ||
                       (route.access == Access::loopback && d.loopback);
        if (allowed) d.route = &route;
        else d.answer = refuse(route.refusal);
        return d;
    }
    d.answer = empty_answer(404);
    return d;
}

// Derived from the table, so marking a POST row open also lifts the pairing guard in decide for
// its path. At present /remote/recall is the one such row.
bool remote_control_path(const std::string& path) {
    for (const auto& route : routes())
        if (route.access == Access::open && std::string_view(route.method) == "POST" && path == route.path) return true;
    return false;
}

const std::vector<Route>& routes() {
    using namespace handlers;
    const BodyRule json_ignored{JSON_BODY_MAX, OverLimit::ignore};   // over the limit: {} and close
    const BodyRule json_refused{JSON_BODY_MAX, OverLimit::refuse};   // over the limit: 413 and close
    static const std::vector<Route> table = {
        // GET, in the order they are tested (it matters only for /audiows).
        {"GET", "/audiows", Access::paired, {403}, audio_ws, {}, websocket_upgrade},
        {"GET", "/audio/devices", Access::paired, {403}, audio_devices},
        {"GET", "/net/firewall", Access::loopback, {200, "{}"}, net_firewall},
        {"GET", "/startup", Access::loopback, {200, R"({"pending": false})"}, startup_get},
        {"GET", "/update/check", Access::loopback, {403, "{}"}, update_check},
        {"GET", "/diag/report", Access::loopback, {403, "{}"}, diag_report},
        {"GET", "/rf/scan", Access::paired, {403}, rf_scan},
        {"GET", "/rf/suggest", Access::paired, {403}, rf_suggest},
        {"GET", "/rf/analyzer", Access::paired, {403}, rf_analyzer_get},
        {"GET", "/chat", Access::paired, {403}, chat_get},
        {"GET", "/history.csv", Access::paired, {403}, history_csv},
        {"GET", "/sennheiser/config", Access::paired, {403}, sennheiser_config_get},
        {"GET", "/outputs/config", Access::paired, {403}, outputs_config_get},
        {"GET", "/card.txt", Access::paired, {403}, card_text},
        {"GET", "/metrics", Access::paired, {403}, metrics},
        {"GET", "/overview.json", Access::paired, {403}, overview_json},
        {"GET", "/overview", Access::open, {}, overview_page},
        {"GET", "/location", Access::paired, {403}, location_get},
        {"GET", "/backups", Access::paired, {403}, backups_get},
        {"GET", "/snapshots", Access::paired, {403}, snapshots_get},
        {"GET", "/plot", Access::paired, {403}, plot_get},
        {"GET", "/plot/cards", Access::paired, {403}, plot_cards},
        {"GET", "/plot/print", Access::paired, {403}, plot_print},
        {"GET", "/plan", Access::paired, {403}, plan_get},
        {"GET", "/plan.csv", Access::paired, {403}, plan_csv},
        {"GET", "/plan/rig.csv", Access::paired, {403}, plan_rig_csv},
        {"GET", "/report", Access::paired, {403}, show_report},
        {"GET", "/remote/scenes", Access::open, {}, remote_scenes},
        {"GET", "/remote/current", Access::open, {}, remote_current},
        {"GET", "/events", Access::loopback, {403}, events},
        {"GET", "/doc", Access::open, {}, doc},
        {"GET", "/tv/status", Access::open, {}, tv_status},
        {"GET", "/", Access::open, {}, page},
        {"GET", "/scenes", Access::open, {}, scenes_page},
        {"GET", "/status", Access::paired, {403}, status},
        {"GET", "/meters", Access::paired, {403}, meters},
        {"GET", "/history", Access::paired, {403}, history},
        {"GET", "/eventlog", Access::paired, {403}, eventlog},
        {"GET", "/net", Access::paired, {403}, net},
        {"GET", "/host/label", Access::loopback, {200, "{}"}, host_label_get},
        {"GET", "/qr", Access::paired, {403}, qr},
        {"GET", "/photo", Access::paired, {403}, photo},
        {"GET", "/manifest.webmanifest", Access::open, {}, manifest},
        {"GET", "/favicon.svg", Access::open, {}, favicon},
        {"GET", "/icon.png", Access::open, {}, icon},
        // Who last switched between demo and live data, and a show copy for a host without a
        // file dialog.
        {"GET", "/mode", Access::paired, {403}, mode},
        {"GET", "/show/download", Access::loopback, {403, SHOW_FILES_HOST_ONLY}, show_download},

        // POST: every one but the open rows needs pairing, checked before the path.
        {"POST", "/toggle", Access::paired, {}, toggle},
        {"POST", "/devices/purge", Access::paired, {}, purge},
        {"POST", "/sennheiser/diag", Access::paired, {}, sennheiser_diag},
        {"POST", "/thresholds", Access::paired, {}, thresholds},
        {"POST", "/g3/calibrate", Access::paired, {}, g3_calibrate},
        {"POST", "/linecheck/start", Access::paired, {}, linecheck_start},
        {"POST", "/linecheck/stop", Access::paired, {}, linecheck_stop},
        {"POST", "/notify/allow", Access::paired, {}, notify_allow},
        {"POST", "/net/firewall/fix", Access::paired, {}, net_firewall_fix},     // acts for the host only
        {"POST", "/startup/prompt", Access::paired, {}, startup_prompt_set},     // changes for the host only
        {"POST", "/update/pref", Access::loopback, {403, R"({"ok": 0})"}, update_pref},
        {"POST", "/sennheiser/config", Access::paired, {}, sennheiser_config_set, json_refused},
        {"POST", "/outputs/config", Access::paired, {}, outputs_config_set, json_refused},
        {"POST", "/location", Access::paired, {}, location_set},
        {"POST", "/tv/prefs", Access::loopback, {403, HOST_ONLY}, tv_prefs},
        {"POST", "/country", Access::loopback, {403, HOST_ONLY}, country},
        {"POST", "/hd", Access::loopback, {403, HOST_ONLY}, hd},
        {"POST", "/rf/analyzer", Access::loopback, {403, HOST_ONLY}, rf_analyzer_set},
        // A paste over the limit is refused whole, so the stored list stays.
        {"POST", "/backups", Access::paired, {}, backups_set,
         {rf::BACKUP_BODY_MAX_BYTES, OverLimit::refuse,
          too_long_json("The paste is too long: at most " + std::to_string(rf::BACKUP_BODY_MAX_BYTES) +
                            " bytes (about 200 kB) can be pasted at once.",
                        rf::BACKUP_BODY_MAX_BYTES)}},
        {"POST", "/show/new", Access::loopback, {403, NEW_SHOW_HOST_ONLY}, show_new},
        {"POST", "/host/label", Access::loopback, {403, HOST_NAME_HOST_ONLY}, host_label_set},
        {"POST", "/net/setup", Access::loopback, {403, HOST_ONLY}, net_setup},
        {"POST", "/chat/send", Access::paired, {}, chat_send},
        {"POST", "/export/events", Access::loopback, {403, EXPORT_HOST_ONLY}, export_events},
        {"POST", "/export/csv", Access::loopback, {403, EXPORT_HOST_ONLY}, export_csv},
        {"POST", "/show/open", Access::loopback, {403, SHOW_FILES_HOST_ONLY}, show_open},
        {"POST", "/show/save", Access::loopback, {403, SHOW_FILES_HOST_ONLY}, show_save},
        {"POST", "/show/saveas", Access::loopback, {403, SHOW_FILES_HOST_ONLY}, show_saveas},
        {"POST", "/tv/update", Access::paired, {}, tv_update},
        {"POST", "/identify", Access::paired, {}, identify},
        {"POST", "/audio/patch", Access::paired, {}, audio_patch},
        {"POST", "/label", Access::paired, {}, label},
        {"POST", "/swap", Access::paired, {}, swap},
        {"POST", "/view", Access::paired, {}, view_patch, json_ignored},
        {"POST", "/snapshots/archive", Access::paired, {}, snapshots_archive},
        {"POST", "/snapshots/save", Access::paired, {}, snapshots_save},
        {"POST", "/snapshots/load", Access::paired, {}, snapshots_load},
        {"POST", "/snapshots/delete", Access::paired, {}, snapshots_delete},
        {"POST", "/snapshots/rename", Access::paired, {}, snapshots_rename},
        {"POST", "/snapshots/update", Access::paired, {}, snapshots_update},
        // An order over the limit is refused whole: an unread order must not renumber every scene.
        {"POST", "/snapshots/reorder", Access::paired, {}, snapshots_reorder,
         {JSON_BODY_MAX, OverLimit::refuse,
          too_long_json("The order is too long: at most " + std::to_string(JSON_BODY_MAX) + " bytes.", JSON_BODY_MAX)}},
        {"POST", "/console/discover", Access::paired, {}, console_discover},
        {"POST", "/console/config", Access::paired, {}, console_config},
        {"POST", "/remote/allow", Access::paired, {}, remote_allow},
        {"POST", "/plot/cell", Access::loopback, {403, PLOT_HOST_ONLY}, plot_cell},
        // A file over the limit is refused whole, so the plan stays as it was.
        {"POST", "/plan", Access::paired, {}, plan_set,
         {show::PLAN_CSV_MAX_BYTES, OverLimit::refuse,
          too_long_json("The plan is too long: at most " + std::to_string(show::PLAN_CSV_MAX_BYTES / 1000) + " kB can be imported.",
                        show::PLAN_CSV_MAX_BYTES)}},
        {"POST", "/plan/apply", Access::paired, {}, plan_apply},
        {"POST", "/remote/recall", Access::open, {}, remote_recall},   // gated by the remote-recall switch
        {"POST", "/ui/command", Access::paired, {}, ui_command},
        {"POST", "/group", Access::paired, {}, group},
        {"POST", "/color", Access::paired, {}, color},
        {"POST", "/photo", Access::paired, {}, photo_upload, {show::PHOTO_MAX_BYTES, OverLimit::refuse}},
        // Trusting a receiver's new certificate.
        {"POST", "/sennheiser/trust", Access::paired, {}, sennheiser_trust, json_refused},

        // Timeline markers and the battery forecast.
        {"GET", "/markers", Access::paired, {403}, markers_get},
        {"GET", "/forecast", Access::paired, {403}, forecast_get},
        {"POST", "/markers/add", Access::paired, {}, markers_add},
        {"POST", "/show/end", Access::loopback, {403, HOST_ONLY}, show_end_set},

        // Alerts: the stream is paired (phones get it too), unlike the host's /events.
        {"GET", "/alerts/events", Access::paired, {403}, alerts_events},
        {"GET", "/alerts", Access::paired, {403}, alerts_get},
        {"POST", "/alerts/ack", Access::paired, {}, alerts_ack},
        {"POST", "/alerts/limits", Access::paired, {}, alerts_limits},
        {"POST", "/alerts/snooze", Access::paired, {}, alerts_snooze},

        // The push stream (paired like /status, which it replaces for the page) and the
        // cards its page shows.
        {"GET", "/stream", Access::paired, {403}, push_stream},
        {"POST", "/stream/cards", Access::paired, {}, push_stream_cards, json_ignored},
    };
    return table;
}

Response json_answer(const Json& body, int status) { return json_text_answer(common::dump_json(body), status); }

// Takes text that is already JSON and does not check it; json_answer is the way in for a Json
// value.
Response json_text_answer(const std::string& body, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = body;
    r.no_store = true;
    return r;
}

// Unlike the two text forms, this leaves the content type and no_store at the defaults of
// Response.
Response empty_answer(int status) {
    Response r;
    r.status = status;
    return r;
}

Response text_answer(std::string body, const std::string& content_type, int status) {
    Response r;
    r.status = status;
    r.content_type = content_type;
    r.body = std::move(body);
    r.no_store = true;
    return r;
}

Response event_stream_answer(std::function<void(RawConnection&)> serve) {
    Response r;
    r.content_type = "text/event-stream";
    r.headers = {{"Cache-Control", "no-cache"}, {"Connection", "close"}};   // no request follows on it
    // serve is only stored here and runs after the handler has returned. The RouteContext and its
    // query are locals of handle_request, so serve must not keep references to them.
    r.stream = std::move(serve);
    return r;
}

Response not_kept_answer(const common::WriteError& e, const std::filesystem::path& data_dir) {
    auto rel = e.file().lexically_relative(data_dir);
    std::string file = rel.empty() || rel.native().starts_with("..") ? e.file().filename().string() : rel.string();
    std::string reason = e.error() ? e.error().message() : "the file could not be written";
    Json body = Json::object();
    body["ok"] = 0;
    body["error"] = "The change was not kept: " + file + " could not be written (" + reason + ")";
    body["file"] = file;
    body["not_kept"] = 1;
    return json_answer(body, e.disk_full() ? 507 : 500);
}

Response internal_error_answer(const Request& request) {
    Response r = json_answer(Json{{"ok", 0}, {"error", INTERNAL_ERROR_TEXT}}, 500);
    // An exception from a handler skips the line in handle_request that adds this header, so the
    // check is repeated. Without the header a page of another origin could not read the error
    // text.
    if (passes_origin(request)) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return r;
}

Response handle_request(ServerState& state, Request& request) {
    bool origin_passes = passes_origin(request);
    Decision d = decide(state.token, request);
    state.live().outputs.note_request(request.peer, is_loopback_peer(request.peer));
    Response resp;
    if (d.route) {
        RouteContext ctx{state, state.stores, state.live(), request, d.query, *d.route, d.loopback, d.paired};
        try {
            resp = d.route->handle(ctx);
        } catch (const common::WriteError& e) {
            resp = not_kept_answer(e, state.folders.data);
        }
        if (std::string_view(d.route->method) == "POST") state.writes.fetch_add(1);
    } else {
        resp = std::move(d.answer);
        // A refused request's body is never read: the answer goes out at once and the
        // connection ends, so a refused upload cannot hold its connection while it trickles in.
        if (request.content_length.value_or(0) > 0) resp.close = true;
    }
    // A peer that showed the token counts as paired from now on: the frame keeps connections
    // for paired peers when unpaired ones crowd it.
    resp.peer_paired = d.paired && !is_loopback_peer(request.peer);
    // Every answer that passes the origin check may be read by any page.
    if (origin_passes) resp.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return resp;
}

}  // namespace server
