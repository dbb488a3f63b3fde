// The server's side of the alerts: the feed of open alerts and the paired stream that carries
// its events to every page and phone. The live tick (server/live.cpp) feeds it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backends/record.h"
#include "server/ui_events.h"
#include "show/alert_feed.h"

namespace rf {
struct MonitorReading;
}

namespace server {

// What the RF monitor and the TV data say about a channel's frequency. risk views into
// reading, which must outlive the result.
show::ChannelVerdicts channel_verdicts(const rf::MonitorReading& reading, const std::vector<int>& occupied,
                                       const backends::Channel& ch);

// Threads: the live tick and request threads; the feed and the stream guard themselves.
struct AlertDesk {
    AlertDesk();

    show::AlertFeed feed;   // publishes every event to the stream
    UiEvents stream;        // the pages and phones on GET /alerts/events
    // Every event also goes here (the push stream); set once, before the tick starts.
    std::function<void(const Json& event)> also_to;

    // Tells every stream that the limits or snoozes changed: {"type": "overrides", "overrides": ...}.
    void overrides_changed(const Json& overrides);
    // Runs one stream: ": connected", the open alerts, then every event and a ping when quiet.
    void serve(RawConnection& conn);
};

}  // namespace server
