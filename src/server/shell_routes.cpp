// Routes of the desktop shell's host services: the firewall check and its fix, and the
// start-up prompt. The GETs run for the host only (the table answers others with nothing of
// substance); the POSTs act for the host only.
#include "platform/firewall.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server::handlers {
namespace {

bool given(const RouteContext& c, const char* name) {
    auto v = query_value(c.query, name);
    return v && !v->empty();
}

Json firewall_json(const platform::FirewallState& s) {
    Json out = Json::object();
    out["ok"] = s.ok;
    out["blocked"] = s.blocked;
    out["missing"] = s.missing;
    out["profiles"] = s.profiles;
    out["rules"] = s.rules;
    return out;
}

}  // namespace

Response net_firewall(RouteContext& c) {
    auto state = c.state.firewall.state(given(c, "force"));
    return json_answer(state ? firewall_json(*state) : Json::object());
}

Response net_firewall_fix(RouteContext& c) {
    bool ok = c.loopback && c.state.firewall.fix();
    return json_answer(Json{{"ok", ok}});
}

Response startup_get(RouteContext& c) {
    return json_answer(c.state.startup.payload(given(c, "consume")));
}

Response startup_prompt_set(RouteContext& c) {
    if (c.loopback) c.state.startup.set_enabled(query_value(c.query, "on") == "1");
    return json_answer(Json{{"ok", true}, {"enabled", c.state.startup.enabled()}});
}

}  // namespace server::handlers
