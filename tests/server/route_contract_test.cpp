// Every route of the table against its contract: who may use it (the host, a paired phone, a
// phone without the token, a page of a foreign origin, a request by a rebinding host name),
// the body it reads and what happens over its limit, HEAD beside every GET, and the answer's
// keys in order. The contract table below is written from the API's documentation, not from
// the route table, and every route of the table must have a row in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/app.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "support/http_client.h"
#include "support/recording_host_ui.h"
#include "support/temp_dir.h"

using namespace support;
using server::Access;

namespace server {
// Has to sit in Access's own namespace: GoogleTest finds PrintTo by argument-dependent lookup, and
// failures then show the access class by name.
void PrintTo(Access a, std::ostream* os) {
    *os << (a == Access::open ? "open" : a == Access::paired ? "paired" : "loopback");
}
}  // namespace server

namespace {

constexpr const char* PHONE = "10.77.4.2";   // only ever a peer text: nothing connects from it
// The port here is plain header text and need not be the one the app is bound to, since these
// requests go straight to decide() and handle_request() without a socket.
constexpr const char* HOST_HEADER = "127.0.0.1:1176";
constexpr const char* PHONE_HOST_HEADER = "10.77.4.1:1176";
// Refusal bodies are compared as exact text, so a changed space or a reordered key fails a test
// even where the JSON means the same.
const char* const SET_ON_HOST = R"({"ok": 0, "error": "Set on the host computer"})";
const char* const OPEN_SAVE_ON_HOST = R"({"ok": 0, "error": "Open / Save run on the host computer"})";
const char* const EXPORT_ON_HOST = R"({"ok": 0, "error": "Export runs on the host computer"})";

// What the run of a route answers.
enum class Shape {
    keys,      // a JSON object with exactly these keys, in this order
    map,       // a JSON object keyed by card (no fixed keys)
    typed,     // a body of this content type
    not_run,   // checked for access and HEAD only; why is in `what`
};

// What a route does with a body over its limit.
enum class Over { no_body, ignored, refused_empty, refused_json };

// One expected row. The three required fields say who may call what; the rest default to a paired
// or open route that answers 200 with JSON keys and takes no body. The builders below fill in the
// differences.
struct Contract {
    const char* method;
    const char* path;
    Access access;
    // A phone without access to a loopback route gets this (the POST pairing refusal comes
    // first for a phone without the token).
    int phone_status = 403;
    // Empty unless host_only() sets it, so a phone refused by a loopback row without it is
    // expected to get a bare 403.
    const char* phone_body = "";
    std::string query{};   // the run's query, without the token
    Shape shape = Shape::keys;
    std::vector<std::string> keys{};   // Shape::keys
    const char* what = "";           // Shape::typed: the content type; Shape::not_run: why
    // Expected when the host runs the route; what a refused phone gets is phone_status.
    int status = 200;
    // no_body is checked from two sides: the route's own limit must be 0, and its run must not
    // call the body reader even when a body is there.
    Over over = Over::no_body;
    std::string body{};   // the run's body
    std::vector<std::pair<std::string, std::string>> headers{};   // further request headers
};

// The default shape stays in place, so the run compares k with the answer's top-level keys in
// order; nested keys are not looked at.
Contract keys(const char* method, const char* path, Access access, std::vector<std::string> k, std::string query = "") {
    Contract c{method, path, access};
    c.keys = std::move(k);
    c.query = std::move(query);
    return c;
}

// An empty type is a rule of its own: the answer must then have no content type and no body
// either.
Contract typed(const char* method, const char* path, Access access, const char* type, std::string query = "", int status = 200) {
    Contract c{method, path, access};
    c.shape = Shape::typed;
    c.what = type;
    c.query = std::move(query);
    c.status = status;
    return c;
}

// Leaves out only the ordinary run. The row's access class, its body limit and, for a GET, its
// HEAD answer are still tested.
Contract not_run(const char* method, const char* path, Access access, const char* why) {
    Contract c{method, path, access};
    c.shape = Shape::not_run;
    c.what = why;
    return c;
}

// Changes only the refusal a phone is expected to get. The access class comes from the wrapped
// row, so that row has to name loopback itself for the refusal to count.
Contract host_only(Contract c, int status, const char* body) {
    c.phone_status = status;
    c.phone_body = body;
    return c;
}

// The body given here is the one for the ordinary run and is expected to fit the limit. The
// over-limit test makes up its own length and doesn't use it.
Contract with_body(Contract c, Over over, std::string body = "") {
    c.over = over;
    c.body = std::move(body);
    return c;
}

// Built once on the first call and constant from then on, so the pointers contract_for() hands out
// into the table stay valid for the whole run.
const std::vector<Contract>& contracts() {
    const Access open = Access::open, paired = Access::paired, loopback = Access::loopback;
    // The dialog the fixture sets up answers "unavailable", so the export, open and save rows
    // expect this failure form of the answer.
    const std::vector<std::string> outcome = {"ok", "no_dialog", "error"};   // no file dialog on this host
    const std::vector<std::string> index = {"ok", "snapshots"};
    // Rows are found by method and path, so their order here has no effect: the tests walk
    // server::routes(). Rows that build on each other, such as the rename of "Act 1" to "Act 2"
    // before the update of "Act 2", depend on the order there.
    static const std::vector<Contract> table = {
        // GET
        [] {
            // The Upgrade header goes with each request that from() builds for this row. Without
            // it the path answers 404, as the end of the access test checks.
            Contract c = not_run("GET", "/audiows", Access::paired, "a WebSocket upgrade");
            c.headers = {{"Upgrade", "websocket"}};
            return c;
        }(),
        keys("GET", "/audio/devices", paired, {"available", "inputs"}),
        host_only(keys("GET", "/net/firewall", loopback, {}), 200, "{}"),   // no firewall to read here
        host_only(keys("GET", "/startup", loopback, {"pending", "enabled", "name", "scenes", "labels", "dirty", "when"}),
                  200, R"({"pending": false})"),
        host_only(keys("GET", "/update/check", loopback, {"pref", "current"}), 403, "{}"),
        host_only(keys("GET", "/diag/report", loopback, {"text"}), 403, "{}"),
        keys("GET", "/rf/scan", paired, {"present", "backend", "status", "overview", "band", "tv", "tv_available", "location_set"}),
        keys("GET", "/rf/suggest", paired, {"ok", "model", "family", "current_mhz", "suggestions", "coordinate", "tv_channels", "country", "profiled", "disclaimer"}, "key=10.10.21.10:1"),
        keys("GET", "/rf/analyzer", paired, {"port", "env_port", "ports"}),
        keys("GET", "/chat", paired, {"messages", "last"}, "since=0"),
        typed("GET", "/history.csv", paired, "text/csv; charset=utf-8", "mins=5"),
        keys("GET", "/sennheiser/config", paired, {"ips", "v2_user", "has_pass", "backends", "pass_kept"}),
        keys("GET", "/outputs/config", paired, {"mqtt", "osc", "state", "pass_kept"}),
        typed("GET", "/card.txt", paired, "text/plain; charset=utf-8", "key=10.9.9.9:1", 404),   // no such card
        typed("GET", "/metrics", paired, "text/plain; version=0.0.4; charset=utf-8"),
        keys("GET", "/overview.json", paired, {"stages", "listening", "broker"}),
        typed("GET", "/overview", open, "text/html; charset=utf-8"),
        keys("GET", "/location", paired, {"location", "tv_available", "occupied"}),
        keys("GET", "/backups", paired, {"backups"}),
        keys("GET", "/snapshots", paired, {"snapshots", "view", "current", "allow_remote", "owner"}),
        keys("GET", "/remote/scenes", open, {"scenes", "current", "allow_remote"}),
        keys("GET", "/remote/current", open, {"name", "n"}),
        not_run("GET", "/events", loopback, "an endless event stream"),
        typed("GET", "/doc", open, "text/plain; charset=utf-8", "name=guide"),
        keys("GET", "/tv/status", open, {"available", "meta", "update"}),
        typed("GET", "/", open, "text/html; charset=utf-8"),
        typed("GET", "/scenes", open, "text/html; charset=utf-8"),
        keys("GET", "/status", paired,
             {"devices", "photos", "labels", "host", "host_label", "codename", "chat", "dirty", "static_rev",
              "colors", "groups", "view", "allow_remote", "current_scene", "current_file", "linecheck", "demo",
              "now", "thresholds", "rf_present", "rf_backend", "rf_status", "version", "backends",
              "native_alerts", "startup_prompt", "audio", "location", "country", "tv_available", "tv_occupied",
              "backups", "patches"}),
        [] {
            // The key list stays empty because the answer's keys are cards; the map shape, set
            // after the builder, turns the key comparison off.
            Contract c = keys("GET", "/meters", paired, {});
            c.shape = Shape::map;
            return c;
        }(),
        [] {
            // As for the meters: an object is required, but an empty one passes too.
            Contract c = keys("GET", "/history", paired, {}, "mins=5");
            c.shape = Shape::map;
            return c;
        }(),
        keys("GET", "/eventlog", paired, {"events", "mins"}, "mins=0"),
        keys("GET", "/net", paired,
             {"ips", "adapters", "preferred", "gear_ip", "device_ip", "phone_ip", "needs_choice", "host_label", "port", "token"}),
        host_only(keys("GET", "/host/label", loopback, {"name", "default"}), 200, "{}"),
        typed("GET", "/qr", paired, "image/png"),
        typed("GET", "/photo", paired, "", "key=10.9.9.9:1", 404),   // no photo: an empty answer
        typed("GET", "/manifest.webmanifest", open, "application/manifest+json"),
        typed("GET", "/favicon.svg", open, "image/svg+xml"),
        typed("GET", "/icon.png", open, "image/png", "v=2"),
        keys("GET", "/mode", paired, {"demo", "by", "host", "from", "at"}),
        host_only(typed("GET", "/show/download", loopback, "application/json; charset=utf-8"), 403, OPEN_SAVE_ON_HOST),
        keys("GET", "/plot", paired, {"scenes", "current", "editable"}),
        keys("GET", "/plot/cards", paired, {"cards", "scene", "next"}),
        typed("GET", "/plot/print", paired, "text/html; charset=utf-8"),
        keys("GET", "/plan", paired, {"plan", "matched", "drift", "missing"}),
        typed("GET", "/plan.csv", paired, "text/csv; charset=utf-8"),
        typed("GET", "/plan/rig.csv", paired, "text/csv; charset=utf-8"),
        typed("GET", "/report", paired, "text/html; charset=utf-8", "mins=60"),

        // POST
        keys("POST", "/toggle", paired, {"demo"}, "demo=1"),
        keys("POST", "/devices/purge", paired, {"ok", "removed"}),
        keys("POST", "/sennheiser/diag", paired, {"ok", "when", "probed", "reports"}),
        keys("POST", "/thresholds", paired, {"rf", "clip", "batt", "backup_dbm", "silence", "hold", "health", "audio_lost", "audio_lost_iem"}, "rf=150"),
        keys("POST", "/g3/calibrate", paired, {"ok", "cal", "peaks"}, "rf_max=0"),
        keys("POST", "/linecheck/start", paired, {"ok", "linecheck"}),
        keys("POST", "/linecheck/stop", paired, {"ok", "linecheck"}),
        keys("POST", "/notify/allow", paired, {"ok", "native_alerts"}, "on=1"),
        keys("POST", "/net/firewall/fix", paired, {"ok"}),
        keys("POST", "/startup/prompt", paired, {"ok", "enabled"}, "on=1"),
        host_only(keys("POST", "/update/pref", loopback, {"ok", "on"}, "on=1"), 403, R"({"ok": 0})"),
        with_body(not_run("POST", "/sennheiser/config", paired, "keeps the password in the system's credential store"),
                  Over::refused_empty),
        with_body(not_run("POST", "/outputs/config", paired, "keeps the broker password in the system's credential store"),
                  Over::refused_empty),
        keys("POST", "/location", paired, {"location", "resolved", "tv_available", "occupied"}, "lat=40.7&lon=-74"),
        host_only(keys("POST", "/tv/prefs", loopback, {"ok", "radius_km", "unit", "low_power", "occupied"}, "unit=km&distance=80"),
                  403, SET_ON_HOST),
        host_only(keys("POST", "/country", loopback, {"ok", "country"}, "country=us"), 403, SET_ON_HOST),
        host_only(keys("POST", "/hd", loopback, {"ok", "hd"}, "on=0"), 403, SET_ON_HOST),
        host_only(keys("POST", "/rf/analyzer", loopback, {"ok", "port"}, "port="), 403, SET_ON_HOST),
        with_body(keys("POST", "/backups", paired, {"backups", "refused"}), Over::refused_json, "518.400\n520.000"),
        host_only(keys("POST", "/show/new", loopback, {"ok"}), 403, R"({"ok": 0, "error": "New show runs on the host computer"})"),
        host_only(keys("POST", "/host/label", loopback, {"ok", "name"}, "name=FOH"), 403,
                  R"({"ok": 0, "error": "The host name is set on the host computer"})"),
        host_only(keys("POST", "/net/setup", loopback, {"ok", "device_ip", "phone_ip", "qr_ip"}, "device=&phone=same"), 403,
                  SET_ON_HOST),
        keys("POST", "/chat/send", paired, {"ok", "message", "last"}, "text=soundcheck"),
        host_only(keys("POST", "/export/events", loopback, outcome, "mins=30"), 403, EXPORT_ON_HOST),
        host_only(keys("POST", "/export/csv", loopback, outcome), 403, EXPORT_ON_HOST),
        host_only(keys("POST", "/show/open", loopback, outcome), 403, OPEN_SAVE_ON_HOST),
        host_only(keys("POST", "/show/save", loopback, outcome), 403, OPEN_SAVE_ON_HOST),
        host_only(keys("POST", "/show/saveas", loopback, outcome), 403, OPEN_SAVE_ON_HOST),
        not_run("POST", "/tv/update", paired, "downloads the TV station data"),
        keys("POST", "/identify", paired, {"ok"}, "key=10.10.21.10:1"),
        keys("POST", "/audio/patch", paired, {"ok"}, "key=10.10.21.10:1&device=tone&channel=1"),
        typed("POST", "/label", paired, "application/json", "key=10.10.21.10:1&name=Vox"),
        keys("POST", "/swap", paired, {"ok"}, "a=10.10.21.10:1&b=10.10.21.10:2"),
        with_body(keys("POST", "/view", paired, {"view"}), Over::ignored, R"({"size": "m"})"),
        keys("POST", "/snapshots/archive", paired, {"ok", "archived", "snapshots"}),
        keys("POST", "/snapshots/save", paired, index, "name=Act%201"),
        keys("POST", "/snapshots/load", paired, {"ok", "view"}, "name=Act%201"),
        keys("POST", "/snapshots/delete", paired, index, "name=none"),
        keys("POST", "/snapshots/rename", paired, index, "name=Act%201&to=Act%202"),
        keys("POST", "/snapshots/update", paired, index, "name=Act%202"),
        with_body(keys("POST", "/snapshots/reorder", paired, index), Over::refused_json, R"({"order": ["Act 2"]})"),
        not_run("POST", "/console/discover", paired, "waits for consoles to answer on the network"),
        keys("POST", "/console/config", paired,
             {"ok", "osc", "addr", "name", "mode", "port", "scene_addr", "store", "offset", "family", "subscribe",
              "bank", "last", "allow_remote", "heard_age", "seen", "ips"},
             "port=70000"),
        keys("POST", "/remote/allow", paired, {"ok", "allow_remote"}, "on=0"),
        [] {
            Contract c = host_only(keys("POST", "/plot/cell", Access::loopback, {"ok", "error"}, "scene=none&key=10.9.9.9:1&state=live"),
                                   403, R"({"ok": 0, "error": "The plot is edited on the host computer"})");
            // Set apart from host_only(), whose status argument is the phone's refusal: a phone
            // gets 403 here, while the host gets as far as the lookup and its 404.
            c.status = 404;   // no such scene
            return c;
        }(),
        with_body(keys("POST", "/plan", paired, {"ok", "plan", "matched", "drift", "missing"}), Over::refused_json,
                  "Name,Freq\nPack 7,518.250\n"),
        keys("POST", "/plan/apply", paired, {"ok", "applied", "plan", "matched", "drift", "missing"}),
        typed("POST", "/remote/recall", open, "", "n=1", 403),   // remote recall is off: an empty 403
        keys("POST", "/ui/command", paired, {"ok", "delivered"}, "action=focus&card=10.10.21.10:1"),
        keys("POST", "/group", paired, {"ok", "groups"}, "key=10.10.21.10:1&g=Band"),
        typed("POST", "/color", paired, "application/json", "key=10.10.21.10:1&c=%23ff8800"),
        with_body(typed("POST", "/photo", paired, "application/json", "key=10.9.9.9:1"), Over::refused_empty, "\xff\xd8\xff\xd9"),
        with_body(keys("POST", "/sennheiser/trust", paired, {"ok", "error"}), Over::refused_empty, R"({"ip": "10.9.9.9"})"),
        keys("GET", "/markers", paired, {"markers", "mins", "last"}, "mins=60"),
        keys("GET", "/forecast", paired, {"end", "end_at", "ends_in_min", "demo", "cards"}),
        keys("POST", "/markers/add", paired, {"ok", "marker"}, "note=walk%20test"),
        host_only(keys("POST", "/show/end", loopback, {"ok", "forecast"}, "minutes=90"), 403, SET_ON_HOST),
        not_run("GET", "/alerts/events", paired, "an endless stream of the open alerts"),
        keys("GET", "/alerts", paired, {"alerts", "overrides"}),
        keys("POST", "/alerts/ack", paired, {"ok", "error"}, "id=999"),
        keys("POST", "/alerts/limits", paired, {"ok", "overrides"}, "card=10.10.21.10:1&rf=30"),
        keys("POST", "/alerts/snooze", paired, {"ok", "overrides"}, "card=10.10.21.10:1&for=10m"),
        not_run("GET", "/stream", paired, "an endless stream of the state, the meters and the alerts"),
        // No stream of that id is open.
        with_body(keys("POST", "/stream/cards", paired, {"ok", "error"}, "id=none"), Over::ignored, R"({"cards": ["10.10.21.10:1"]})"),
    };
    return table;
}

// The answer's body, whether it is its own or shared with a cache of answer bytes.
std::string body_of(const server::Response& r) {
    // The shared pieces follow the answer's own body, in list order. Checks that read resp.body
    // alone would miss them, so the tests that run a route go through here.
    std::string all = r.body;
    for (const auto& piece : r.shared_body) all += *piece;
    return all;
}

// The common key of both tables, such as "GET /net". The method is part of it because one path can
// have a GET and a POST row with different contracts.
std::string route_name(const char* method, const char* path) { return std::string(method) + " " + path; }

// Returns null for a route without a row. The first test reports that as a failure; the others
// skip the route, so one missing row doesn't show up again in each of them.
const Contract* contract_for(const server::Route& r) {
    for (const auto& c : contracts())
        if (route_name(c.method, c.path) == route_name(r.method, r.path)) return &c;
    return nullptr;
}

// A request as the frame hands it over, with a body reader that records how it was asked.
struct Fake {
    // The reader callbacks set in the constructor hold a pointer to this object, so a Fake must
    // stay where it was built. A copy or a move would leave its callbacks working on the old one.
    server::Request request;
    std::string body;
    // Counts calls of either reader, refused ones included, so it tells whether a route asked for
    // the body, not whether it got one.
    int reads = 0;
    // The limit given in the latest read; it stays 0 if nothing was read.
    uint64_t asked_max = 0;

