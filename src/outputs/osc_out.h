// Cards to a control surface over OSC (UDP, one message per value):
//   /cuelark/card/<key>/name     s   friendly name, else the channel's
//   /cuelark/card/<key>/battery  i   bars 0-5, -1 unknown
//   /cuelark/card/<key>/rf       i   percent, -1 unknown
//   /cuelark/card/<key>/audio    i   percent, -1 unknown
//   /cuelark/card/<key>/mute     i   1 muted, 0 not, -1 not reported
//   /cuelark/card/<key>/online   i   1 or 0
//   /cuelark/card/<key>/alert    s   kinds of its open alerts, comma-separated, "" none
// A value goes out when it changes and, so a surface that starts later learns everything,
// every card's values again every OSC_REFRESH_S.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/net.h"
#include "outputs/card_state.h"
#include "outputs/output_settings.h"

namespace outputs {

constexpr double OSC_REFRESH_S = 5.0;

// The messages for a card's values that differ from before (all of them without before).
std::vector<std::string> osc_messages(const CardState& now, const CardState* before);

// Threads: one caller at a time (the outputs thread). Sends never wait: a datagram the socket
// has no room for is dropped and goes out with the next change or refresh.
class OscOut {
public:
    explicit OscOut(const OscTarget& target);
    bool ok() const { return fd_.valid(); }
    // Sends what changed since the last call (everything at a refresh); the datagrams sent.
    int send(const std::vector<CardState>& cards, double now);

private:
    common::Fd fd_;
    sockaddr_in to_{};
    std::map<std::string, CardState> sent_;
    double refreshed_ = -1e9;
};

}  // namespace outputs
