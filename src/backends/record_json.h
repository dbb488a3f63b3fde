// The device map as JSON, at the edges only: the status and meter writers append records
// straight into their answer; tests, the diagnostics report and stored files read and write
// whole maps.
#pragma once

#include <string>
#include <string_view>

#include "backends/record.h"
#include "common/json.h"

namespace backends {

// A JSON string literal with the system's escaping (\u for everything above U+007F).
void append_json_text(std::string& out, std::string_view text);

// The channel's members in key order, "k": v separated by ", ", without braces.
void append_channel_members(std::string& out, const Channel& ch);
// The channel's details that are set, each as ", \"k\": v".
void append_channel_details(std::string& out, const ChannelDetails& d);
// {"ip": .., "model": .., "device_id": .., "online": .., "channels": {..}, then cid, serial and
// vendor when set}. channel_extra(out, device, number, channel) may append members of its own
// (each starting with ", ") before a channel's closing brace.
template <typename Extra>
void append_device(std::string& out, const Device& d, Extra&& channel_extra);
void append_device(std::string& out, const Device& d);
// {"<ip>": device, ..} in the map's order, each device as append_device writes it.
template <typename Extra>
void append_device_map(std::string& out, const DeviceMap& map, Extra&& channel_extra);
void append_device_map(std::string& out, const DeviceMap& map);

Json channel_json(const Channel& ch);
Json device_json(const Device& d);
Json device_map_json(const DeviceMap& map);

// Reading JSON records: known keys of the right kind are kept (in a level, a whole float reads
// as its integer and any other non-number but "N/A" as null); "N/A" reads as not available; other keys,
// private ones (leading "_") included, are dropped. Channel keys that are not whole numbers
// are dropped.
Channel channel_from_json(const Json& ch);
Device device_from_json(const std::string& ip, const Json& d);
DeviceMap device_map_from_json(const Json& map);

// Implementation of the templates above.
void append_device_head(std::string& out, const Device& d);
void append_device_tail(std::string& out, const Device& d);

template <typename Extra>
void append_device(std::string& out, const Device& d, Extra&& channel_extra) {
    append_device_head(out, d);
    bool first = true;
    for (const auto& [number, ch] : d.channels) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += std::to_string(number);
        out += "\": {";
        append_channel_members(out, ch);
        size_t extra_at = out.size();
        channel_extra(out, d, number, ch);
        append_channel_details(out, ch.details);
        if (ch.key_count() == 0 && out.compare(extra_at, 2, ", ") == 0) out.erase(extra_at, 2);
        out += '}';
    }
    append_device_tail(out, d);
}

template <typename Extra>
void append_device_map(std::string& out, const DeviceMap& map, Extra&& channel_extra) {
    out += '{';
    bool first = true;
    for (const auto& d : map.devices) {
        if (!d) continue;
        if (!first) out += ", ";
        first = false;
        append_json_text(out, d->ip);
        out += ": ";
        append_device(out, *d, channel_extra);
    }
    out += '}';
}

}  // namespace backends
