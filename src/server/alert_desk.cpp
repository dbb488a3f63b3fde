/*
 * Judges a channel's frequency by the RF monitor's reading and the occupied TV channels, and
 * passes alert events on to their listeners. What the feed publishes goes through the handler set
 * in the constructor to the stream and then to also_to; changed overrides take the same two steps
 * without the feed.
 */
#include "server/alert_desk.h"

#include <algorithm>

#include "rf/backups.h"
#include "rf/rfmon.h"
#include "rf/tvlookup.h"

namespace server {

show::ChannelVerdicts channel_verdicts(const rf::MonitorReading& reading, const std::vector<int>& occupied,
                                       const backends::Channel& ch) {
    show::ChannelVerdicts v;
    const int64_t hz = rf::channel_hz(ch);
    // Without a usable frequency there is nothing to look up, and the default verdicts stand.
    if (hz == 0) return v;
    auto verdict = reading.channels.find(rf::hz_key(hz));
    if (verdict != reading.channels.end() && verdict->is_object()) {
        auto risk = verdict->find("risk");
        if (risk != verdict->end() && risk->is_string()) v.rf_risk = risk->get_ref<const std::string&>();
    }
    auto tv = rf::tv_channel_of(hz);
    v.tv_occupied = tv && std::find(occupied.begin(), occupied.end(), *tv) != occupied.end();
    return v;
}

AlertDesk::AlertDesk() {
    // The handler holds this, so the desk must stay at its address while the feed can publish.
    // also_to is tested at each event and may be set after construction.
    feed.on_publish([this](const Json& event) {
        stream.broadcast(event);
        if (also_to) also_to(event);
    });
}

void AlertDesk::overrides_changed(const Json& overrides) {
    const Json event{{"type", "overrides"}, {"overrides", overrides}};
    stream.broadcast(event);
    if (also_to) also_to(event);
}

void AlertDesk::serve(RawConnection& conn) {
    stream.serve_stream(conn, UI_PING_EVERY, [this] { return common::dump_json(feed.list_event()); });
}

}  // namespace server
