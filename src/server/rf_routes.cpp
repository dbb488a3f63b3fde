// Routes of the RF coordination: the spectrum view, clear-frequency suggestions, the backup
// list and the venue location with its TV preferences.
#include <cmath>

#include "common/numbers.h"
#include "common/text.h"
#include "rf/location.h"
#include "rf/rf_profiles.h"
#include "rf/tvlookup.h"
#include "rf/usband.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server::handlers {
namespace {

std::string _q(const RouteContext& c, const std::string& name) { return query_value(c.query, name).value_or(""); }

Json _occupied(const Json& location) { return Json(rf::occupied_channels(location)); }

}  // namespace

Response rf_scan(RouteContext& c) {
    auto monitor = c.state.rf_monitors.current(c.state.demo);
    Json loc = c.state.location();
    std::optional<Json> scan;
    if (monitor) scan = monitor->get_scan();
    return json_answer(rf::rf_scan_answer(scan, rf::occupied_channels(loc), rf::tv_available(), loc));
}

Response rf_suggest(RouteContext& c) {
    std::string key = common::cut_chars(common::trim(_q(c, "key")), 64);
    auto monitor = c.state.rf_monitors.current(c.state.demo);
    rf::ScanFn scan;
    if (monitor) scan = [monitor](int64_t hz) { return monitor->level_at(hz); };
    Json loc = c.state.location();
    return json_answer(rf::suggest_answer(*c.state.devices(), key, loc, rf::tv_available(),
                                          rf::occupied_channels(loc), c.state.backups(), scan));
}

Response backups_get(RouteContext& c) { return json_answer(Json{{"backups", rf::backups_json(c.state.backups())}}); }

// The pasted list: a plain list of frequencies or a coordination CSV export.
Response backups_set(RouteContext& c) {
    bool too_long = false;
    std::string text;
    if (_q(c, "clear") != "1") {
        uint64_t n = c.request.content_length.value_or(0);
        if (n > rf::BACKUP_BODY_MAX_BYTES) {
            too_long = true;
        } else if (n > 0) {
            auto body = c.request.read_body(rf::BACKUP_BODY_MAX_BYTES);
            if (body) text = common::to_valid_utf8(*body, /*replace=*/false);
        }
    }
    Response r = json_answer(Json{{"backups", c.state.set_backups(rf::parse_backups(text))}});
    r.close = too_long;
    return r;
}

Response location_get(RouteContext& c) {
    Json loc = c.state.location();
    return json_answer(Json{{"location", loc}, {"tv_available", rf::tv_available()}, {"occupied", _occupied(loc)}});
}

Response location_set(RouteContext& c) {
    std::string zip = common::trim(_q(c, "zip"));
    auto lat = common::parse_number(_q(c, "lat"));
    auto lon = common::parse_number(_q(c, "lon"));
    bool clear = _q(c, "clear") == "1";
    std::optional<rf::LatLon> centroid;
    if (!clear && !zip.empty()) centroid = rf::tv_lookup().zip_to_latlon(zip);
    Json loc = c.state.update_location([&](Json& l) {
        if (clear) {
            l["zip"] = "";
            l["lat"] = nullptr;
            l["lon"] = nullptr;
        } else if (!zip.empty()) {
            l["zip"] = zip;
            l["lat"] = centroid ? Json(centroid->lat) : Json(nullptr);
            l["lon"] = centroid ? Json(centroid->lon) : Json(nullptr);
        } else if (lat && lon && std::isfinite(*lat) && std::isfinite(*lon)) {
            l["lat"] = *lat;
            l["lon"] = *lon;
            l["zip"] = "";
        }
    });
    return json_answer(Json{{"location", loc}, {"resolved", !loc["lat"].is_null()}, {"tv_available", rf::tv_available()},
                            {"occupied", _occupied(loc)}});
}

Response tv_prefs(RouteContext& c) {
    std::string unit = _q(c, "unit") == "km" ? "km" : "mi";
    std::string distance = _q(c, "distance");
    auto low = query_value(c.query, "low_power");
    Json loc = c.state.update_location([&](Json& l) {
        l["unit"] = unit;
        if (!distance.empty()) {
            auto d = common::parse_number(distance);
            if (d && std::isfinite(*d)) {
                rf::tv_lookup().set_tv_prefs(Json(unit == "km" ? *d : *d / rf::MI_PER_KM), Json());
                l["radius_km"] = rf::tv_lookup().radius_km();
            }
        }
        if (low) l["low_power"] = *low == "1";
        rf::tv_lookup().set_tv_prefs(l["radius_km"], l["low_power"]);
    });
    return json_answer(Json{{"ok", 1}, {"radius_km", loc["radius_km"]}, {"unit", loc["unit"]},
                            {"low_power", loc["low_power"]}, {"occupied", _occupied(loc)}});
}

Response country(RouteContext& c) {
    std::string code = query_value(c.query, "country").value_or("US");
    Json loc = c.state.update_location([&](Json& l) { l["country"] = rf::stored_country_code(code); });
    return json_answer(Json{{"ok", 1}, {"country", rf::country_info(rf::location_country(loc))}});
}

Response hd(RouteContext& c) {
    bool on = _q(c, "on") == "1";
    c.state.update_location([&](Json& l) { l["hd"] = on; });
    return json_answer(Json{{"ok", 1}, {"hd", on}});
}

}  // namespace server::handlers