    Fake(const std::string& method, const std::string& path, const std::string& query, const std::string& peer,
         std::vector<std::pair<std::string, std::string>> headers) {
        request.method = method;
        request.path = path;
        request.query = query;
        // The target is the path and query joined again: "/chat" with "since=0" gives
        // "/chat?since=0", and an empty query leaves no question mark behind.
        request.target = query.empty() ? path : path + "?" + query;
        request.peer = peer;
        for (auto& [name, value] : headers) {
            // Names are stored in lower case, so "Host" and "Origin" become "host" and "origin";
            // values keep their case. The cast to unsigned char is needed because tolower is
            // undefined for negative values.
            std::string lower = name;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            request.headers.emplace_back(lower, value);
        }
        request.read_body = [this](size_t max) -> std::optional<std::string> {
            ++reads;
            asked_max = max;
            // The declared length decides, not the size of the stored body: with a limit of
            // 200000, a declared 200001 is refused even if body is empty. A request without a
            // declared length is let through.
            if (request.content_length && *request.content_length > max) return std::nullopt;
            return body;
        };
        // The streaming form keeps the same count and the same limit. It hands over the body in a
        // single piece and returns the sink's verdict, so a sink that stops the read is reported
        // as a failed one.
        request.read_body_to = [this](size_t max, const std::function<bool(std::string_view)>& sink) {
            ++reads;
            asked_max = max;
            if (request.content_length && *request.content_length > max) return false;
            return sink(body);
        };
    }
    // Keeps the declared length in step with the body. The over-limit test goes past this on
    // purpose and sets content_length alone.
    void set_body(std::string b) {
        body = std::move(b);
        request.content_length = body.size();
    }
};

// All tests share one running app and one data folder, set up once for the suite. What a route
// changes stays changed for the routes and tests after it.
class RouteContract : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No file dialog opens: the recording desktop says it has none.
        host_ui_.answer({common::DialogStatus::unavailable, "", "no display"});
        data_ = new TempDir;
        // Settings and shows written during the run go to the temporary folder, while program and
        // resource files come from the build folder.
        common::Folders folders;
        folders.program = CUELARK_BUILD_DIR;
        folders.resources = CUELARK_BUILD_DIR;
        folders.data = data_->path();
        app_ = new server::ServerApp(0, host_ui_);
        // These calls return something truthy on failure, hence ASSERT_FALSE. A failed step leaves
        // the function at once, so the later steps don't run on a half-built app.
        ASSERT_FALSE(app_->bind_free_port());
        auto error = app_->init(folders);
        ASSERT_FALSE(error) << *error;
        app_->start_sequence(/*demo=*/true);
        ASSERT_FALSE(app_->build_server());
        // Only the HEAD test needs the served socket; the other tests call the server's functions
        // directly in this process.
        app_->serve_in_background(nullptr);
        // A venue, so the suggestions have TV channels to keep clear of.
        Fake venue("POST", "/location", "lat=40.75&lon=-73.99", "127.0.0.1", {{"Host", HOST_HEADER}});
        // Asked as the host over loopback, so no token is needed. A refusal stops the setup here
        // instead of showing up later as missing keys in the suggestions.
        ASSERT_EQ(server::handle_request(state(), venue.request).status, 200);
    }
    static void TearDownTestSuite() {
        // The app goes before the folder: its data lives there, and TempDir must outlast its user.
        delete app_;
        app_ = nullptr;
        delete data_;
        data_ = nullptr;
    }

    static server::ServerState& state() { return app_->state(); }

    // A request of the contract's method and path from one kind of caller.
    static Fake from(const Contract& c, const std::string& peer, const std::string& host, bool token,
                     std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::string query = c.query;
        // The token joins the row's own query: "since=0" becomes "since=0&k=" and the token, while
        // an empty query becomes "k=" and the token.
        if (token) query += (query.empty() ? "k=" : "&k=") + state().token;
        auto headers = c.headers;
        headers.emplace_back("Host", host);
        for (auto& h : extra) headers.push_back(h);
        // Built straight into the caller's variable, as C++17 guarantees for a returned temporary.
        // A named local returned here could be moved, and its reader callbacks would then point at
        // the wrong object.
        return Fake(c.method, c.path, query, peer, headers);
    }

    static inline TempDir* data_ = nullptr;
    static inline support::RecordingHostUi host_ui_;
    static inline server::ServerApp* app_ = nullptr;
};

