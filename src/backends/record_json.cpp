/*
 * Turns device maps into JSON and back along three paths. The append functions write text straight
 * onto a caller's string, the functions ending in _json build a Json tree with the same content,
 * and the functions ending in from_json read such a tree into records. All three choose how to
 * treat a channel member by its key_kind, so a new kind needs a case in each switch. Details go
 * through each_detail on both writing paths and through details_from_json on the way back, and
 * these two must agree on names and types.
 */
#include "backends/record_json.h"

#include <cmath>

#include "common/numbers.h"

namespace backends {
namespace {

// Text twin of reading_json: both must map the three states alike, or the appended text and the
// tree would disagree.
void append_reading(std::string& out, Reading r) {
    switch (r.state()) {
        case Reading::State::number: out += std::to_string(r.value()); return;
        case Reading::State::not_available: out += "\"N/A\""; return;
        case Reading::State::null: out += "null"; return;
    }
}

Json reading_json(Reading r) {
    switch (r.state()) {
        case Reading::State::number: return r.value();
        case Reading::State::not_available: return "N/A";
        case Reading::State::null: break;
    }
    return nullptr;
}

// Levels are whole numbers or one of two empty states. For example 55 and 55.0 both give 55, while
// 55.5, true and null give none().
Reading reading_from(const Json& v) {
    if (v.is_number_integer()) return Reading::of(v.get<int64_t>());
    if (v.is_number_unsigned()) return Reading::of(static_cast<int64_t>(v.get<uint64_t>()));
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Infinity equals its own trunc, so isfinite is what keeps it away from the integer cast.
        if (std::isfinite(d) && std::trunc(d) == d) return Reading::of(static_cast<int64_t>(d));
        return Reading::none();
    }
    if (v.is_string() && v.get_ref<const std::string&>() == "N/A") return Reading::na();
    return Reading::none();
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    // Most of the cost of escaping is avoided by scanning first: text such as Mic 1 is copied
    // between quotes as it is. One quote, backslash, control byte or byte from 0x80 up sends the
    // whole text to the serializer instead.
    bool plain = true;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out.append(text);
        out += '"';
        return;
    }
    common::append_json(out, Json(std::string(text)));
}

// The pointers are dereferenced unchecked, so key_at must give only keys that are set, and each
// accessor must match the key's kind. No separator is written before the first member, whereas
// append_channel_details starts each of its members with one.
void append_channel_members(std::string& out, const Channel& ch) {
    for (size_t i = 0; i < ch.key_count(); ++i) {
        Key k = ch.key_at(i);
        if (i) out += ", ";
        out += '"';
        out += key_name(k);
        out += "\": ";
        switch (key_kind(k)) {
            case KeyKind::text: append_json_text(out, *ch.text(k)); break;
            // This value is already JSON text and goes in unquoted; channel_from_json stores it in
            // that form with dump_json.
            case KeyKind::json: out += *ch.json(k); break;
            case KeyKind::reading: append_reading(out, *ch.reading(k)); break;
            case KeyKind::flag: out += *ch.flag(k) ? "true" : "false"; break;
        }
    }
}

