// Routes of the push stream: the stream itself, and the cards its page says it shows.
#include "server/routes.h"
#include "server/server_state.h"
#include "server/stream_hub.h"

namespace server::handlers {

Response push_stream(RouteContext& c) {
    StreamHub& hub = c.state.push();
    const bool host = c.loopback;
    return event_stream_answer([&hub, host](RawConnection& conn) { hub.serve(conn, host); });
}

// Body {"cards": ["ip:n", ...]}, query `id`: the stream's id from its hello.
Response push_stream_cards(RouteContext& c) {
    Json body = c.json_body();
    std::vector<std::string> cards;
    if (auto list = body.find("cards"); list != body.end() && list->is_array())
        for (const auto& key : *list)
            if (key.is_string()) cards.push_back(key.get<std::string>());
    if (!c.state.push().show_cards(c.arg("id"), std::move(cards)))
        return json_answer(Json{{"ok", 0}, {"error", "No such stream"}});   // it ended; the page connects again
    return json_answer(Json{{"ok", 1}});
}

}  // namespace server::handlers
