#include "server/status.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "audio/dante.h"
#include "backends/channel.h"
#include "backends/record_json.h"
#include "common/clock.h"
#include "rf/backups.h"
#include "rf/location.h"
#include "rf/rfmon.h"
#include "rf/tvlookup.h"
#include "rf/usband.h"
#include "server/host_settings.h"
#include "server/kept_bytes.h"
#include "server/live.h"
#include "server/server_state.h"

namespace server {
namespace {

using backends::Channel;
using backends::Device;
using backends::Key;

bool contains(const std::vector<int>& list, int v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// ", \"key\": "
void put_key(std::string& out, const char* key) {
    // The leading comma means that a member must already stand before this one in the object.
    out += ", \"";
    out += key;
    out += "\": ";
}

void put_number(std::string& out, double v) { common::append_json(out, Json(v)); }

// Whether cached bytes still answer for this moment: the same snapshot, tick and revision, or
// built only just now.
bool is_fresh(const BuiltBytes& b, const backends::Snapshot& map, uint64_t generation, int64_t rev, double mono) {
    // meters_answer passes 0 for generation and rev and stores 0 for both, so there only the
    // snapshot and the age decide.
    if (!b.bytes || b.generation != generation || b.rev != rev) return false;
    // Bytes finished after the caller read its clock give a negative age, which also counts as
    // fresh.
    return b.from == map || mono - b.built_mono < BYTES_MIN_AGE_S;
}

// What every channel of one build shares.
struct Enrichment {
    // The reference members own nothing, so what they refer to must outlive the build;
    // status_answer keeps the values as locals of its build step or in the frame it holds.
    const rf::MonitorReading& rf;
    const std::vector<int>& occupied;
    const show::Thresholds& th;
    const LiveFrame& frame;
    double now;    // epoch seconds of the build
    double mono;   // monotonic seconds of the build
    const show::AlertLimits& limits;   // the show's own thresholds per card and group
    const Json& groups;
};

// The thresholds a card's flags are read with: the global ones under its own limits.
show::Thresholds card_thresholds(const Enrichment& e, const std::string& card) {
    // With no limits set, every card takes this short way and the group look-up is skipped.
    if (e.limits.empty()) return e.th;
    auto group = e.groups.find(card);
    return e.limits.thresholds_for(card, group != e.groups.end() && group->is_string() ? group->get<std::string>() : "", e.th);
}

// rf, tv_occupied, tv_channel, flags, last_seen and stale_s of one channel.
void channel_extra(std::string& out, const Enrichment& e, const Device& d, int number, const Channel& ch) {
    show::ChannelVerdicts verdicts;
    const int64_t hz = rf::channel_hz(ch);
    if (hz != 0) {
        auto verdict = e.rf.channels.find(rf::hz_key(hz));
        if (verdict != e.rf.channels.end()) {
            put_key(out, "rf");
            common::append_json(out, *verdict);
            if (verdict->is_object()) {
                auto risk = verdict->find("risk");
                if (risk != verdict->end() && risk->is_string()) verdicts.rf_risk = risk->get_ref<const std::string&>();
            }
        }
        auto tv = rf::tv_channel_of(hz);
        if (tv && contains(e.occupied, *tv)) {
            out += ", \"tv_occupied\": true, \"tv_channel\": ";
            out += std::to_string(*tv);
            verdicts.tv_occupied = true;
        }
    }
    out += ", \"flags\": [";
    bool first = true;
    const std::string card = backends::CardKey{d.ip, number}.text();
    const show::Thresholds th = card_thresholds(e, card);
    verdicts.silent = show::is_silent(ch, th, e.mono);
    if (auto flat = e.frame.audio_flat_since.find(card); flat != e.frame.audio_flat_since.end())
        verdicts.audio_flat_s = std::max(0.0, e.mono - flat->second);
    const unsigned flags = show::alert_flags(ch, th, verdicts);
    for (const auto& [bit, name] : show::ALERT_FLAGS)
        if (flags & bit) {
            if (!first) out += ", ";
            first = false;
            out += '"';
            out += name;
            out += '"';
        }
    out += ']';
    if (auto seen = e.frame.last_seen.find(card); seen != e.frame.last_seen.end()) {
        put_key(out, "last_seen");
        put_number(out, seen->second);
    }
    if (verdicts.silent) {
        put_key(out, "stale_s");
        out += std::to_string(static_cast<int64_t>(std::floor(*backends::silent_for(ch, e.mono))));
    }
}

// Whether TV data is there asks the file system (four look-ups); full answers ask once per tick
// and per static revision.
std::shared_ptr<const std::string> tv_available_bytes(ServerState& state, uint64_t generation, int64_t rev) {
    // No age test here: the answer holds until the tick or the static revision moves.
    auto fresh = [&](const BuiltBytes& b) { return b.bytes && b.generation == generation && b.rev == rev; };
    auto build = [&] {
        const char* text = rf::tv_available() ? ", \"tv_available\": true" : ", \"tv_available\": false";
        return BuiltBytes{nullptr, generation, rev, 0, 0, std::make_shared<const std::string>(text)};
    };
    return state.status_tv.get_or_build(fresh, build).bytes;
}

// The health list asks every backend (a Sennheiser backend walks its units); answers within
// the same short time as the device bytes share one list.
std::shared_ptr<const std::string> backends_bytes(ServerState& state, int64_t rev, double mono) {
    auto fresh = [&](const BuiltBytes& b) { return b.bytes && b.rev == rev && mono - b.built_mono < BYTES_MIN_AGE_S; };
    auto build = [&] {
        std::string text;
        common::append_json(text, state.live().backends_status());
        // The clock is read after the list is made, so the time spent asking the backends does not
        // count towards its age.
        return BuiltBytes{nullptr, 0, rev, common::now_monotonic(), 0, std::make_shared<const std::string>(std::move(text))};
    };
    return state.status_backends.get_or_build(fresh, build).bytes;
}

std::string devices_bytes(const backends::DeviceMap& map, const Enrichment& e) {
    std::string out;
    // Only a starting size to save regrowth; a larger map still fits because the string grows.
    out.reserve(512 + map.size() * 1024);
    backends::append_device_map(out, map, [&e](std::string& o, const Device& dev, int n, const Channel& ch) {
        channel_extra(o, e, dev, n, ch);
    });
    return out;
}

// What /status carries besides its devices, for one requester.
struct RestInputs {
    bool loopback;
    bool same;   // the poller is at the current static revision
    bool demo;
    int64_t static_rev;
    // The request's own clock, used to age the health list; now below is the epoch moment of the
    // device bytes, which may be slightly earlier.
    double mono;
    double now;
    const backends::DeviceMap& map;   // the one the device bytes were built from
    const LiveFrame& frame;
    const show::Thresholds& th;
    const Json& location;
    const std::vector<int>& occupied;
};

void put_bool(std::string& out, const char* key, bool v) {
    put_key(out, key);
    out += v ? "true" : "false";
}

// photos and labels (static), then who asks, the host's names and the chat.
void put_people_and_host(std::string& out, ServerState& state, const RestInputs& in) {
    if (!in.same) {
        put_key(out, "photos");
        common::append_json(out, state.stores.people.photos(in.demo));
        put_key(out, "labels");
        common::append_json(out, state.stores.people.labels());
    }
    put_bool(out, "host", in.loopback);
    put_key(out, "host_label");
    backends::append_json_text(out, host_label(state.settings.host_label.get(), in.demo));
    put_key(out, "codename");
    backends::append_json_text(out, CODENAME);
    out += ", \"chat\": {\"last\": ";
    common::append_json(out, Json(state.stores.chat.last_id()));
    out += '}';
}

// The show: dirty, the revision, colours and groups (static), the view, the scene, the file and
// the line check.
void put_show(std::string& out, ServerState& state, const RestInputs& in) {
    put_bool(out, "dirty", state.stores.changes.dirty());
    put_key(out, "static_rev");
    out += std::to_string(in.static_rev);
    if (!in.same) {
        put_key(out, "colors");
        common::append_json(out, state.stores.people.colors());
        put_key(out, "groups");
        common::append_json(out, state.stores.people.groups());
    }
    put_key(out, "view");
    common::append_json(out, state.settings.view.get());
    put_key(out, "allow_remote");
    common::append_json(out, Json(state.stores.scenes.allow_remote()));
    put_key(out, "current_scene");
    common::append_json(out, state.stores.scenes.current());
    put_key(out, "current_file");
    auto file = state.stores.changes.current_file();
    if (!file) out += "null";
    else backends::append_json_text(out, in.loopback ? *file : std::filesystem::path(*file).filename().string());
    put_key(out, "linecheck");
    common::append_json(out, state.stores.linecheck.status(in.map, in.now));   // a finished check ends here, once
}

// The mode, the clock, the thresholds, the RF monitor, the version, the backends and the
// host's switches.
void put_monitoring(std::string& out, ServerState& state, const RestInputs& in) {
    const rf::MonitorReading& reading = in.frame.rf;
    put_bool(out, "demo", in.demo);
    put_key(out, "now");
    put_number(out, in.now);
    put_key(out, "thresholds");
    common::append_json(out, show::thresholds_json(in.th));
    put_bool(out, "rf_present", reading.present);
    put_key(out, "rf_backend");
    backends::append_json_text(out, reading.backend);
    put_key(out, "rf_status");
    backends::append_json_text(out, reading.status);
    put_key(out, "version");
    backends::append_json_text(out, VERSION);
    put_key(out, "backends");
    out += *backends_bytes(state, in.static_rev, in.mono);
    put_bool(out, "native_alerts", state.settings.native_alerts.get());
    put_bool(out, "startup_prompt", state.startup.enabled());
    put_bool(out, "audio", audio::AudioSolo::available());
}

// The location (static, the host's only), the country, the TV data, the backups and the audio
// patches (static), or static_same.
void put_place_and_frequencies(std::string& out, ServerState& state, const RestInputs& in) {
    if (!in.same) {
        put_key(out, "location");
        common::append_json(out, in.loopback ? in.location : Json::object());
    }
    put_key(out, "country");
    common::append_json(out, rf::country_info(rf::location_country(in.location)));
    if (in.same) {
        out += ", \"static_same\": true";
        return;
    }
    out += *tv_available_bytes(state, in.frame.generation, in.static_rev);
    put_key(out, "tv_occupied");
    common::append_json(out, Json(in.occupied));
    auto monitor = state.live().rf_monitors.current(in.demo);
    rf::ScanFn level;
    if (monitor && in.frame.rf.present) level = [monitor](int64_t hz) { return monitor->level_at(hz); };
    put_key(out, "backups");
    common::append_json(out, rf::backup_status_entries(state.settings.backups.get(), in.frame.rf, level, in.occupied, in.th.backup_dbm));
    put_key(out, "patches");
    common::append_json(out, state.audio.patches());
}

// Every key of /status after the devices, in the answer's order, and its closing brace.
std::string status_besides_devices(ServerState& state, const RestInputs& in) {
    std::string out;
    out.reserve(4096);
    put_people_and_host(out, state, in);
    put_show(out, state, in);
    put_monitoring(out, state, in);
    put_place_and_frequencies(out, state, in);
    out += '}';
    return out;
}

}  // namespace

std::shared_ptr<const std::string> status_answer(ServerState& state, bool loopback, const std::optional<std::string>& rev) {
    Live& live = state.live();
    const bool demo = live.demo;
    const auto frame = live.frame();
    const int64_t static_rev = state.stores.changes.static_rev();
    const double mono = common::now_monotonic();
    // Bytes built only just now answer without asking the backend for its map (the demo
    // backend computes one per call); the line check then reads the map they were built from.
    const BuiltBytes young = state.status_devices.get();
    const bool young_enough = young.bytes && young.generation == frame->generation && young.rev == static_rev &&
                              mono - young.built_mono < BYTES_MIN_AGE_S;
    const backends::Snapshot map = young_enough ? young.from : live.devices();

    // While another request builds them, the last bytes of the same tick and revision answer.
    const BuiltBytes devices = young_enough ? young : state.status_devices.get_or_build(
        [&](const BuiltBytes& b) { return is_fresh(b, map, frame->generation, static_rev, mono); },
        [&](const BuiltBytes& b) { return b.bytes && b.generation == frame->generation && b.rev == static_rev; },
        [&] {
            const double now = common::now_epoch();
            const double built_mono = common::now_monotonic();
            const show::AlertLimits limits = state.stores.alert_limits.limits();
            const Json groups = state.stores.people.groups();
            const show::Thresholds th = state.settings.thresholds.get();
            const std::vector<int> occupied = rf::occupied_channels(state.settings.location.get());
            Enrichment e{frame->rf, occupied, th, *frame, now, built_mono, limits, groups};
            return BuiltBytes{map, frame->generation, static_rev, built_mono, now,
                              std::make_shared<const std::string>(devices_bytes(*map, e))};
        });
    const double now = devices.at;
    const bool same = rev && *rev == std::to_string(static_rev);

    // The rest changes with the show and the settings (every POST) and with the devices' moment;
    // requests in between share the whole answer, which a large show sends from its kept file.
    const uint64_t writes = state.writes.load();
    auto fresh = [&](const StatusBytes& b) { return b.bytes && b.beside == devices.bytes && b.writes == writes; };
    auto usable = [&](const StatusBytes& b) { return b.bytes && b.writes == writes && b.rev == static_rev; };
    auto build = [&] {
        const Json location = state.settings.location.get();
        const show::Thresholds th = state.settings.thresholds.get();
        const std::vector<int> occupied = rf::occupied_channels(location);
        std::string rest = status_besides_devices(state, RestInputs{loopback, same, demo, static_rev, mono, now, *devices.from, *frame, th, location, occupied});
        std::string whole;
        whole.reserve(16 + devices.bytes->size() + rest.size());
        whole += "{\"devices\": ";
        whole += *devices.bytes;
        whole += rest;
        return StatusBytes{devices.bytes, writes, static_rev, keep_bytes(std::move(whole))};
    };
    return state.status_answers[(loopback ? 2 : 0) + (same ? 1 : 0)].get_or_build(fresh, usable, build).bytes;
}

std::shared_ptr<const std::string> meters_answer(ServerState& state) {
    const double mono = common::now_monotonic();
    // Answers before the device map is asked for, so fast polling does not reach the backend each
    // time.
    if (BuiltBytes young = state.meters.get(); young.bytes && mono - young.built_mono < BYTES_MIN_AGE_S) return young.bytes;
    const backends::Snapshot map = state.live().devices();
    auto build = [&] {
        std::string out;
        out.reserve(64 + map->size() * 160);
        out += '{';
        bool first = true;
        // Writes the fallback when a reading is absent or not a number, so each array keeps three
        // places and a reader can go by position. rf_dbm falls back to null because 0 could pass
        // for a measured level.
        auto number = [&out](const Channel& ch, Key k, const char* fallback) {
            auto r = ch.reading(k);
            if (r && r->is_number()) out += std::to_string(r->value());
            else out += fallback;
        };
        backends::for_each_channel(*map, [&](const Device& d, int n, const Channel& ch) {
            // Offline channels are left out altogether, so a missing key means no live meter; with
            // none online the answer is {}.
            if (!backends::is_online(ch)) return;
            if (!first) out += ", ";
            first = false;
            backends::append_json_text(out, backends::CardKey{d.ip, n}.text());
            out += ": [";
            number(ch, Key::audio_level, "0");
            out += ", ";
            number(ch, Key::rf_level, "0");
            out += ", ";
            number(ch, Key::rf_dbm, "null");
            out += ']';
        });
        out += '}';
        return BuiltBytes{map, 0, 0, common::now_monotonic(), 0, std::make_shared<const std::string>(std::move(out))};
    };
    // While another request builds the map, the last one answers.
    return state.meters.get_or_build([&](const BuiltBytes& b) { return is_fresh(b, map, 0, 0, mono); },
                                     [](const BuiltBytes& b) { return b.bytes != nullptr; }, build).bytes;
}

}  // namespace server
