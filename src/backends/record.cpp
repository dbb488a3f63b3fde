/*
 * Stores a channel's values in arrays by kind, with the KEYS table giving each Key its name, kind
 * and slot. A setter checks the kind, stores the value and lets _mark note the key's presence and
 * place; a getter checks presence and kind before it touches the slot. Equality walks the noted
 * order, and the questions at the end ask through the same getters. The device map is a plain list
 * searched by address.
 */
#include "backends/record.h"

namespace backends {
namespace {

struct KeyInfo {
    std::string_view name;
    KeyKind kind;
    uint8_t slot;   // index within the storage of its kind
};

// Rows must follow the order of Key, since info() indexes by it. Slots must be unique within a
// storage and stay below the array sizes in Channel; text and json share one, so warnings takes
// slot 7 between the texts 6 and 8.
constexpr KeyInfo KEYS[KEY_COUNT] = {
    {"name", KeyKind::text, 0},
    {"frequency", KeyKind::text, 1},
    {"rf_level", KeyKind::reading, 0},
    {"audio_level", KeyKind::reading, 1},
    {"battery", KeyKind::reading, 2},
    {"q_level", KeyKind::reading, 3},
    {"online", KeyKind::flag, 0},
    {"rf_dbm", KeyKind::reading, 4},
    {"battery_runtime", KeyKind::reading, 5},
    {"antenna", KeyKind::text, 2},
    {"interference", KeyKind::flag, 1},
    {"showlink", KeyKind::reading, 6},
    {"iem", KeyKind::flag, 2},
    {"on_air", KeyKind::flag, 3},
    {"tx_power", KeyKind::text, 3},
    {"detected", KeyKind::text, 4},
    {"charge_percent", KeyKind::reading, 7},
    {"charge_status", KeyKind::text, 5},
    {"time_to_full", KeyKind::reading, 8},
    {"battery_type", KeyKind::text, 6},
    {"warnings", KeyKind::json, 7},
    {"squelch", KeyKind::text, 8},
    {"tx", KeyKind::flag, 4},
    {"charger", KeyKind::flag, 5},
};

const KeyInfo& info(Key k) { return KEYS[static_cast<size_t>(k)]; }

bool text_kind(KeyKind kind) { return kind == KeyKind::text || kind == KeyKind::json; }

const std::string EMPTY;

}  // namespace

std::string_view key_name(Key k) { return info(k).name; }
KeyKind key_kind(Key k) { return info(k).kind; }

std::optional<Key> key_named(std::string_view name) {
    for (size_t i = 0; i < KEY_COUNT; ++i)
        if (KEYS[i].name == name) return static_cast<Key>(i);
    return std::nullopt;
}

// Only the first set records a place, so setting name, online, name leaves the order name, online,
// and count_ cannot pass KEY_COUNT.
void Channel::_mark(Key k) {
    if (has(k)) return;
    present_ |= 1u << static_cast<unsigned>(k);
    order_[count_++] = k;
}

// The pointer leads into this record: it ends with the record, and a later set_text of the key
// changes the string behind it.
const std::string* Channel::text(Key k) const {
    if (!has(k) || !text_kind(info(k).kind)) return nullptr;
    return &texts_[info(k).slot];
}

std::optional<Reading> Channel::reading(Key k) const {
    if (!has(k) || info(k).kind != KeyKind::reading) return std::nullopt;
    return readings_[info(k).slot];
}

std::optional<bool> Channel::flag(Key k) const {
    if (!has(k) || info(k).kind != KeyKind::flag) return std::nullopt;
    return (flags_ >> info(k).slot) & 1u;
}

// A key of another kind is ignored without being marked; storing it could overwrite a different
// key's slot.
void Channel::set_text(Key k, std::string v) {
    if (!text_kind(info(k).kind)) return;
    texts_[info(k).slot] = std::move(v);
    _mark(k);
}

void Channel::set_reading(Key k, Reading v) {
    if (info(k).kind != KeyKind::reading) return;
    readings_[info(k).slot] = v;
    _mark(k);
}

void Channel::set_flag(Key k, bool v) {
    if (info(k).kind != KeyKind::flag) return;
    uint32_t bit = 1u << info(k).slot;
    flags_ = v ? (flags_ | bit) : (flags_ & ~bit);
    _mark(k);
}

// Key order counts: the same values first set in another order compare unequal. sampled_at is left
// out, so a newer sample with the same values compares equal. The dereferences below hold because
// both records have the key by then.
bool Channel::operator==(const Channel& o) const {
    if (count_ != o.count_ || present_ != o.present_ || details != o.details) return false;
    for (size_t i = 0; i < count_; ++i) {
        Key k = order_[i];
        if (o.order_[i] != k) return false;
        switch (info(k).kind) {
            case KeyKind::text:
            case KeyKind::json:
                if (*text(k) != *o.text(k)) return false;
                break;
            case KeyKind::reading:
                if (*reading(k) != *o.reading(k)) return false;
                break;
            case KeyKind::flag:
                if (*flag(k) != *o.flag(k)) return false;
                break;
        }
    }
    return true;
}

const Channel* Device::channel(int number) const {
    for (const auto& [n, ch] : channels)
        if (n == number) return &ch;
    return nullptr;
}

// The pointer is good until channels grows: channel_or_add may move the records.
Channel* Device::channel(int number) {
    for (auto& [n, ch] : channels)
        if (n == number) return &ch;
    return nullptr;
}

const Device* DeviceMap::find(std::string_view ip) const {
    for (const auto& d : devices)
        if (d && d->ip == ip) return d.get();
    return nullptr;
}

// Replacing in place keeps the device's position, and the old record lives on in any snapshot that
// shares it. The loop must return after the move, which leaves device empty.
void DeviceMap::put(std::shared_ptr<const Device> device) {
    if (!device) return;
    for (auto& d : devices)
        if (d && d->ip == device->ip) {
            d = std::move(device);
            return;
        }
    devices.push_back(std::move(device));
}

void CardKey::append_to(std::string& out) const {
    out += ip;
    out += ':';
    out += std::to_string(channel);
}

FaultWords fault_words(UnitFault f) {
    switch (f) {
        case UnitFault::cert_changed:
            return {"cert_changed", "certificate changed", "trust the new certificate in Settings"};
        case UnitFault::bad_password:
            return {"bad_password", "wrong password", "enter the receiver's password in Settings"};
        case UnitFault::refuses_commands:
            return {"refuses_commands", "refuses commands", "allow network control in the receiver's own menu"};
        case UnitFault::none: break;
    }
    return {};
}

// Compares against fault_words so each kind is spelled once; a new fault must also join this list,
// or its kind reads back as none.
UnitFault fault_named(std::string_view kind) {
    for (UnitFault f : {UnitFault::cert_changed, UnitFault::bad_password, UnitFault::refuses_commands})
        if (fault_words(f).kind == kind) return f;
    return UnitFault::none;
}

bool is_online(const Channel& ch) { return ch.flag(Key::online).value_or(false); }

bool is_iem(const Channel& ch) { return ch.flag(Key::iem).value_or(false); }

// Presence alone decides for the two charge keys: even a null charge_percent makes a bay, whatever
// the charger flag says.
bool is_charger_slot(const Channel& ch) {
    return ch.flag(Key::charger).value_or(false) || ch.has(Key::charge_status) || ch.has(Key::charge_percent);
}

bool is_microphone(const Channel& ch) { return !is_iem(ch) && !is_charger_slot(ch); }

bool device_online(const Device& d) {
    if (d.online) return true;
    for (const auto& [n, ch] : d.channels)
        if (is_online(ch)) return true;
    return false;
}

// The reference points into ch or at the static EMPTY, so ch must outlive its use.
const std::string& channel_name(const Channel& ch) {
    const std::string* s = ch.text(Key::name);
    return s ? *s : EMPTY;
}

const std::string& frequency_text(const Channel& ch) {
    const std::string* s = ch.text(Key::frequency);
    return s ? *s : EMPTY;
}

}  // namespace backends
