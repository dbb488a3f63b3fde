// Routes of the alerts: the paired stream of alert events, the open alerts with the show's
// limits, acknowledging an alert, and the limits and snoozes of a card or group.
#include "common/clock.h"
#include "common/numbers.h"
#include "common/text.h"
#include "server/host_settings.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "show/chat.h"

namespace server::handlers {
namespace {

// The card or group a change is for: {"card", key} or {"group", name}; a card wins.
std::pair<std::string, std::string> target_of(RouteContext& c) {
    if (auto card = query_value(c.query, "card")) return {"card", *card};
    if (auto group = query_value(c.query, "group")) return {"group", *group};
    return {"", ""};
}

// The limits and snoozes as they are now (a change has told every stream already).
Response overrides_answer(RouteContext& c, bool ok, const char* error) {
    Json overrides = c.stores.alert_limits.json(common::now_epoch());
    Json out = Json::object();
    out["ok"] = ok ? 1 : 0;
    if (!ok) out["error"] = error;
    out["overrides"] = std::move(overrides);
    return json_answer(out);
}

}  // namespace

Response alerts_events(RouteContext& c) {
    AlertDesk& desk = c.state.alerts;
    return event_stream_answer([&desk](RawConnection& conn) { desk.serve(conn); });
}

Response alerts_get(RouteContext& c) {
    return json_answer(Json{{"alerts", c.state.alerts.feed.open_json()},
                            {"overrides", c.stores.alert_limits.json(common::now_epoch())}});
}

// Who acknowledged: the name the client goes by in the chat, else the host's label for the
// host and "Phone" for others.
Response alerts_ack(RouteContext& c) {
    auto id = common::parse_int(c.arg("id"));
    std::string by = common::clean_name(c.arg("by"), show::CHAT_SENDER_MAX);
    if (by.empty()) by = c.loopback ? host_label(c.state.settings.host_label.get(), c.live.demo) : "Phone";
    auto alert = id ? c.state.alerts.feed.acknowledge(*id, by, common::now_epoch()) : std::nullopt;
    if (!alert) return json_answer(Json{{"ok", 0}, {"error", "This alert is no longer open"}});
    return json_answer(Json{{"ok", 1}, {"alert", show::alert_json(*alert)}});
}

Response alerts_limits(RouteContext& c) {
    auto [target, name] = target_of(c);
    bool ok = c.stores.alert_limits.set_limits(target, name, query_value(c.query, "rf"), query_value(c.query, "batt"));
    return overrides_answer(c, ok, "Limits are whole numbers from 0 to 100, for a card or a group");
}

Response alerts_snooze(RouteContext& c) {
    auto [target, name] = target_of(c);
    bool ok = c.stores.alert_limits.snooze(target, name, c.arg("for"), common::now_epoch());
    return overrides_answer(c, ok, "Snooze for 10m, scene, show or off, for a card or a group");
}

}  // namespace server::handlers