// The order check rests on Json iterating in the order of the text; a type that sorts its keys
// would hide a changed order.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// The first header of that name decides, and the name is compared with its exact case. An answer
// that names one particular origin counts as false.
bool allows_any_origin(const server::Response& r) {
    for (const auto& h : r.headers)
        if (h.first == "Access-Control-Allow-Origin") return h.second == "*";
    return false;
}

// Turns {"ok", "error"} into "ok, error", so a mismatch prints as two readable lines. An empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

}  // namespace

// Checks both directions, since the other tests walk the route table and would pass over a
// contract row that no route matches any more.
TEST_F(RouteContract, EveryRouteHasAContractAndEveryContractARoute) {
    std::set<std::string> in_table;
    for (const auto& r : server::routes()) {
        // insert() reports false for a name already seen. A repeat is accepted only if the later
        // row has an applies condition; both rows then share one contract.
        EXPECT_TRUE(in_table.insert(route_name(r.method, r.path)).second || r.applies) << "two rows for " << r.method << " " << r.path;
        EXPECT_NE(contract_for(r), nullptr) << r.method << " " << r.path
                                            << " has no contract row: add one to contracts() in " << __FILE__;
    }
    for (const auto& c : contracts())
        EXPECT_TRUE(in_table.count(route_name(c.method, c.path))) << c.method << " " << c.path << " is not in the route table";
}

