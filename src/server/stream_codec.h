// What the push stream writes: the state as small deltas from what a page already holds, and the
// meters as a compact byte frame (a card's index in the card list, then one byte per value).
// Pure functions over records; no threads, no sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace server {

// The members of a channel record that the meter frames carry; the state deltas leave them out.
inline const char* const METER_MEMBERS[] = {"audio_level", "rf_level", "rf_dbm"};
// Members that move with nearly every reading but are no meter of a frame (each antenna's
// level): a delta carries them only when asked to, so they go about once a second.
inline const char* const SLOW_MEMBERS[] = {"antenna_levels"};

// The changes that make `held` equal to `now`: {"s": a tree of the values that are new or
// changed, "d": [paths of the keys that went]}, each only when not empty; an empty object when
// nothing changed. A member that is an object on both sides is descended into, so a tree in "s"
// merges into an object the page holds and replaces anything else; arrays and other values go
// whole. Left out (and left as they were in held): the top-level "now", the meter members of
// every channel (devices.<ip>.channels.<n>), its slow members unless with_slow, and its
// "last_seen" while it is online. held is moved to what the page holds after applying the
// result.
Json advance_state(Json& held, const Json& now, bool with_slow = true);

// One card's meters in a frame, as /meters gives them: audio and RF in percent (0 when not a
// number), the receiver level in dBm (none when not a number).
struct MeterValues {
    uint8_t audio = 0;   // percent, 0 to 100
    uint8_t rf = 0;      // percent, 0 to 100
    std::optional<int> dbm;   // -254 to 0
    bool operator==(const MeterValues&) const = default;
};

// The values as the frame keeps them: rounded, and cut to their ranges.
MeterValues meter_values(std::optional<double> audio, std::optional<double> rf, std::optional<double> dbm);

struct MeterEntry {
    uint16_t index = 0;   // the card's place in the card list
    MeterValues values;
};

// The frame: the age of its oldest value when it was made, in ms (at most 65535), and the moment
// it was made (epoch ms, modulo 65536: a reader on the same clock adds the time it took to
// arrive), two bytes each, high byte first; then five bytes per card: its index (two bytes),
// audio, RF, and minus the dBm (255: none).
std::string meter_frame(uint16_t oldest_ms, uint16_t made_ms, const std::vector<MeterEntry>& entries);
// The frame read back; nullopt when its length is not that of a frame.
struct DecodedMeters {
    uint16_t oldest_ms = 0;
    uint16_t made_ms = 0;
    std::vector<MeterEntry> entries;
};
std::optional<DecodedMeters> read_meter_frame(std::string_view bytes);

// Standard Base64 with padding, as the page's atob reads it.
std::string base64(std::string_view bytes);

}  // namespace server
