#include "server/routes.h"

#include "server/server_state.h"
#include "server/status.h"

namespace server {
namespace {

Response _page(RouteContext& c) { return text_answer(c.state.page, "text/html; charset=utf-8"); }
Response _scenes_page(RouteContext& c) { return text_answer(c.state.scenes_page, "text/html; charset=utf-8"); }

Response _status(RouteContext& c) {
    return json_answer(build_status(c.state, c.loopback, query_value(c.query, "rev")));
}

Response _meters(RouteContext& c) { return json_answer(build_meters(c.state)); }

// Switching never stops a backend: the live client keeps polling in demo mode.
Response _toggle(RouteContext& c) {
    bool demo = query_value(c.query, "demo") == "1";
    c.state.demo = demo;
    if (!demo) c.state.current_client();   // the live client is built on the first live request
    c.state.changes.changed(false);
    return json_answer(Json{{"demo", demo}});
}

// An answer passes the origin rule when the request names no other site.
bool _origin_allows_cors(const Request& r) {
    auto origin = r.header("origin");
    return !origin || origin->empty() || *origin == "null";
}

void _common_headers(const Request& r, Response& resp) {
    if (_origin_allows_cors(r)) resp.headers.emplace_back("Access-Control-Allow-Origin", "*");
}

}  // namespace

const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"GET", "/", Access::open, _page},
        {"GET", "/scenes", Access::open, _scenes_page},
        {"GET", "/status", Access::paired, _status},
        {"GET", "/meters", Access::paired, _meters},
        {"POST", "/toggle", Access::paired, _toggle},
    };
    return table;
}

Response json_answer(const Json& body, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = common::dump_json(body);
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
    _common_headers(request, r);
    return r;
}

Response handle_request(ServerState& state, Request& request) {
    const std::string& method = request.method;
    Response resp;
    if (method != "GET" && method != "HEAD" && method != "POST") {
        resp = text_answer("<!DOCTYPE html>\n<html><body><h1>Error response</h1><p>Error code: 501</p>"
                           "<p>Message: Unsupported method ('" + method.substr(0, 20) + "').</p></body></html>\n",
                           "text/html;charset=utf-8", 501);
        resp.no_store = false;
        resp.close = true;
    } else {
        const char* table_method = method == "POST" ? "POST" : "GET";
        const Route* found = nullptr;
        for (const auto& route : routes())
            if (request.path == route.path && table_method == std::string_view(route.method)) {
                found = &route;
                break;
            }
        if (!found) {
            resp = empty_answer(404);
        } else {
            Query query = parse_query(request.query);
            RouteContext ctx{state, request, query, is_loopback_peer(request.peer)};
            resp = found->handle(ctx);
        }
    }
    _common_headers(request, resp);
    return resp;
}

}  // namespace server