// Each row from the host, a paired phone, a phone without the token, a page of a foreign
// origin open on the host and a rebinding host name.
TEST_F(RouteContract, EachCallerGetsWhatTheAccessClassSays) {
    for (const auto& r : server::routes()) {
        const Contract* c = contract_for(r);
        if (!c) continue;
        SCOPED_TRACE(route_name(r.method, r.path));
        const bool post = std::string(r.method) == "POST";
        EXPECT_EQ(r.access, c->access);

        auto host = from(*c, "127.0.0.1", HOST_HEADER, false);
        // Compares addresses, so the decision must be this very row and not another that answers
        // the same path. The host sends no token here, even for paired routes.
        EXPECT_EQ(server::decide(state().token, host.request).route, &r) << "the host is refused";

        struct Caller { const char* who; bool token; bool allowed; int status; std::string body; };
        const bool phone_allowed = c->access != Access::loopback;
        // Without the token, a POST gets the pairing error before the loopback rule is reached,
        // and a GET of a paired route gets a bare 403. A GET of a loopback route gets the row's
        // own refusal: /startup gives 200 with {"pending": false}, paired or not.
        std::vector<Caller> phones = {
            {"paired phone", true, phone_allowed, c->phone_status, c->phone_body},
            {"unpaired phone", false, c->access == Access::open, post ? 403 : c->access == Access::paired ? 403 : c->phone_status,
             post ? server::PAIRING_ERROR_BODY : c->access == Access::paired ? "" : c->phone_body},
        };
        for (const auto& p : phones) {
            auto phone = from(*c, PHONE, PHONE_HOST_HEADER, p.token);
            // decide() gives the verdict without running the route, so allowed callers cause no
            // side effects here. Only refused requests go on to handle_request().
            auto d = server::decide(state().token, phone.request);
            if (p.allowed) {
                EXPECT_EQ(d.route, &r) << p.who << " is refused";
            } else {
                // A null route means that d.answer holds the finished refusal.
                EXPECT_EQ(d.route, nullptr) << p.who << " gets in";
                EXPECT_EQ(d.answer.status, p.status) << p.who;
                EXPECT_EQ(d.answer.body, p.body) << p.who;
                // A refusal that passed the origin check may be read by the page that asked.
                EXPECT_TRUE(allows_any_origin(server::handle_request(state(), phone.request))) << p.who;
            }
        }

        // Loopback peer, good Host and the token are all in order, so the Origin header alone has
        // to cause the refusal.
        auto foreign = from(*c, "127.0.0.1", HOST_HEADER, true, {{"Origin", "https://evil.example"}});
        server::Response f = server::handle_request(state(), foreign.request);
        EXPECT_EQ(f.status, 403) << "foreign origin";
        EXPECT_EQ(f.body, "");
        // Without the allow-origin header the browser also keeps the answer from the foreign page.
        EXPECT_FALSE(allows_any_origin(f)) << "foreign origin";

        // In DNS rebinding a foreign name is made to resolve to this machine, so the request
        // arrives from loopback and the browser sees no other origin. The Host header still
        // carries the foreign name, and 421 is the answer to that.
        auto rebinding = from(*c, "127.0.0.1", "cuelark.evil.example:1176", true);
        server::Response b = server::handle_request(state(), rebinding.request);
        EXPECT_EQ(b.status, 421) << "rebinding host";
        EXPECT_EQ(b.body, "");
    }
    // The stream's path is known only to a request that asks for the upgrade.
    Fake plain("GET", "/audiows", "", "127.0.0.1", {{"Host", HOST_HEADER}});
    EXPECT_EQ(server::handle_request(state(), plain.request).status, 404);
}

