// The live status the page polls, and the light meter map for its bars, written as bytes
// straight from the device records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server {

class ServerState;

// Keys a poller at the current revision does not get again.
inline const char* const STATIC_KEYS[] = {"labels", "colors", "groups", "photos", "backups",
                                          "patches", "location", "tv_occupied", "tv_available"};

// Bytes built for one device snapshot are served again to requests within this long even when
// the backends have published since (a receiver publishes with every meter message).
constexpr double BYTES_MIN_AGE_S = 0.05;

// The whole /status answer for one requester. rev is the query's rev, when given. Two requests
// at the same moment get the same answer; the only change a read makes is ending a line check
// whose microphones have all passed, once, as the tick would.
// The bytes are shared by every request that gets the same answer.
std::shared_ptr<const std::string> status_answer(ServerState& state, bool loopback, const std::optional<std::string>& rev);

// card key -> [audio_level or 0, rf_level or 0, rf_dbm or null] for every online channel.
std::shared_ptr<const std::string> meters_answer(ServerState& state);

}  // namespace server
