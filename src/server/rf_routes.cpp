// Routes of the RF coordination: the spectrum view, clear-frequency suggestions, the backup
// list and the venue location with its TV preferences.
#include <algorithm>
#include <cmath>

#include "common/numbers.h"
#include "common/text.h"
#include "rf/analyzer_port.h"
#include "rf/location.h"
#include "rf/rf_profiles.h"
#include "rf/serial_port.h"
#include "rf/tvlookup.h"
#include "rf/tvupdate.h"
#include "rf/usband.h"
#include "server/live.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server::handlers {
namespace {

Json _occupied(const Json& location) { return Json(rf::occupied_channels(location)); }

}  // namespace

Response rf_scan(RouteContext& c) {
    auto monitor = c.live.rf_monitors.current(c.live.demo);
    Json loc = c.state.settings.location.get();
    // Stays empty when the current mode has no monitor; the answer is still built then, from the
    // location and its occupied channels alone.
    std::optional<Json> scan;
    if (monitor) scan = monitor->get_scan();
    return json_answer(rf::rf_scan_answer(scan, rf::occupied_channels(loc), rf::tv_available(), loc));
}

// The named analyzer port, the environment's, and the serial ports the host lists now (to
// pick from).
Response rf_analyzer_get(RouteContext& c) {
    // Starts as an empty array, so a failed listing or a host with no ports answers "ports": []
    // and not null.
    Json listed = Json::array();
    if (auto ports = rf::list_serial_ports())
        for (const auto& p : *ports) listed.push_back(Json{{"name", p.name}, {"description", p.description}});
    return json_answer(Json{{"port", c.live.analyzer_ports->stored()}, {"env_port", c.live.analyzer_ports->env_name()},
                            {"ports", std::move(listed)}});
}

// Names the analyzer's port (an empty one forgets it); the monitor looks for it at once.
Response rf_analyzer_set(RouteContext& c) {
    const std::string name = common::trim(c.arg("port"));
    std::string why;
    // The empty name skips this check because it is the request to forget the port. The refused
    // name is cut to 60 characters before it is echoed in the error.
    if (!name.empty() && !rf::terminal_device(name, why))
        return json_answer(Json{{"ok", 0}, {"error", common::cut_chars(name, 60) + ": " + why}}, 400);
    if (!c.live.analyzer_ports->set(name, why)) return json_answer(Json{{"ok", 0}, {"error", why}}, 507);
    // Reached only after the name was accepted and stored, so a refused name or a failed store
    // leaves the monitors undisturbed.
    c.live.rf_monitors.look_again();
    return json_answer(Json{{"ok", 1}, {"port", name}});
}

Response rf_suggest(RouteContext& c) {
    std::string key = common::cut_chars(common::trim(c.arg("key")), 64);
    auto monitor = c.live.rf_monitors.current(c.live.demo);
    // With no monitor this function stays empty, and suggest_answer gets no measured levels to ask
    // for.
    rf::ScanFn scan;
    if (monitor) scan = [monitor](int64_t hz) { return monitor->level_at(hz); };
    Json loc = c.state.settings.location.get();
    return json_answer(rf::suggest_answer(*c.live.devices(), key, loc, rf::tv_available(),
                                          rf::occupied_channels(loc), c.state.settings.backups.get(), scan));
}

Response backups_get(RouteContext& c) { return json_answer(Json{{"backups", rf::backups_json(c.state.settings.backups.get())}}); }

// The pasted list: a plain list of frequencies or a coordination CSV export. With add=1 the
// frequencies of the text join the list; with remove=<MHz> that one entry leaves it. Every
// paste also lists the words that gave no frequency, and why; clear=1 answers the list alone.
Response backups_set(RouteContext& c) {
    // The presence of remove decides the branch: add, clear and the body are then ignored.
    if (auto gone = query_value(c.query, "remove")) {
        auto v = common::parse_number(*gone);
        rf::BackupList list = c.state.settings.backups.get();
        // Text that is no number removes nothing; the unchanged list is still stored and answered.
        if (v) {
            // Entries are matched by exact equality, so the argument is rounded first: 470.1254
            // becomes 470.125 and matches an entry holding that value.
            double mhz = rf::round_thousandth(*v);
            list.erase(std::remove_if(list.begin(), list.end(), [&](const rf::Backup& b) { return b.mhz == mhz; }),
                       list.end());
        }
        return json_answer(Json{{"backups", c.state.set_backups(list)}, {"refused", Json::array()}});
    }
    if (c.arg("clear") == "1") return json_answer(Json{{"backups", c.state.set_backups({})}});
    // Must come before the body is read: text_body gives an empty string for a body over the
    // limit, and without add=1 that would replace the stored list with an empty one.
    if (c.body_over_limit()) return c.too_long();
    const std::string text = c.text_body();
    const bool add = c.arg("add") == "1";
    // Without add=1 the paste starts from an empty list, so it replaces what was stored.
    rf::BackupList list = add ? c.state.settings.backups.get() : rf::BackupList{};
    // Worked out before the loop below appends to the list; afterwards the paste's own new
    // frequencies would already be in it.
    Json refused = rf::refusals_json(rf::paste_refusals(text, list));
    // The list grows as the loop runs, so this test drops repeats within the paste as well as
    // entries already stored: "518.2 518.2" adds one entry. The first one wins.
    for (const auto& b : rf::parse_backups(text))
        if (std::none_of(list.begin(), list.end(), [&](const rf::Backup& s) { return s.mhz == b.mhz; })) list.push_back(b);
    return json_answer(Json{{"backups", c.state.set_backups(list)}, {"refused", std::move(refused)}});
}