// Run from the host with the contract's query: the status, then the keys of the JSON answer in
// order, or the content type. A route that takes no body never reads one, and a route that
// does reads it with its own limit.
TEST_F(RouteContract, EachRouteAnswersItsKeysInOrder) {
    for (const auto& r : server::routes()) {
        const Contract* c = contract_for(r);
        if (!c || c->shape == Shape::not_run) continue;
        SCOPED_TRACE(route_name(r.method, r.path) + (c->query.empty() ? "" : "?" + c->query));
        auto host = from(*c, "127.0.0.1", HOST_HEADER, false);
        const bool post = std::string(r.method) == "POST";
        // A POST without a contract body still carries "unasked", so a route that reads a body it
        // shouldn't is noticed in reads. GET requests get an empty body with a declared length of
        // 0.
        host.set_body(post && c->body.empty() ? "unasked" : c->body);
        server::Response resp = server::handle_request(state(), host.request);
        EXPECT_EQ(resp.status, c->status) << body_of(resp).substr(0, 300);
        EXPECT_TRUE(allows_any_origin(resp));
        // The limit is compared with the route's own row here; the over-limit test then ties that
        // row to the expected number.
        if (c->over == Over::no_body) EXPECT_EQ(host.reads, 0) << "a route without a body read one";
        else EXPECT_EQ(host.asked_max, r.body.max) << "the body is read with another limit than the row's";

        switch (c->shape) {
        case Shape::keys: {
            EXPECT_EQ(resp.content_type, "application/json");
            Json j = common::parse_json(body_of(resp));
            // ASSERT leaves the whole test, so the routes after an answer that isn't an object are
            // not run.
            ASSERT_TRUE(j.is_object()) << body_of(resp).substr(0, 300);
            EXPECT_EQ(joined(keys_of(j)), joined(c->keys)) << body_of(resp).substr(0, 300);
            break;
        }
        case Shape::map:
            EXPECT_EQ(resp.content_type, "application/json");
            EXPECT_TRUE(common::parse_json(body_of(resp)).is_object()) << body_of(resp).substr(0, 300);
            break;
        case Shape::typed:
            EXPECT_EQ(resp.content_type, c->what);
            if (!*c->what) {
                EXPECT_EQ(body_of(resp), "");
            }
            break;
        // Filtered out at the top of the loop; listed so that the switch names each Shape.
        case Shape::not_run:
            break;
        }
    }
}

