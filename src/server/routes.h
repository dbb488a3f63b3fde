// The request handler: one table of routes (method, exact path, access class, handler),
// the common answer forms and the error answer of last resort.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "server/http_frame.h"
#include "server/query.h"

namespace server {

class ServerState;

inline const char* const INTERNAL_ERROR_TEXT = "internal error - see Settings > Report a problem";

// Who may use a route.
enum class Access {
    open,       // anyone who passes the Host and Origin checks
    paired,     // a loopback peer or a request carrying the pairing token
    loopback,   // the host itself
};

struct RouteContext {
    ServerState& state;
    Request& request;
    const Query& query;
    bool loopback;   // the peer is the host itself
};

struct Route {
    const char* method;   // "GET" (also serves HEAD) or "POST"
    const char* path;     // compared exactly as sent
    Access access;
    Response (*handle)(RouteContext&);
};

// The common answer forms.
Response json_answer(const Json& body, int status = 200);
Response empty_answer(int status);
Response text_answer(std::string body, const std::string& content_type, int status = 200);

// Answers a request: method check (501), then the route by exact path (404 when unknown).
Response handle_request(ServerState& state, Request& request);

// The 500 JSON answer given when a route fails before it answered.
Response internal_error_answer(const Request& request);

// The route table, in dispatch order.
const std::vector<Route>& routes();

}  // namespace server