namespace {

// Each set detail as (name, JSON value), in the order /status writes them.
template <typename F>
void each_detail(const ChannelDetails& d, F&& f) {
    // The test is on the optional, not its value, so a flag set to false is still passed on and an
    // unset detail is left out rather than written as null. A detail added here also needs a line
    // in details_from_json to survive a round trip.
    if (d.battery_percent) f("battery_percent", Json(*d.battery_percent));
    if (d.tx_model) f("tx_model", Json(*d.tx_model));
    if (d.tx_muted) f("tx_muted", Json(*d.tx_muted));
    if (d.rx_muted) f("rx_muted", Json(*d.rx_muted));
    if (d.tx_rf_power) f("tx_rf_power", Json(*d.tx_rf_power));
    if (d.rf_band) f("rf_band", Json(*d.rf_band));
    if (d.active_antenna) f("active_antenna", Json(*d.active_antenna));
    // An empty list counts as not set, so a stored [] and a missing member end up the same.
    if (!d.antenna_levels.empty()) f("antenna_levels", Json(d.antenna_levels));
    if (d.encryption_mismatch) f("encryption_mismatch", Json(*d.encryption_mismatch));
    if (d.unregistered) f("unregistered", Json(*d.unregistered));
    if (d.battery_health) f("battery_health", Json(*d.battery_health));
    if (d.battery_cycles) f("battery_cycles", Json(*d.battery_cycles));
    if (d.battery_error) f("battery_error", Json(*d.battery_error));
}

// A missing member or one of another type leaves out untouched. Unlike reading_from, this takes no
// floats: 80 is kept, 80.0 is not.
template <typename T>
void read_number(const Json& ch, const char* key, std::optional<T>& out) {
    auto it = ch.find(key);
    if (it != ch.end() && it->is_number_integer()) out = it->get<T>();
}

void read_flag(const Json& ch, const char* key, std::optional<bool>& out) {
    auto it = ch.find(key);
    if (it != ch.end() && it->is_boolean()) out = it->get<bool>();
}

void read_text(const Json& ch, const char* key, std::optional<std::string>& out) {
    auto it = ch.find(key);
    if (it != ch.end() && it->is_string()) out = it->get<std::string>();
}

ChannelDetails details_from_json(const Json& ch) {
    ChannelDetails d;
    read_number(ch, "battery_percent", d.battery_percent);
    read_text(ch, "tx_model", d.tx_model);
    read_flag(ch, "tx_muted", d.tx_muted);
    read_flag(ch, "rx_muted", d.rx_muted);
    read_text(ch, "tx_rf_power", d.tx_rf_power);
    read_text(ch, "rf_band", d.rf_band);
    read_number(ch, "active_antenna", d.active_antenna);
    // Entries that are not integers are skipped without leaving a gap, so [3, null, 5] reads as 3,
    // 5.
    if (auto it = ch.find("antenna_levels"); it != ch.end() && it->is_array())
        for (const Json& v : *it)
            if (v.is_number_integer()) d.antenna_levels.push_back(v.get<int64_t>());
    read_flag(ch, "encryption_mismatch", d.encryption_mismatch);
    read_flag(ch, "unregistered", d.unregistered);
    read_number(ch, "battery_health", d.battery_health);
    read_number(ch, "battery_cycles", d.battery_cycles);
    read_text(ch, "battery_error", d.battery_error);
    return d;
}

}  // namespace

void append_channel_details(std::string& out, const ChannelDetails& d) {
    each_detail(d, [&out](const char* name, const Json& v) {
        out += ", \"";
        out += name;
        out += "\": ";
        // Strings are borrowed by reference and take the quick path of append_json_text; numbers,
        // flags and the antenna list go to the serializer.
        if (v.is_string()) append_json_text(out, v.get_ref<const std::string&>());
        else common::append_json(out, v);
    });
}

// Leaves two braces open, the device's and that of its channels. The caller writes the channels
// next and must finish with append_device_tail, which closes both.
void append_device_head(std::string& out, const Device& d) {
    out += "{\"ip\": ";
    append_json_text(out, d.ip);
    out += ", \"model\": ";
    append_json_text(out, d.model);
    out += ", \"device_id\": ";
    append_json_text(out, d.device_id);
    out += d.online ? ", \"online\": true, \"channels\": {" : ", \"online\": false, \"channels\": {";
}

void append_device_tail(std::string& out, const Device& d) {
    out += '}';
    // The pairs hold pointers to the optionals, so no string is copied: one star reaches the
    // optional, the second its text. A member set to an empty string is still written.
    for (const auto& [key, value] : {std::pair{"cid", &d.cid}, std::pair{"serial", &d.serial}, std::pair{"vendor", &d.vendor}})
        if (*value) {
            out += ", \"";
            out += key;
            out += "\": ";
            append_json_text(out, **value);
        }
    // The words are derived from the fault on each write. Only kind is read back by
    // device_from_json, so text and action can change without making stored records unreadable.
    if (d.fault != UnitFault::none) {
        const FaultWords w = fault_words(d.fault);
        out += ", \"fault\": {\"kind\": ";
        append_json_text(out, w.kind);
        out += ", \"text\": ";
        append_json_text(out, w.text);
        out += ", \"action\": ";
        append_json_text(out, w.action);
        out += '}';
    }
    out += '}';
}

// The plain forms pass an extra that appends nothing, so both forms share one writer.
void append_device(std::string& out, const Device& d) {
    append_device(out, d, [](std::string&, const Device&, int, const Channel&) {});
}

void append_device_map(std::string& out, const DeviceMap& map) {
    append_device_map(out, map, [](std::string&, const Device&, int, const Channel&) {});
}

