/*
 * Computes a whole device map from a single time value. demo_status_at walks the fixed table and
 * builds each channel as either an in-ear or a receiver record; sines move the levels, and
 * remainders of the whole seconds switch the faults on and off. Since nothing is stored between
 * calls, the same time gives the same map.
 */
#include "backends/fake_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/clock.h"
#include "common/numbers.h"

namespace backends {
namespace {

struct DemoDevice {
    const char* ip;
    const char* model;
    const char* device_id;
    std::vector<const char*> labels;   // channel 1, 2, ...
};

// Model and label strings select behaviour below, so renaming "Guitar", "Keys" or a model also
// removes its effects. Row order counts too, since the row index feeds each receiver's phase and
// frequency.
const DemoDevice DEMO_DEVICES[] = {
    {"10.10.21.10", "AD4D", "AD4D A", {"Vox 1", "Vox 2"}},
    {"10.10.19.78", "ULXD4Q", "ULXD4Q", {"Keys", "Guitar", "Bass"}},
    {"10.10.20.40", "P10T", "PSM1000 Rack", {"Drums", "Sax"}},
    {"10.10.22.30", "SLXD4", "SLXD4 B", {"Host"}},
};

std::string mhz_label(int whole_mhz, const char* fraction) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d.%s MHz", whole_mhz, fraction);
    return buf;
}

int pct(double raw) {
    return static_cast<int>(std::clamp(std::trunc(raw), 0.0, 100.0));
}

Channel iem_channel(const char* label, int ch, long secs) {
    Channel c;
    c.set_text(Key::name, label);
    c.set_text(Key::frequency, mhz_label(560 + ch, "400"));
    c.set_flag(Key::iem, true);
    c.set_text(Key::tx_power, "100 mW");
    c.set_reading(Key::battery, Reading::na());
    c.set_reading(Key::q_level, Reading::na());
    c.set_flag(Key::online, true);
    // Only channel 2 goes off air, for the first 5 seconds of every 20.
    c.set_flag(Key::on_air, !(ch == 2 && secs % 20 < 5));
    return c;
}

Channel receiver_channel(const DemoDevice& dev, int index, int ch, double t, long secs, bool online) {
    const std::string label = dev.labels[static_cast<size_t>(ch - 1)];
    const std::string model = dev.model;
    // Offsets the waves so receivers do not move in step, and also picks the frequency: Guitar,
    // row 1 channel 2, gets 4 and so 510.150 MHz. Rows are two apart, so a third channel shares
    // its value with the next row's first; here that row is in-ear and does not use it.
    const double ph = 2.0 * index + ch;
    double rf = 87 + 4 * std::sin(t / 17 + ph) + 1.2 * std::sin(t / 2.6 + ph);
    double af = 54 + 20 * std::fabs(std::sin(t / 1.9 + ph)) + 8 * std::sin(t / 0.7 + 1.7 * ph);
    int battery = 4;
    // For 4 seconds of every 28 the signal swings between 7 and 15 instead of staying above 80.
    if (label == "Guitar" && secs % 28 < 4) rf = 11 + 4 * std::sin(3 * t);
    if (label == "Keys") {
        battery = 1;
        if (secs % 18 < 3) af = 98 + std::sin(5 * t);
    }
    Channel c;
    c.set_text(Key::name, label);
    c.set_text(Key::frequency, mhz_label(506 + static_cast<int>(ph), "150"));
    int rf_level = pct(rf);
    c.set_number(Key::rf_level, rf_level);
    c.set_number(Key::audio_level, pct(af));
    c.set_number(Key::battery, battery);
    c.set_number(Key::battery_runtime, battery * 90);
    // Truncated steps of 20 plus one: an rf of 87 gives 4 + 1 = 5.
    if (model == "AD4D") c.set_number(Key::q_level, std::clamp(static_cast<int>(std::trunc(rf / 20)) + 1, 1, 5));
    else c.set_reading(Key::q_level, Reading::na());
    c.set_flag(Key::online, online);
    if (model == "ULXD4Q" || model == "SLXD4")
        c.set_number(Key::rf_dbm, common::round_half_even(-95 + rf_level / 100.0 * 25));
    if (model == "ULXD4Q") c.set_text(Key::antenna, rf_level < 15 ? "XX" : (ch == 1 ? "AX" : "XB"));
    return c;
}

}  // namespace

DeviceMap demo_status_at(double t) {
    const long secs = static_cast<long>(std::floor(t));
    DeviceMap map;
    int index = 0;
    for (const auto& dev : DEMO_DEVICES) {
        const std::string model = dev.model;
        // Offline for the last 10 seconds of every 40. The unit stays in the map with its
        // channels, whose levels keep moving; just the online flags change.
        bool online = !(model == "SLXD4" && secs % 40 >= 30);
        auto d = std::make_shared<Device>();
        d->ip = dev.ip;
        d->model = dev.model;
        d->device_id = dev.device_id;
        d->online = online;
        for (int ch = 1; ch <= static_cast<int>(dev.labels.size()); ++ch) {
            const char* label = dev.labels[static_cast<size_t>(ch - 1)];
            d->channels.emplace_back(
                ch, model == "P10T" ? iem_channel(label, ch, secs) : receiver_channel(dev, index, ch, t, secs, online));
        }
        map.devices.push_back(std::move(d));
        ++index;
    }
    return map;
}

Snapshot FakeClient::snapshot() {
    // Each call builds a new map, so snapshots already handed out never change.
    return std::make_shared<const DeviceMap>(demo_status_at(common::now_epoch()));
}

}  // namespace backends
