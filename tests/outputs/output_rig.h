// A small device map for the outputs' tests: a live microphone at one bar, an offline muted
// one with no battery reading, and a charger bay.
#pragma once

#include <memory>

#include "backends/record.h"

namespace test_rig {

inline backends::Channel channel(const char* name, int rf, int audio, std::optional<int> batt, bool online, bool on_air) {
    using backends::Key;
    backends::Channel ch;
    ch.set_text(Key::name, name);
    ch.set_text(Key::frequency, "507.150 MHz");
    ch.set_number(Key::rf_level, rf);
    ch.set_number(Key::audio_level, audio);
    ch.set_reading(Key::battery, batt ? backends::Reading::of(*batt) : backends::Reading::na());
    ch.set_flag(Key::online, online);
    ch.set_flag(Key::on_air, on_air);
    return ch;
}

inline backends::Snapshot two_cards_and_a_bay(int lead_rf = 80) {
    auto rx = std::make_shared<backends::Device>();
    rx->ip = "10.0.0.1";
    rx->online = true;
    rx->channels.emplace_back(1, channel("Lead", lead_rf, 40, 1, true, true));
    rx->channels.emplace_back(2, channel("Guitar", 0, 0, std::nullopt, false, false));
    auto charger = std::make_shared<backends::Device>();
    charger->ip = "10.0.0.2";
    backends::Channel bay;
    bay.set_text(backends::Key::name, "Bay 1");
    bay.set_flag(backends::Key::charger, true);
    charger->channels.emplace_back(1, bay);
    auto map = std::make_shared<backends::DeviceMap>();
    map->devices = {rx, charger};
    return map;
}

}  // namespace test_rig
