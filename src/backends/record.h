// The typed device map every backend publishes: device records, channel status records with
// their "N/A", null and missing states explicit, the card key, and the one walk over every
// channel. JSON is written from these at the edges only (record_json.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace backends {

// A channel value that is a whole number, not available ("N/A" on the wire) or null.
class Reading {
public:
    enum class State : uint8_t { null, not_available, number };

    constexpr Reading() = default;
    static constexpr Reading of(int64_t v) { return Reading(State::number, v); }
    static constexpr Reading na() { return Reading(State::not_available, 0); }
    static constexpr Reading none() { return Reading(); }

    State state() const { return state_; }
    bool is_number() const { return state_ == State::number; }
    bool is_na() const { return state_ == State::not_available; }
    bool is_null() const { return state_ == State::null; }
    // The number; 0 unless is_number().
    int64_t value() const { return value_; }
    std::optional<int64_t> number() const { return is_number() ? std::optional<int64_t>(value_) : std::nullopt; }
    bool operator==(const Reading&) const = default;

private:
    constexpr Reading(State s, int64_t v) : state_(s), value_(v) {}
    State state_ = State::null;
    int64_t value_ = 0;
};

// Every key a channel status record can carry, with what it holds.
enum class Key : uint8_t {
    name, frequency, rf_level, audio_level, battery, q_level, online, rf_dbm, battery_runtime, antenna,
    interference, showlink, iem, on_air, tx_power, detected, charge_percent, charge_status, time_to_full,
    battery_type, warnings, squelch, tx, charger,
};
constexpr size_t KEY_COUNT = 24;
enum class KeyKind : uint8_t { text, reading, flag, json };

std::string_view key_name(Key k);
KeyKind key_kind(Key k);
std::optional<Key> key_named(std::string_view name);

// What a unit reports about a channel beyond the record's keys; each stays unset while the
// unit's family does not report it. Written after every key of the record.
struct ChannelDetails {
    std::optional<int64_t> battery_percent;      // the pack's charge, 0..100
    std::optional<std::string> tx_model;         // the transmitter's model ("ADX2")
    std::optional<bool> tx_muted;                // the transmitter's mute switch
    std::optional<bool> rx_muted;                // the receiver's audio output
    std::optional<std::string> tx_rf_power;      // the transmitter's RF power as the unit words it
    std::optional<std::string> rf_band;          // the receiver's band ("G50")
    std::optional<int> active_antenna;           // 1 = A, 2 = B, ...
    std::vector<int64_t> antenna_levels;         // RF per antenna in percent, A first; empty: unknown
    std::optional<bool> encryption_mismatch;     // the transmitter's key does not match
    std::optional<bool> unregistered;            // a transmitter the receiver does not know
    std::optional<int64_t> battery_health;       // charger bay: the pack's health percent
    std::optional<int64_t> battery_cycles;       // charger bay: the pack's charge cycles
    std::optional<std::string> battery_error;    // charger bay: the unit's error code

    bool operator==(const ChannelDetails&) const = default;
};

// One channel status record. A key is present once set; the JSON writer keeps the order in
// which keys were first set, so every backend's records read as they always did.
class Channel {
public:
    bool has(Key k) const { return (present_ >> static_cast<unsigned>(k)) & 1u; }

    // nullptr / nullopt when the key is missing (or holds another kind).
    const std::string* text(Key k) const;
    std::optional<Reading> reading(Key k) const;
    std::optional<bool> flag(Key k) const;
    // warnings: any JSON value, kept as its compact JSON text.
    const std::string* json(Key k) const { return text(k); }

    void set_text(Key k, std::string v);
    void set_reading(Key k, Reading v);
    void set_number(Key k, int64_t v) { set_reading(k, Reading::of(v)); }
    void set_flag(Key k, bool v);
    void set_json(Key k, std::string json_text) { set_text(k, std::move(json_text)); }

    // Present keys in the order they were first set.
    size_t key_count() const { return count_; }
    Key key_at(size_t i) const { return order_[i]; }

