// Routes of the host's way out: the broker and OSC settings (the broker's password only as
// "is one set"), one card as plain text for a button label, and /metrics.
#include <mutex>
#include <stdexcept>

#include "common/mutex.h"
#include "outputs/outputs.h"
#include "common/credential_store.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server::handlers {
namespace {

// Settings changes take turns: each is a read-modify-write of the file and the store.
common::Mutex g_outputs_mutex;

Json config_answer(outputs::Outputs& out) {
    Json j = outputs::settings_json(out.settings());
    j["state"] = out.state();
    j["pass_kept"] = common::credential_store().persistent() ? "store" : "session";
    return j;
}

}  // namespace

Response outputs_config_get(RouteContext& c) { return json_answer(config_answer(c.live.outputs)); }

Response outputs_config_set(RouteContext& c) {
    if (c.body_over_limit()) return c.too_long();
    std::lock_guard lock(g_outputs_mutex);
    outputs::OutputSettings next;
    try {
        next = outputs::settings_from_json(c.json_body(), c.live.outputs.settings());
    } catch (const std::invalid_argument& e) {
        return json_answer(Json{{"ok", 0}, {"error", e.what()}});
    }
    if (!c.live.outputs.configure(next))
        return json_answer(Json{{"ok", 0}, {"error", "The settings apply now but could not be saved"}});
    Json answer = config_answer(c.live.outputs);
    answer["ok"] = 1;
    return json_answer(answer);
}

Response card_text(RouteContext& c) {
    const std::string key = c.arg("key"), field = c.arg("field");
    for (const auto& card : c.live.outputs.cards()) {
        if (card.key != key) continue;
        auto text = outputs::card_text(card, field);
        if (!text) return text_answer("unknown field\n", "text/plain; charset=utf-8", 400);
        return text_answer(*text + "\n", "text/plain; charset=utf-8");
    }
    return text_answer("unknown card\n", "text/plain; charset=utf-8", 404);
}

Response overview_json(RouteContext& c) {
    Json j = c.live.outputs.overview.json();
    j["listening"] = c.live.outputs.settings().mqtt.overview;
    j["broker"] = c.live.outputs.state()["mqtt"];
    return json_answer(j);
}

// Read when asked: the page is opened now and then, never polled.
Response overview_page(RouteContext& c) {
    try {
        return text_answer(read_page(c.state.folders.resources / "ui" / "overview.html"), "text/html; charset=utf-8");
    } catch (const std::exception&) {
        return empty_answer(404);
    }
}

Response metrics(RouteContext& c) {
    return text_answer(c.live.outputs.metrics(VERSION), outputs::METRICS_CONTENT_TYPE);
}

}  // namespace server::handlers
