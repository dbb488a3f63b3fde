// The request handler: the one table of routes (method, exact path, access class and the
// refusal for those who may not use it), the guards every request passes, and the common
// answer forms.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/http_frame.h"
#include "server/query.h"

using Json = nlohmann::ordered_json;

namespace show {
struct ShowStores;
}
namespace common {
class WriteError;
}

namespace server {

class Live;
class ServerState;
struct Route;

inline const char* const INTERNAL_ERROR_TEXT = "internal error - see Settings > Report a problem";
inline const char* const PAIRING_ERROR_BODY = R"({"ok": 0, "error": "Pair with the QR code to make changes"})";

enum class Access {
    open,       // anyone who passes the Host and Origin checks (a POST needs no pairing)
    paired,     // a loopback peer or a request carrying the pairing token
    loopback,   // the host itself (a loopback peer whose page, if any, is this host's)
};

// What a peer without access gets: the status and the body (empty when null; JSON otherwise).
struct Refusal {
    int status = 403;
    const char* body = nullptr;
};

// What a route does with a body longer than its limit.
enum class OverLimit {
    ignore,   // not read and taken as empty; the answer goes out, then the connection closes
    refuse,   // 413 with the row's body (empty when null), then the connection closes
};

// The request body a route reads: none when max is 0.
struct BodyRule {
    uint64_t max = 0;
    OverLimit over = OverLimit::ignore;
    const char* too_long = nullptr;   // the 413 body of a refusing route (JSON), empty when null
};

struct RouteContext {
    ServerState& state;
    show::ShowStores& stores;   // the show's stores (the state's)
    Live& live;                 // the backends, the RF monitors and the live tick (the state's)
    Request& request;
    const Query& query;
    const Route& route;   // the table row being run
    bool loopback;   // the host itself: a loopback peer with no Origin or one naming this host
    bool paired = false;   // the host itself or a request carrying the pairing token

    // The query value of name as sent (decoded); "" when it is absent.
    std::string arg(const std::string& name) const;
    // True when the declared body is longer than the route's limit.
    bool body_over_limit() const;
    // The 413 answer of a refusing route; the connection closes after it.
    Response too_long() const;
    // The body as UTF-8 text (invalid bytes dropped) within the route's limit; "" when there is
    // none, it is over the limit or it cannot be read (then the connection closes after the
    // answer, since the body was not read).
    std::string text_body();
    // The body as JSON; {} when it is missing, over the limit, unreadable or not JSON.
    Json json_body();
};

struct Route {
    const char* method;   // "GET" (also serves HEAD) or "POST"
    const char* path;     // compared exactly as sent
    Access access;
    Refusal refusal;      // unused for open routes; POST routes refuse unpaired peers first
    Response (*handle)(RouteContext&);
    BodyRule body = {};   // the body the route reads (none by default)
    // When set, the row answers only the requests it accepts; others look further (and are
    // 404 when nothing else has the path).
    bool (*applies)(const Request&) = nullptr;
};

Response json_answer(const Json& body, int status = 200);
Response json_text_answer(const std::string& body, int status = 200);
Response empty_answer(int status);
Response text_answer(std::string body, const std::string& content_type, int status = 200);
// A server-sent event stream run by serve on the connection thread; the connection closes after it.
Response event_stream_answer(std::function<void(RawConnection&)> serve);

// What the guards decide for one request: the answer when it ends there, else the row to run.
struct Decision {
    const Route* route = nullptr;   // null: answer below is the whole answer
    Response answer;
    Query query;
    bool loopback = false;
    bool paired = false;
};

// The guards in order: method (501), two Host or two Origin headers (400), Host (421), Origin
// (403), pairing for POST (403 before the path is looked up), the path (404) and the row's
// access class (its refusal).
Decision decide(const std::string& token, const Request& request);

// Answers a request: the guards of decide(), then the row's handler; every answer that passes
// the origin check carries Access-Control-Allow-Origin: *.
Response handle_request(ServerState& state, Request& request);

// A change its store could not keep: 507 when the disk is full, else 500, with
// {"ok": 0, "error", "file" (inside the data folder, relative to it), "not_kept": 1}.
Response not_kept_answer(const common::WriteError& e, const std::filesystem::path& data_dir);

// The 500 JSON answer given when a route fails before it answered.
Response internal_error_answer(const Request& request);

// The one table of routes, in the order the dispatcher tests them: dispatch, access classes,
// refusals and body limits all come from it.
const std::vector<Route>& routes();
// POST paths open to every peer (no pairing): the table's open POST rows.
bool remote_control_path(const std::string& path);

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
Response rf_analyzer_get(RouteContext&);
Response rf_analyzer_set(RouteContext&);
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
Response plot_get(RouteContext&);
Response plot_cards(RouteContext&);
Response plot_cell(RouteContext&);
Response plot_print(RouteContext&);
Response plan_get(RouteContext&);
Response plan_set(RouteContext&);
Response plan_csv(RouteContext&);
Response plan_rig_csv(RouteContext&);
Response plan_apply(RouteContext&);
Response show_report(RouteContext&);
// card key -> the plan's drift lines for the card ({} without a plan).
Json plan_card_lines(RouteContext&);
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
Response outputs_config_get(RouteContext&);
Response outputs_config_set(RouteContext&);
Response card_text(RouteContext&);
Response metrics(RouteContext&);
Response overview_json(RouteContext&);
Response overview_page(RouteContext&);
Response markers_get(RouteContext&);
Response markers_add(RouteContext&);
Response forecast_get(RouteContext&);
Response show_end_set(RouteContext&);
Response alerts_events(RouteContext&);
Response alerts_get(RouteContext&);
Response alerts_ack(RouteContext&);
Response alerts_limits(RouteContext&);
Response alerts_snooze(RouteContext&);
Response push_stream(RouteContext&);
Response push_stream_cards(RouteContext&);
}  // namespace handlers

// Who made a marker: the request's `by` (cleaned), else the host's label for the host and
// "Phone" for others.
std::string marker_by(RouteContext& c);
// A show-wide marker of kind with note, made by the request's client.
void record_marker(RouteContext& c, const char* kind, const std::string& note);

}  // namespace server
