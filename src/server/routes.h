// The request handler: the one table of routes (method, exact path, access class and the
// refusal for those who may not use it), the guards every request passes, and the common
// answer forms.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "server/http_frame.h"
#include "server/query.h"

namespace show {
struct ShowStores;
}

namespace server {

class ServerState;

inline const char* const INTERNAL_ERROR_TEXT = "internal error - see Settings > Report a problem";
inline const char* const PAIRING_ERROR_BODY = R"({"ok": 0, "error": "Pair with the QR code to make changes"})";

enum class Access {
    open,       // anyone who passes the Host and Origin checks
    paired,     // a loopback peer or a request carrying the pairing token
    loopback,   // the host itself (a loopback peer whose page, if any, is this host's)
};

// What a peer without access gets: the status and the body (empty when null; JSON otherwise).
struct Refusal {
    int status = 403;
    const char* body = nullptr;
};

struct RouteContext {
    ServerState& state;
    show::ShowStores& stores;   // the show's stores (the state's)
    Request& request;
    const Query& query;
    bool loopback;   // the host itself: a loopback peer with no Origin or one naming this host
    bool paired = false;   // the host itself or a request carrying the pairing token

    // The query value of name as sent (decoded); "" when it is absent.
    std::string arg(const std::string& name) const;
    // A JSON body of at most JSON_BODY_MAX bytes; {} when it is missing, too long or
    // unreadable. A body over the limit is never read and the connection closes after the
    // answer.
    Json json_body();
};

struct Route {
    const char* method;   // "GET" (also serves HEAD) or "POST"
    const char* path;     // compared exactly as sent
    Access access;
    Refusal refusal;      // unused for open routes; POST routes refuse unpaired peers first
    Response (*handle)(RouteContext&);
};

Response json_answer(const Json& body, int status = 200);
Response json_text_answer(const std::string& body, int status = 200);
Response empty_answer(int status);
Response text_answer(std::string body, const std::string& content_type, int status = 200);

// Answers a request: method (501), two Host or two Origin headers (400), Host (421), Origin
// (403), pairing for POST (403 before the
// path is looked up), the route by exact path (404), its access class, then the route.
Response handle_request(ServerState& state, Request& request);

// The 500 JSON answer given when a route fails before it answered.
Response internal_error_answer(const Request& request);

// The route table: GET routes, POST routes, then the desktop shell's few.
const std::vector<Route>& routes();

// Route handlers, grouped by the unit that owns them.
namespace handlers {
Response host_label_get(RouteContext&);
Response host_label_set(RouteContext&);
Response update_check(RouteContext&);
Response update_pref(RouteContext&);
Response view_patch(RouteContext&);
Response doc(RouteContext&);
Response net(RouteContext&);
Response net_setup(RouteContext&);
Response qr(RouteContext&);
Response events(RouteContext&);
Response ui_command(RouteContext&);
Response favicon(RouteContext&);
Response icon(RouteContext&);
Response manifest(RouteContext&);
Response photo(RouteContext&);
Response history(RouteContext&);
Response eventlog(RouteContext&);
Response history_csv(RouteContext&);
Response thresholds(RouteContext&);
Response linecheck_start(RouteContext&);
Response linecheck_stop(RouteContext&);
Response notify_allow(RouteContext&);
Response label(RouteContext&);
Response color(RouteContext&);
Response group(RouteContext&);
Response swap(RouteContext&);
Response photo_upload(RouteContext&);
Response rf_scan(RouteContext&);
Response rf_suggest(RouteContext&);
Response backups_get(RouteContext&);
Response backups_set(RouteContext&);
Response location_get(RouteContext&);
Response location_set(RouteContext&);
Response tv_prefs(RouteContext&);
Response country(RouteContext&);
Response hd(RouteContext&);
Response tv_status(RouteContext&);
Response tv_update(RouteContext&);
Response snapshots_get(RouteContext&);
Response remote_scenes(RouteContext&);
Response remote_current(RouteContext&);
Response snapshots_save(RouteContext&);
Response snapshots_load(RouteContext&);
Response snapshots_delete(RouteContext&);
Response snapshots_rename(RouteContext&);
Response snapshots_update(RouteContext&);
Response snapshots_reorder(RouteContext&);
Response snapshots_archive(RouteContext&);
Response remote_allow(RouteContext&);
Response remote_recall(RouteContext&);
Response console_discover(RouteContext&);
Response console_config(RouteContext&);
Response chat_get(RouteContext&);
Response chat_send(RouteContext&);
Response show_new(RouteContext&);
Response show_open(RouteContext&);
Response show_save(RouteContext&);
Response show_saveas(RouteContext&);
Response show_download(RouteContext&);
Response export_events(RouteContext&);
Response export_csv(RouteContext&);
Response diag_report(RouteContext&);
Response audio_ws(RouteContext&);
Response audio_devices(RouteContext&);
Response audio_patch(RouteContext&);
Response net_firewall(RouteContext&);
Response net_firewall_fix(RouteContext&);
Response startup_get(RouteContext&);
Response startup_prompt_set(RouteContext&);
Response sennheiser_config_get(RouteContext&);
Response sennheiser_config_set(RouteContext&);
Response sennheiser_trust(RouteContext&);
Response sennheiser_diag(RouteContext&);
Response g3_calibrate(RouteContext&);
Response alerts_events(RouteContext&);
Response alerts_get(RouteContext&);
Response alerts_ack(RouteContext&);
Response alerts_limits(RouteContext&);
Response alerts_snooze(RouteContext&);
}  // namespace handlers

}  // namespace server
