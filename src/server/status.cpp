#include "server/status.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "audio/dante.h"
#include "common/clock.h"
#include "rf/backups.h"
#include "rf/location.h"
#include "rf/rf_monitor.h"
#include "rf/tvlookup.h"
#include "rf/usband.h"
#include "server/host_settings.h"
#include "server/server_state.h"

namespace server {
namespace {

bool _contains(const std::vector<int>& list, int v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

void _enrich_channels(ServerState& state, Json& devices, const rf::MonitorReading& rf,
                      const std::vector<int>& occupied, const show::Thresholds& th, double now) {
    if (!devices.is_object()) return;
    for (auto dev = devices.begin(); dev != devices.end(); ++dev) {
        auto chans = dev->find("channels");
        if (chans == dev->end() || !chans->is_object()) continue;
        for (auto it = chans->begin(); it != chans->end(); ++it) {
            Json& ch = it.value();
            if (!ch.is_object()) continue;
            auto freq = ch.find("frequency");
            int64_t hz = freq == ch.end() ? 0 : rf::freq_hz(*freq);
            if (hz != 0) {
                auto verdict = rf.channels.find(rf::mhz_key(static_cast<double>(hz) / 1e6));
                if (verdict != rf.channels.end()) ch["rf"] = *verdict;
                auto tv = rf::tv_channel_of(hz);
                if (tv && _contains(occupied, *tv)) {
                    ch["tv_occupied"] = true;
                    ch["tv_channel"] = *tv;
                }
            }
            ch["flags"] = show::flags_for(ch, th);
            auto online = ch.find("online");
            bool is_online = online != ch.end() && online->is_boolean() && online->get<bool>();
            if (auto seen = state.note_seen(dev.key() + ":" + it.key(), is_online, now)) ch["last_seen"] = *seen;
        }
    }
}

}  // namespace

Json build_status(ServerState& state, bool loopback, const std::optional<std::string>& rev) {
    Json devices = state.current_client().get_status();
    const double now = common::now_epoch();
    const bool demo = state.demo;

    Json location = state.location();
    auto monitor = state.rf_monitors.current(demo);
    rf::BackupList backup_list = state.backups();
    rf::MonitorReading rf_reading =
        rf::rf_status_step(monitor.get(), devices, rf::backup_freqs_hz(backup_list), location);
    rf::ScanFn level;
    if (monitor && rf_reading.present) level = [monitor](int64_t hz) { return monitor->level_at(hz); };
    std::vector<int> occupied = rf::occupied_channels(location);
    show::Thresholds th = state.thresholds();
    Json backups = rf::backup_status_entries(backup_list, rf_reading, level, occupied, th.backup_dbm);
    _enrich_channels(state, devices, rf_reading, occupied, th, now);

    Json out = common::object_with_capacity(40);
    out["devices"] = std::move(devices);
    out["photos"] = state.people.photos(demo);
    out["labels"] = state.people.labels();
    out["host"] = loopback;
    out["host_label"] = host_label(state.stored_host_label(), demo);
    out["codename"] = CODENAME;
    out["chat"] = Json{{"last", state.chat.last_id()}};
    out["dirty"] = state.changes.dirty();
    int64_t static_rev = state.changes.static_rev();
    out["static_rev"] = static_rev;
    out["colors"] = state.people.colors();
    out["groups"] = state.people.groups();
    out["view"] = state.view();
    out["allow_remote"] = state.allow_remote();
    out["current_scene"] = state.current_scene();
    auto file = state.changes.current_file();
    if (!file) out["current_file"] = nullptr;
    else out["current_file"] = loopback ? *file : std::filesystem::path(*file).filename().string();
    out["linecheck"] = state.linecheck.status(out["devices"], now);
    out["demo"] = demo;
    out["now"] = now;
    out["thresholds"] = show::thresholds_json(th);
    out["rf_present"] = rf_reading.present;
    out["rf_backend"] = rf_reading.backend;
    out["rf_status"] = rf_reading.status;
    out["version"] = VERSION;
    out["backends"] = state.backends_status();
    out["native_alerts"] = state.native_alerts();
    out["startup_prompt"] = state.startup_prompt();
    out["audio"] = audio::AudioSolo::available();
    out["location"] = loopback ? location : Json::object();
    out["country"] = rf::country_info(rf::location_country(location));
    out["tv_available"] = rf::tv_available();
    out["tv_occupied"] = occupied;
    out["backups"] = std::move(backups);
    out["patches"] = state.audio.patches();

    if (rev && *rev == std::to_string(static_rev)) {
        for (const char* key : STATIC_KEYS) out.erase(key);
        out["static_same"] = true;
    }
    return out;
}

Json build_meters(ServerState& state) {
    Json out = Json::object();
    try {
        Json devices = state.current_client().get_status();
        for (auto dev = devices.begin(); dev != devices.end(); ++dev) {
            auto chans = dev->find("channels");
            if (chans == dev->end() || !chans->is_object()) continue;
            for (auto it = chans->begin(); it != chans->end(); ++it) {
                const Json& ch = it.value();
                if (!ch.is_object() || ch.value("online", Json(false)) != Json(true)) continue;
                auto num = [&](const char* key, Json fallback) {
                    auto v = ch.find(key);
                    return v != ch.end() && v->is_number() ? *v : fallback;
                };
                out[dev.key() + ":" + it.key()] = Json::array({num("audio_level", 0), num("rf_level", 0), num("rf_dbm", nullptr)});
            }
        }
    } catch (const std::exception&) {
        // what was gathered goes out
    }
    return out;
}

}  // namespace server
