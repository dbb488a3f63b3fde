// The live status the page polls, and the light meter map for its bars.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace server {

class ServerState;

// Keys a poller at the current revision does not get again.
inline const char* const STATIC_KEYS[] = {"labels", "colors", "groups", "photos", "backups",
                                          "patches", "location", "tv_occupied", "tv_available"};

// The whole /status answer for one requester. rev is the query's rev, when given.
Json build_status(ServerState& state, bool loopback, const std::optional<std::string>& rev);

// card key -> [audio_level or 0, rf_level or 0, rf_dbm or null] for every online channel.
Json build_meters(ServerState& state);

}  // namespace server
