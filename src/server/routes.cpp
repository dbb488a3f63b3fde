#include "server/routes.h"

#include <set>

#include "common/clock.h"
#include "common/text.h"
#include "server/access.h"
#include "server/host_settings.h"
#include "server/server_state.h"
#include "server/status.h"

namespace server {

std::string RouteContext::arg(const std::string& name) const { return query_value(query, name).value_or(""); }

Json RouteContext::json_body() {
    if (!request.content_length || *request.content_length == 0) return Json::object();
    auto body = request.read_body(JSON_BODY_MAX);
    if (!body) return Json::object();
    Json parsed = common::parse_json(common::to_valid_utf8(*body, /*replace=*/false));
    return parsed.is_discarded() ? Json::object() : parsed;
}

namespace {

Response _page(RouteContext& c) { return text_answer(c.state.page, "text/html; charset=utf-8"); }
Response _scenes_page(RouteContext& c) { return text_answer(c.state.scenes_page, "text/html; charset=utf-8"); }

// Both answers go out from the bytes the status writer keeps, without a copy.
Response _status(RouteContext& c) {
    Response r = json_text_answer(std::string());
    r.shared_body = status_answer(c.state, c.loopback, query_value(c.query, "rev"));
    return r;
}

Response _meters(RouteContext& c) {
    Response r = json_text_answer(std::string());
    r.shared_body = {meters_answer(c.state)};
    return r;
}

// Switching never stops a backend: the live client keeps polling in demo mode. The optional
// `by` (the name the switching screen goes by) is kept with the peer for /mode.
Response _toggle(RouteContext& c) {
    bool demo = query_value(c.query, "demo") == "1";
    c.state.demo = demo;
    if (!demo) c.state.current_client();   // the live client is built on the first live request
    c.stores.changes.changed(false);
    c.state.settings.mode_switch.set(Json{{"demo", demo},
                                 {"by", common::clean_name(c.arg("by"), 24)},
                                 {"host", c.loopback},
                                 {"from", c.request.peer},
                                 {"at", common::now_epoch()}});
    return json_answer(Json{{"demo", demo}});
}

// The last switch, with the mode as it is now.
Response _mode(RouteContext& c) {
    Json r = c.state.settings.mode_switch.get();
    r["demo"] = c.state.demo.load();
    return json_answer(r);
}

// key "10.10.21.10:1": the address and, when the rest is all digits, the channel.
Response _identify(RouteContext& c) {
    std::string key = c.arg("key");
    size_t colon = key.find(':');
    std::string ip = key.substr(0, colon);
    std::optional<int> channel;
    if (colon != std::string::npos) {
        std::string rest = key.substr(colon + 1);
        if (!rest.empty() && rest.size() < 9 && rest.find_first_not_of("0123456789") == std::string::npos)
            channel = std::stoi(rest);
    }
    bool ok = false;
    try {
        ok = c.state.current_client().identify(ip, channel);
    } catch (const std::exception&) {
        ok = false;
    }
    return json_answer(Json{{"ok", ok ? 1 : 0}});
}

Response _purge(RouteContext& c) {
    int removed = 0;
    try {
        removed = c.state.current_client().purge_offline();
    } catch (const std::exception&) {
        removed = 0;
    }
    c.stores.changes.changed(false);
    return json_answer(Json{{"ok", 1}, {"removed", removed}});
}

// POST paths that need no pairing.
const std::set<std::string> REMOTE_CONTROL_PATHS = {"/remote/recall"};

const char* const HOST_ONLY = R"({"ok": 0, "error": "Set on the host computer"})";
const char* const SHOW_FILES_HOST_ONLY = R"({"ok": 0, "error": "Open / Save run on the host computer"})";
const char* const EXPORT_HOST_ONLY = R"({"ok": 0, "error": "Export runs on the host computer"})";

Response _refuse(const Refusal& r) {
    if (!r.body) return empty_answer(r.status);
    return json_text_answer(r.body, r.status);
}

Response unsupported(const std::string& method) {
    Response r = text_answer("<!DOCTYPE html>\n<html><body><h1>Error response</h1><p>Error code: 501</p>"
                             "<p>Message: Unsupported method ('" + method.substr(0, 20) + "').</p></body></html>\n",
                             "text/html;charset=utf-8", 501);
    r.no_store = false;
    r.close = true;
    return r;
}

std::optional<std::string> _header(const Request& r, const char* name) { return r.header(name); }

bool _origin_passes(const Request& r) {
    auto origin = _header(r, "origin");
    auto host = _header(r, "host");
    return origin_ok(origin ? &*origin : nullptr, host ? &*host : nullptr);
}

int count_headers(const Request& r, std::string_view name) {
    int n = 0;
    for (const auto& h : r.headers) n += h.first == name;
    return n;
}

Response _route(ServerState& state, Request& request, bool origin_passes) {
    const std::string& method = request.method;
    if (method != "GET" && method != "HEAD" && method != "POST") return unsupported(method);
    // Only one of each is checked, so a second could say something else.
    if (count_headers(request, "host") > 1 || count_headers(request, "origin") > 1) {
        Response r = empty_answer(400);
        r.close = true;
        return r;
    }
    auto host = _header(request, "host");
    if (!host_header_ok(host ? &*host : nullptr)) return empty_answer(421);
    if (!origin_passes) return empty_answer(403);

    Query query = parse_query(request.query);
    // The host's own powers: the host itself, and not a page of some other origin open in
    // its browser.
    auto origin = _header(request, "origin");
    const bool loopback = is_loopback_peer(request.peer) &&
                          origin_names_this_host(origin ? &*origin : nullptr, host ? &*host : nullptr);
    auto k = query_value(query, "k");
    const bool paired = loopback || (k && token_ok(*k, state.token));
    const bool post = method == "POST";
    if (post && !paired && !REMOTE_CONTROL_PATHS.count(request.path)) return json_text_answer(PAIRING_ERROR_BODY, 403);

    const char* table_method = post ? "POST" : "GET";
    for (const auto& route : routes()) {
        if (request.path != route.path || std::string_view(route.method) != table_method) continue;
        bool allowed = route.access == Access::open || (route.access == Access::paired && paired) ||
                       (route.access == Access::loopback && loopback);
        if (!allowed) return _refuse(route.refusal);
        RouteContext ctx{state, state.stores, request, query, loopback, paired};
        return route.handle(ctx);
    }
    return empty_answer(404);
}

}  // namespace

const std::vector<Route>& routes() {
    using namespace handlers;
    static const std::vector<Route> table = {
        {"GET", "/audiows", Access::open, {}, audio_ws},   // refuses unpaired peers itself, after the Upgrade test
        {"GET", "/events", Access::loopback, {403}, events},
        {"GET", "/audio/devices", Access::paired, {403}, audio_devices},
        {"GET", "/update/check", Access::loopback, {403, "{}"}, update_check},
        {"GET", "/net", Access::paired, {403}, net},
        {"GET", "/doc", Access::open, {}, doc},
        {"GET", "/", Access::open, {}, _page},
        {"GET", "/scenes", Access::open, {}, _scenes_page},
        {"GET", "/status", Access::paired, {403}, _status},
        {"GET", "/meters", Access::paired, {403}, _meters},
        {"GET", "/mode", Access::paired, {403}, _mode},
        {"GET", "/host/label", Access::loopback, {200, "{}"}, host_label_get},
        {"GET", "/qr", Access::paired, {403}, qr},
        {"GET", "/photo", Access::paired, {403}, photo},
        {"GET", "/rf/scan", Access::paired, {403}, rf_scan},
        {"GET", "/rf/suggest", Access::paired, {403}, rf_suggest},
        {"GET", "/location", Access::paired, {403}, location_get},
        {"GET", "/backups", Access::paired, {403}, backups_get},
        {"GET", "/history", Access::paired, {403}, history},
        {"GET", "/eventlog", Access::paired, {403}, eventlog},
        {"GET", "/history.csv", Access::paired, {403}, history_csv},
        {"GET", "/manifest.webmanifest", Access::open, {}, manifest},
        {"GET", "/favicon.svg", Access::open, {}, favicon},
        {"GET", "/icon.png", Access::open, {}, icon},
        {"GET", "/diag/report", Access::loopback, {403, "{}"}, diag_report},
        {"GET", "/show/download", Access::loopback, {403, SHOW_FILES_HOST_ONLY}, show_download},
        {"GET", "/chat", Access::paired, {403}, chat_get},
        {"GET", "/snapshots", Access::paired, {403}, snapshots_get},
        {"GET", "/remote/scenes", Access::open, {}, remote_scenes},
        {"GET", "/remote/current", Access::open, {}, remote_current},
        {"GET", "/tv/status", Access::open, {}, tv_status},
        {"GET", "/sennheiser/config", Access::paired, {403}, sennheiser_config_get},

        {"POST", "/toggle", Access::paired, {}, _toggle},
        {"POST", "/devices/purge", Access::paired, {}, _purge},
        {"POST", "/identify", Access::paired, {}, _identify},
        {"POST", "/g3/calibrate", Access::paired, {}, g3_calibrate},
        {"POST", "/thresholds", Access::paired, {}, thresholds},
        {"POST", "/linecheck/start", Access::paired, {}, linecheck_start},
        {"POST", "/linecheck/stop", Access::paired, {}, linecheck_stop},
        {"POST", "/notify/allow", Access::paired, {}, notify_allow},
        {"POST", "/audio/patch", Access::paired, {}, audio_patch},
        {"POST", "/label", Access::paired, {}, label},
        {"POST", "/swap", Access::paired, {}, swap},
        {"POST", "/group", Access::paired, {}, group},
        {"POST", "/color", Access::paired, {}, color},
        {"POST", "/photo", Access::paired, {}, photo_upload},
        {"POST", "/update/pref", Access::loopback, {403, R"({"ok": 0})"}, update_pref},
        {"POST", "/host/label", Access::loopback, {403, R"({"ok": 0, "error": "The host name is set on the host computer"})"}, host_label_set},
        {"POST", "/net/setup", Access::loopback, {403, HOST_ONLY}, net_setup},
        {"POST", "/location", Access::paired, {}, location_set},
        {"POST", "/tv/prefs", Access::loopback, {403, HOST_ONLY}, tv_prefs},
        {"POST", "/country", Access::loopback, {403, HOST_ONLY}, country},
        {"POST", "/hd", Access::loopback, {403, HOST_ONLY}, hd},
        {"POST", "/tv/update", Access::paired, {}, tv_update},
        {"POST", "/backups", Access::paired, {}, backups_set},
        {"POST", "/view", Access::paired, {}, view_patch},
        {"POST", "/ui/command", Access::paired, {}, ui_command},
        {"POST", "/show/new", Access::loopback, {403, R"({"ok": 0, "error": "New show runs on the host computer"})"}, show_new},
        {"POST", "/chat/send", Access::paired, {}, chat_send},
        {"POST", "/export/events", Access::loopback, {403, EXPORT_HOST_ONLY}, export_events},
        {"POST", "/export/csv", Access::loopback, {403, EXPORT_HOST_ONLY}, export_csv},
        {"POST", "/show/open", Access::loopback, {403, SHOW_FILES_HOST_ONLY}, show_open},
        {"POST", "/show/save", Access::loopback, {403, SHOW_FILES_HOST_ONLY}, show_save},
        {"POST", "/show/saveas", Access::loopback, {403, SHOW_FILES_HOST_ONLY}, show_saveas},
        {"POST", "/snapshots/archive", Access::paired, {}, snapshots_archive},
        {"POST", "/snapshots/save", Access::paired, {}, snapshots_save},
        {"POST", "/snapshots/load", Access::paired, {}, snapshots_load},
        {"POST", "/snapshots/delete", Access::paired, {}, snapshots_delete},
        {"POST", "/snapshots/rename", Access::paired, {}, snapshots_rename},
        {"POST", "/snapshots/update", Access::paired, {}, snapshots_update},
        {"POST", "/snapshots/reorder", Access::paired, {}, snapshots_reorder},
        {"POST", "/console/discover", Access::paired, {}, console_discover},
        {"POST", "/console/config", Access::paired, {}, console_config},
        {"POST", "/remote/allow", Access::paired, {}, remote_allow},
        {"POST", "/remote/recall", Access::open, {}, remote_recall},
        {"POST", "/sennheiser/config", Access::paired, {}, sennheiser_config_set},
        {"POST", "/sennheiser/trust", Access::paired, {}, sennheiser_trust},
        {"POST", "/sennheiser/diag", Access::paired, {}, sennheiser_diag},

        // The desktop shell's host services: the GETs answer every peer (others get nothing of
        // substance); the POSTs are paired like every POST and change nothing for others.
        {"GET", "/net/firewall", Access::open, {}, net_firewall},
        {"GET", "/startup", Access::open, {}, startup_get},
        {"POST", "/net/firewall/fix", Access::paired, {}, net_firewall_fix},
        {"POST", "/startup/prompt", Access::paired, {}, startup_prompt_set},
    };
    return table;
}

Response json_answer(const Json& body, int status) { return json_text_answer(common::dump_json(body), status); }

Response json_text_answer(const std::string& body, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = body;
    r.no_store = true;
    return r;
}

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

Response internal_error_answer(const Request& request) {
    Response r = json_answer(Json{{"ok", 0}, {"error", INTERNAL_ERROR_TEXT}}, 500);
    if (_origin_passes(request)) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return r;
}

Response handle_request(ServerState& state, Request& request) {
    bool origin_passes = _origin_passes(request);
    Response resp = _route(state, request, origin_passes);
    // Every answer that passes the origin check may be read by any page.
    if (origin_passes) resp.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return resp;
}

}  // namespace server