    bool operator==(const Channel& o) const;

    // Monotonic seconds of the backend's last sample of this channel; 0 when the backend keeps
    // none (such a channel is never stale). Not a key of the record.
    double sampled_at = 0;

    ChannelDetails details;

private:
    void _mark(Key k);

    std::array<std::string, 9> texts_;
    std::array<Reading, 9> readings_{};
    uint32_t flags_ = 0;
    uint32_t present_ = 0;
    std::array<Key, KEY_COUNT> order_{};
    uint8_t count_ = 0;
};

// Why a unit cannot be read or run as it should, when its backend knows: its cards and its
// alert say so in words, with what to do.
enum class UnitFault : uint8_t { none, cert_changed, bad_password, refuses_commands };

struct FaultWords {
    std::string_view kind;     // "cert_changed", ... (the alert's kind); "" for none
    std::string_view text;     // "certificate changed"
    std::string_view action;   // "trust the new certificate in Settings"
};
FaultWords fault_words(UnitFault f);
// The kind back to the fault; none for anything else.
UnitFault fault_named(std::string_view kind);

// One receiver, in-ear rack or charger.
struct Device {
    std::string ip;          // the map key
    std::string model;
    std::string device_id;
    bool online = false;
    // Channel number -> record, in the order the backend first reported each.
    std::vector<std::pair<int, Channel>> channels;
    std::optional<std::string> cid;      // Shure only
    std::optional<std::string> serial;   // Sennheiser SSC only
    std::optional<std::string> vendor;   // Sennheiser only
    UnitFault fault = UnitFault::none;   // set by the backend while it lasts

    const Channel* channel(int number) const;
    Channel* channel(int number);
    // The record of number, appended (from make) the first time it is named.
    template <typename Make>
    Channel& channel_or_add(int number, Make make) {
        if (Channel* c = channel(number)) return *c;
        channels.emplace_back(number, make());
        return channels.back().second;
    }
    bool operator==(const Device&) const = default;
};

// The device map: devices in the backend's order. Records are immutable once published and
// shared between snapshots, so copying a map copies pointers only.
struct DeviceMap {
    std::vector<std::shared_ptr<const Device>> devices;

    const Device* find(std::string_view ip) const;
    bool contains(std::string_view ip) const { return find(ip) != nullptr; }
    size_t size() const { return devices.size(); }
    bool empty() const { return devices.empty(); }
    // Replaces the device of the same address in place, else appends.
    void put(std::shared_ptr<const Device> device);
};

// What a request or the live tick holds: one backend's (or the merged) map at one moment.
using Snapshot = std::shared_ptr<const DeviceMap>;

// "10.10.21.10:1": a channel addressed system-wide.
struct CardKey {
    std::string ip;
    int channel = 0;

    std::string text() const { return ip + ":" + std::to_string(channel); }
    void append_to(std::string& out) const;
    bool operator==(const CardKey&) const = default;
};

// Calls f(device, number, channel) for every channel of every device, in map order.
template <typename F>
void for_each_channel(const DeviceMap& map, F&& f) {
    for (const auto& d : map.devices)
        if (d)
            for (const auto& [number, ch] : d->channels) f(*d, number, ch);
}

// One rule per question, asked by every reader of the map.
// A live channel: its online is true.
bool is_online(const Channel& ch);
// An in-ear monitor transmitter: iem is true.
bool is_iem(const Channel& ch);
// A charger bay: a true charger, or a charge_status or charge_percent key.
bool is_charger_slot(const Channel& ch);
// A microphone receiver channel: neither of the two above.
bool is_microphone(const Channel& ch);
// Online for purging: the device or any of its channels is online.
bool device_online(const Device& d);
// The channel's name, or "" when it has none.
const std::string& channel_name(const Channel& ch);
// The channel's frequency text, or "" when it has none.
const std::string& frequency_text(const Channel& ch);

}  // namespace backends
