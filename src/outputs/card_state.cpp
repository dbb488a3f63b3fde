/*
 * Turns the device map, the labels and the open alerts into a flat list of cards, then renders one
 * card as JSON or as button text. card_states does the lookups and leaves a value it could not
 * read as an empty optional. The two renderers work from that CardState alone and decide how a gap
 * looks: null in card_json, "-" in card_text.
 */
#include "outputs/card_state.h"

#include <map>

namespace outputs {

namespace {

std::optional<int64_t> number_of(const backends::Channel& ch, backends::Key k) {
    auto r = ch.reading(k);
    return r ? r->number() : std::nullopt;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

Json number_or_null(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::vector<CardState> card_states(const backends::DeviceMap& map, const Json& labels,
                                   const std::vector<show::Alert>& open) {
    std::map<std::string, std::vector<std::string>> kinds;
    // Grouped once by card key, so the walk below needs one lookup per channel. The kinds keep the
    // order of open, and alerts of a card outside the map are dropped.
    for (const auto& a : open) kinds[a.card].push_back(a.kind);
    std::vector<CardState> out;
    backends::for_each_channel(map, [&](const backends::Device& d, int n, const backends::Channel& ch) {
        if (backends::is_charger_slot(ch)) return;
        CardState c;
        c.key = backends::CardKey{d.ip, n}.text();
        // When labels is no object, both sides of the comparison below are end(), so the channel's
        // own name is used.
        auto label = labels.is_object() ? labels.find(c.key) : labels.end();
        // is_string() has to come before get_ref, which throws on another type; an empty label
        // counts as none.
        c.name = label != labels.end() && label->is_string() && !label->get_ref<const std::string&>().empty()
                     ? label->get<std::string>()
                     : backends::channel_name(ch);
        c.frequency = backends::frequency_text(ch);
        c.rf = number_of(ch, backends::Key::rf_level);
        c.audio = number_of(ch, backends::Key::audio_level);
        c.battery = number_of(ch, backends::Key::battery);
        // Left unset when on_air is not reported, so unknown stays distinct from unmuted.
        if (auto on_air = ch.flag(backends::Key::on_air)) c.muted = !*on_air;
        c.online = backends::is_online(ch);
        if (auto it = kinds.find(c.key); it != kinds.end()) c.alerts = it->second;
        out.push_back(std::move(c));
    });
    return out;
}

Json card_json(const CardState& c) {
    return Json{{"name", c.name},
                {"frequency", c.frequency},
                {"rf", number_or_null(c.rf)},
                {"audio", number_or_null(c.audio)},
                {"battery", number_or_null(c.battery)},
                {"flags", c.alerts},
                {"muted", c.muted ? Json(*c.muted) : Json(nullptr)},
                {"online", c.online}};
}

std::optional<std::string> card_text(const CardState& c, std::string_view field) {
    auto num = [](const std::optional<int64_t>& v, const char* unit) {
        return v ? std::to_string(*v) + unit : std::string("-");
    };
    if (field == "name") return c.name;
    if (field == "frequency") return c.frequency;
    if (field == "rf") return num(c.rf, "%");
    if (field == "audio") return num(c.audio, "%");
    if (field == "battery") return c.battery ? std::to_string(*c.battery) + "/5" : std::string("-");
    if (field == "mute") return c.muted ? std::string(*c.muted ? "MUTED" : "ON") : std::string("-");
    if (field == "online") return std::string(c.online ? "ONLINE" : "OFFLINE");
    if (field == "alert") return join(c.alerts, ",");
    // Only an empty field goes on to the whole line: battery 3, rf 80, muted, with alerts rf and
    // batt, gives "Keys 3/5 RF 80% MUTED ! rf,batt".
    if (!field.empty()) return std::nullopt;
    if (!c.online) return c.name + " OFFLINE";
    std::string line = c.name + " " + (c.battery ? std::to_string(*c.battery) + "/5" : std::string("-")) + " RF " +
                       num(c.rf, "%");
    if (c.muted && *c.muted) line += " MUTED";
    if (!c.alerts.empty()) line += " ! " + join(c.alerts, ",");
    return line;
}

}  // namespace outputs