// A body over the route's limit: taken as empty and the connection closed after the answer, or
// refused whole with 413 and closed.
TEST_F(RouteContract, EachBodyOverItsLimitIsHandledAsTheRouteSays) {
    for (const auto& r : server::routes()) {
        const Contract* c = contract_for(r);
        if (!c) continue;
        SCOPED_TRACE(route_name(r.method, r.path));
        // Runs for the not_run rows too, and before the skip below, so a route that gains or loses
        // a body limit fails until its contract follows.
        EXPECT_EQ(r.body.max > 0, c->over != Over::no_body) << "the row's body rule differs from the contract";
        if (c->over == Over::no_body) continue;
        const uint64_t max = r.body.max;
        // Photos may be up to 40,000,000 bytes, the other bodies up to 200,000. Making one side a
        // std::string compares the text of the paths, not two pointers.
        EXPECT_EQ(max, c->path == std::string("/photo") ? 40'000'000u : 200'000u);
        auto host = from(*c, "127.0.0.1", HOST_HEADER, false);
        // Only the declared length goes one over, 200001 for most routes; no such body is built.
        // The reader refuses on that number alone.
        host.request.content_length = max + 1;
        // Safe for the routes not run above too: a refusing route refuses before it acts.
        server::Response resp = server::handle_request(state(), host.request);
        switch (c->over) {
        case Over::ignored:
            // The route carries on as if the body were empty, so the answer is an ordinary 200 and
            // not a refusal.
            EXPECT_EQ(resp.status, 200);
            EXPECT_EQ(host.reads, 1) << "the frame closes only a connection whose body the route asked for";
            break;
        case Over::refused_empty:
            EXPECT_EQ(resp.status, 413);
            EXPECT_EQ(body_of(resp), "");
            // The unread body is still on its way, and on a kept connection its bytes would be
            // taken for the start of the next request.
            EXPECT_TRUE(resp.close);
            break;
        case Over::refused_json:
            EXPECT_EQ(resp.status, 413);
            // The JSON refusal tells the client the limit, as a number equal to the row's own. A
            // missing key gives a null Json and fails the comparison.
            EXPECT_EQ(common::parse_json(body_of(resp)).value("max_bytes", Json()), Json(max)) << body_of(resp);
            EXPECT_TRUE(resp.close);
            break;
        case Over::no_body:
            break;
        }
    }
}

// HEAD over the socket beside GET for every GET row: the same status and headers, no body.
TEST_F(RouteContract, HeadAnswersAsGetWithoutABody) {
    const uint16_t port = app_->port();
    for (const auto& r : server::routes()) {
        if (std::string(r.method) != "GET") continue;
        const Contract* c = contract_for(r);
        if (!c) continue;
        SCOPED_TRACE(route_name("HEAD", r.path));
        // No token is added: the client connects over loopback and so counts as the host. The
        // row's further headers are not sent, which means /audiows is asked without its upgrade.
        std::string target = c->query.empty() ? r.path : std::string(r.path) + "?" + c->query;
        HttpConnection head(port);
        // "Connection: close" makes the server end the connection after the answer;
        // read_until_closed() relies on that to return.
        ASSERT_TRUE(head.send_raw("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        std::string raw = head.read_until_closed();
        size_t end = raw.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << raw.substr(0, 200);
        // end is where the blank line's "\r\n\r\n" starts, so a reply without a body stops exactly
        // four bytes later.
        EXPECT_EQ(raw.size(), end + 4) << "HEAD sent a body";
        const bool stream = raw.find("Content-Type: text/event-stream") != std::string::npos;
        // Pins one known stream, so that the skip below can't take effect everywhere unnoticed if
        // the content type changes.
        if (std::string(r.path) == "/events") {
            EXPECT_TRUE(stream);
        }
        if (stream) continue;   // a GET would never end: HEAD alone
        auto get = http_request(port, "GET", target);
        ASSERT_TRUE(get);
        // Compares the whole first line, for example "HTTP/1.1 200 OK", so the reason phrase has
        // to agree with the status as well.
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 " + std::to_string(get->status) + " " +
                                                      std::string(server::reason_phrase(get->status)));
        for (const char* name : {"content-type", "cache-control", "content-disposition", "access-control-allow-origin"}) {
            auto value = get->header(name);
            std::string line;
            // Walks the header lines one by one. The last one's line break is the first half of
            // the blank line, so eol equals end there and the next step ends the loop.
            for (size_t at = 0; at < end;) {
                size_t eol = raw.find("\r\n", at);
                std::string l = raw.substr(at, eol - at);
                std::string lower = l;
                for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                // rfind from position 0 tests for a prefix, and the colon keeps a longer name from
                // matching. The value is cut from the line as sent, not from the lowered copy.
                if (lower.rfind(std::string(name) + ":", 0) == 0) line = l.substr(l.find(':') + 1);
                at = eol + 2;
            }
            while (!line.empty() && line.front() == ' ') line.erase(0, 1);
            // A header absent from both answers compares as empty with empty, so this passes where
            // a route sets no such header and fails where only one side has it.
            EXPECT_EQ(line, value.value_or("")) << name;
        }
        // Only the presence of the length is checked; its value is not compared with the GET body.
        EXPECT_NE(raw.find("Content-Length:"), std::string::npos) << "HEAD lacks Content-Length";
    }
}
