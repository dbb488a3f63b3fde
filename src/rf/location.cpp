/*
 * Lays the values of the settings file over a complete set of defaults, so a record has its keys
 * even when the file lacks some.
 */
#include "rf/location.h"

#include "common/settings_file.h"

namespace rf {

Json default_location() {
    Json loc = Json::object();
    loc["zip"] = "";
    loc["lat"] = nullptr;
    loc["lon"] = nullptr;
    loc["radius_km"] = DEFAULT_RADIUS_KM;
    loc["unit"] = "mi";
    loc["low_power"] = false;
    loc["country"] = "US";
    loc["hd"] = false;
    return loc;
}

Json load_location(const std::filesystem::path& data_dir) {
    Json loc = default_location();
    common::copy_known_keys(loc, common::read_settings(data_dir / "location.json"));
    return loc;
}

std::string location_country(const Json& location) {
    auto it = location.find("country");
    // A missing key, a value that is not text and an empty text all count as no country.
    if (it == location.end() || !it->is_string() || it->get<std::string>().empty()) return "US";
    return it->get<std::string>();
}

}  // namespace rf
