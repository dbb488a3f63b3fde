// The venue location and TV preferences stored on the host (location.json).
#pragma once

#include <filesystem>

#include "common/json.h"

namespace rf {

constexpr double MI_PER_KM = 0.621371;
constexpr double DEFAULT_RADIUS_KM = 50 / MI_PER_KM;

// {zip, lat, lon, radius_km, unit, low_power, country, hd} with their defaults.
Json default_location();

// The saved record: known keys of the file over the defaults.
Json load_location(const std::filesystem::path& data_dir);

// The stored country code, "US" when empty.
std::string location_country(const Json& location);

}  // namespace rf
