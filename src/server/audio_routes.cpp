// Routes of the audio solo: the inputs a card can be patched to, the patch itself, and the
// WebSocket a phone listens on.
#include "audio/dante.h"
#include "audio/solo_stream.h"
#include "audio/websocket.h"
#include "common/text.h"
#include "server/query.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server::handlers {

// The table runs this only for a paired GET that asks for the upgrade. The phone's first frame
// may have come with the request, so the frame hands over what it read.
Response audio_ws(RouteContext& c) {
    auto key = c.request.header("sec-websocket-key");
    audio::AudioHub* hub = key && !key->empty() && c.request.method == "GET" ? c.state.audio.hub() : nullptr;
    if (!hub) {
        Response r = empty_answer(400);
        r.close = true;
        return r;
    }
    Response r;
    r.upgrade = [hub, accept = *key](RawConnection& conn, std::string already_read) {
        if (!conn.write_all(audio::ws_handshake_answer(accept))) return;
        audio::run_solo_stream(*hub, audio::solo_io_for_socket(conn.fd(), std::move(already_read)));
    };
    return r;
}

Response audio_devices(RouteContext& c) {
    if (audio::AudioHub* hub = c.state.audio.hub()) return json_answer(hub->devices_answer());
    return json_answer(Json{{"available", audio::AudioSolo::available()}, {"inputs", audio::inputs_json({})}});
}

Response audio_patch(RouteContext& c) {
    audio::AudioHub* hub = c.state.audio.hub();
    auto key = c.arg("key");
    bool ok = hub && hub->set_patch(key, query_value(c.query, "device"), query_value(c.query, "channel"),
                                    query_value(c.query, "name"));
    if (ok) c.stores.changes.changed();
    return json_answer(Json{{"ok", ok ? 1 : 0}});
}

}  // namespace server::handlers
