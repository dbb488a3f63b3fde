// One card as the outputs tell it beyond the host (broker, control surfaces, metrics): its
// name, frequency, levels, battery, whether it is muted and online, and the kinds of its open
// alerts. Built from one device map, the people's labels and the open alerts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backends/record.h"
#include "common/json.h"
#include "show/alert_feed.h"

namespace outputs {

struct CardState {
    std::string key;         // the card key, "10.10.21.10:1"
    std::string name;        // the friendly name, else the channel's name
    std::string frequency;   // as the card shows it, "507.150 MHz"
    std::optional<int64_t> rf, audio, battery;   // percent, percent, bars 0-5; none when unknown
    std::optional<bool> muted;   // the receiver's mute (on_air false); none when it reports none
    bool online = false;
    std::vector<std::string> alerts;   // kinds of its open alerts, oldest first

    bool operator==(const CardState&) const = default;
};

// Every card of the map in map order, charger bays left out (they are no gear in use).
std::vector<CardState> card_states(const backends::DeviceMap& map, const Json& labels,
                                   const std::vector<show::Alert>& open);

// {"name", "frequency", "rf", "audio", "battery", "flags", "muted", "online"}; unknown values null.
Json card_json(const CardState& c);

// One value as a button label shows it: field "name", "frequency", "rf", "audio", "battery",
// "mute", "online" or "alert"; "" (or no field) the whole line, "Keys 3/5 RF 80%". nullopt
// for an unknown field.
std::optional<std::string> card_text(const CardState& c, std::string_view field);

}  // namespace outputs