// Builds what append_channel_members and append_channel_details write, as a tree. Details are
// assigned last, so a detail sharing a name with a key would replace it here.
Json channel_json(const Channel& ch) {
    Json j = Json::object();
    for (size_t i = 0; i < ch.key_count(); ++i) {
        Key k = ch.key_at(i);
        std::string name(key_name(k));
        switch (key_kind(k)) {
            case KeyKind::text: j[name] = *ch.text(k); break;
            // Stored JSON text is parsed so that it nests as a value; assigned directly it would
            // become a quoted string.
            case KeyKind::json: j[name] = common::parse_json(*ch.json(k)); break;
            case KeyKind::reading: j[name] = reading_json(*ch.reading(k)); break;
            case KeyKind::flag: j[name] = *ch.flag(k); break;
        }
    }
    each_detail(ch.details, [&j](const char* name, const Json& v) { j[name] = v; });
    return j;
}

Json device_json(const Device& d) {
    Json j = Json::object();
    j["ip"] = d.ip;
    j["model"] = d.model;
    j["device_id"] = d.device_id;
    j["online"] = d.online;
    Json chans = Json::object();
    // JSON object keys are strings, so channel 2 is stored under "2"; device_from_json turns it
    // back.
    for (const auto& [n, ch] : d.channels) chans[std::to_string(n)] = channel_json(ch);
    j["channels"] = std::move(chans);
    if (d.cid) j["cid"] = *d.cid;
    if (d.serial) j["serial"] = *d.serial;
    if (d.vendor) j["vendor"] = *d.vendor;
    if (d.fault != UnitFault::none) {
        const FaultWords w = fault_words(d.fault);
        j["fault"] = Json{{"kind", std::string(w.kind)}, {"text", std::string(w.text)}, {"action", std::string(w.action)}};
    }
    return j;
}

Json device_map_json(const DeviceMap& map) {
    Json j = Json::object();
    // Null entries are skipped. Two devices with one ip leave only the later one here, while
    // append_device_map writes both.
    for (const auto& d : map.devices)
        if (d) j[d->ip] = device_json(*d);
    return j;
}

// Anything but an object gives an empty channel. A text or flag member of the wrong type stays
// unset, but a known reading key is set whatever it holds, to none() if need be.
Channel channel_from_json(const Json& ch) {
    Channel c;
    if (!ch.is_object()) return c;
    for (auto it = ch.begin(); it != ch.end(); ++it) {
        auto key = key_named(it.key());
        if (!key) continue;
        const Json& v = it.value();
        switch (key_kind(*key)) {
            case KeyKind::text:
                if (v.is_string()) c.set_text(*key, v.get<std::string>());
                break;
            case KeyKind::json: c.set_json(*key, common::dump_json(v)); break;
            case KeyKind::reading: c.set_reading(*key, reading_from(v)); break;
            case KeyKind::flag:
                // The charger flag is set from a value of any JSON type by its truthiness; the
                // other flags need a real boolean.
                if (*key == Key::charger) c.set_flag(*key, common::json_truthy(v));
                else if (v.is_boolean()) c.set_flag(*key, v.get<bool>());
                break;
        }
    }
    c.details = details_from_json(ch);
    return c;
}

Device device_from_json(const std::string& ip, const Json& d) {
    Device out;
    out.ip = ip;
    if (!d.is_object()) return out;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = d.find(key);
        if (it == d.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // The ip argument is the fallback, used when the record names none of its own as a string.
    if (auto v = text("ip")) out.ip = *v;
    out.model = text("model").value_or("");
    out.device_id = text("device_id").value_or("");
    auto online = d.find("online");
    // Only a literal true reads as online; a missing member, 1 or "true" reads as offline.
    out.online = online != d.end() && online->is_boolean() && online->get<bool>();
    auto chans = d.find("channels");
    if (chans != d.end() && chans->is_object())
        for (auto it = chans->begin(); it != chans->end(); ++it) {
            auto n = common::parse_int(it.key());
            // The round trip lets through only the spelling that to_string itself writes, so "7"
            // is kept and "07" is dropped. Otherwise two keys could yield the same channel number.
            if (!n || std::to_string(*n) != it.key()) continue;
            out.channels.emplace_back(static_cast<int>(*n), channel_from_json(it.value()));
        }
    out.cid = text("cid");
    out.serial = text("serial");
    out.vendor = text("vendor");
    if (auto f = d.find("fault"); f != d.end() && f->is_object() && f->contains("kind") && (*f)["kind"].is_string())
        out.fault = fault_named((*f)["kind"].get<std::string>());
    return out;
}

DeviceMap device_map_from_json(const Json& map) {
    DeviceMap out;
    if (!map.is_object()) return out;
    for (auto it = map.begin(); it != map.end(); ++it)
        out.put(std::make_shared<const Device>(device_from_json(it.key(), it.value())));
    return out;
}

}  // namespace backends