Response location_get(RouteContext& c) {
    Json loc = c.state.settings.location.get();
    return json_answer(Json{{"location", loc}, {"tv_available", rf::tv_available()}, {"occupied", _occupied(loc)}});
}

Response location_set(RouteContext& c) {
    std::string zip = common::trim(c.arg("zip"));
    auto lat = common::parse_number(c.arg("lat"));
    auto lon = common::parse_number(c.arg("lon"));
    bool clear = c.arg("clear") == "1";
    std::optional<rf::LatLon> centroid;
    if (!clear && !zip.empty()) centroid = rf::tv_lookup().zip_to_latlon(zip);
    // One source is applied, in this order: clear, then the ZIP, then the coordinates. A request
    // with none of them, or with only one usable coordinate, leaves the location as it was.
    Json loc = c.state.update_location([&](Json& l) {
        if (clear) {
            l["zip"] = "";
            l["lat"] = nullptr;
            l["lon"] = nullptr;
        } else if (!zip.empty()) {
            // A ZIP the lookup does not know is still kept, but with null coordinates, so the
            // position of the previous place does not stay behind under the new ZIP.
            l["zip"] = zip;
            l["lat"] = centroid ? Json(centroid->lat) : Json(nullptr);
            l["lon"] = centroid ? Json(centroid->lon) : Json(nullptr);
        } else if (lat && lon && std::isfinite(*lat) && std::isfinite(*lon)) {
            // Both numbers have to be finite. The ZIP is emptied because the position no longer
            // comes from it.
            l["lat"] = *lat;
            l["lon"] = *lon;
            l["zip"] = "";
        }
    });
    // "resolved" is read from the location after the update, so a request that changed nothing
    // reports on the position already stored.
    return json_answer(Json{{"location", loc}, {"resolved", !loc["lat"].is_null()}, {"tv_available", rf::tv_available()},
                            {"occupied", _occupied(loc)}});
}

Response tv_prefs(RouteContext& c) {
    // Anything but "km", a missing argument included, counts as miles, both for the stored unit
    // and for reading the distance.
    std::string unit = c.arg("unit") == "km" ? "km" : "mi";
    std::string distance = c.arg("distance");
    // Kept optional to tell a missing argument, which leaves the stored setting alone, from "0",
    // which turns it off.
    auto low = query_value(c.query, "low_power");
    Json loc = c.state.update_location([&](Json& l) {
        l["unit"] = unit;
        if (!distance.empty()) {
            auto d = common::parse_number(distance);
            if (d && std::isfinite(*d)) {
                // The lookup works in kilometres, so a distance in miles is converted first. The
                // radius is then read back from the lookup, and the location keeps the value the
                // lookup holds, not the one sent.
                rf::tv_lookup().set_tv_prefs(Json(unit == "km" ? *d : *d / rf::MI_PER_KM), Json());
                l["radius_km"] = rf::tv_lookup().radius_km();
            }
        }
        if (low) l["low_power"] = *low == "1";
        // Runs without a distance too, and after both fields are up to date, so the lookup and the
        // stored location agree before the occupied channels are worked out for the answer.
        rf::tv_lookup().set_tv_prefs(l["radius_km"], l["low_power"]);
    });
    return json_answer(Json{{"ok", 1}, {"radius_km", loc["radius_km"]}, {"unit", loc["unit"]},
                            {"low_power", loc["low_power"]}, {"occupied", _occupied(loc)}});
}

// A code outside the table is refused with the table's codes, and the stored country stays.
Response country(RouteContext& c) {
    // A request without the argument selects US.
    const std::string requested = query_value(c.query, "country").value_or("US");
    auto code = rf::supported_country(requested);
    if (!code) {
        const std::vector<std::string> supported = rf::country_codes();
        std::string list;
        for (const auto& s : supported) list += (list.empty() ? "" : ", ") + s;
        return json_answer(Json{{"ok", 0},
                                {"error", "Country \"" + common::cut_chars(requested, 12) + "\" is not supported: choose one of " + list + "."},
                                {"supported", supported}},
                           400);
    }
    // Stores the code the table returned, not the text of the request.
    Json loc = c.state.update_location([&](Json& l) { l["country"] = *code; });
    return json_answer(Json{{"ok", 1}, {"country", rf::country_info(rf::location_country(loc))}});
}

Response hd(RouteContext& c) {
    // Only "1" turns it on; a missing argument turns it off.
    bool on = c.arg("on") == "1";
    c.state.update_location([&](Json& l) { l["hd"] = on; });
    return json_answer(Json{{"ok", 1}, {"hd", on}});
}

Response tv_status(RouteContext& c) {
    // Metadata that is not an object is answered as {}, so a reader can look up fields without
    // testing for null.
    Json meta = rf::tv_lookup().data_meta();
    return json_answer(Json{{"available", rf::tv_lookup().available()},
                            {"meta", meta.is_object() ? meta : Json::object()},
                            {"update", c.state.tv_updater.status()}});
}

Response tv_update(RouteContext& c) {
    c.state.tv_updater.start();
    // A fixed answer, not the updater's state; tv_status reports that under "update".
    return json_answer(Json{{"running", true}});
}

}  // namespace server::handlers
