/*
 * Simulates a Shure unit that speaks a text protocol of "< ... >" commands over TCP. An accept
 * thread gives each connection its own session thread, where _serve cuts commands out of the
 * stream, sends them through _reply and _answer, and pushes meter samples and changes. config_
 * keeps the values the unit was built with, while channels_ is the copy that mute() and retune()
 * alter under mutex_. Each change is added to reports_, and the sessions read that list at their
 * own pace. Silence, reboot and dropouts are deadlines on the monotonic clock that the loops
 * compare with the present time.
 */
#include "sim/shure_unit.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/net.h"
#include "common/text.h"

namespace sim {
namespace {

constexpr size_t SEEN_MAX = 20000;   // commands kept for inspection
constexpr auto WRITE_TIMEOUT = std::chrono::seconds{2};   // a controller that stops reading is dropped

// Shure units send text values in braces padded with spaces to a fixed width.
std::string braced(const std::string& text, size_t width) {
    // Text longer than the width is not cut: "Vox" at width 5 becomes "{Vox  }", while a name of
    // 40 characters keeps all 40.
    std::string padded = text;
    if (padded.size() < width) padded.append(width - padded.size(), ' ');
    return "{" + padded + "}";
}

// Pads with zeros and holds the value within 0 to 9999999: 60 at width 3 gives "060" and -5 gives
// "000". The width is a minimum, so 1200 at width 3 still prints four digits.
std::string digits(long long v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld", width, std::clamp(v, 0LL, 9999999LL));
    return buf;
}

std::string rep(const std::string& body) {
    return "< REP " + body + " >\r\n";
}

// A missing key and a value of the wrong type both give the fallback, and so it is in num and
// bool_or: a quoted number or a 1 in place of true is ignored.
std::string str(const Json& j, const char* key, const std::string& fallback = "") {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

template <typename T>
T num(const Json& j, const char* key, T fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<T>() : fallback;
}

bool bool_or(const Json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// The order of reading matters in two places: device_id falls back to device_name, and the default
// state of a bay depends on legacy_forms.
ShureUnitConfig unit_config_from_json(const Json& j) {
    ShureUnitConfig s;
    s.ip = str(j, "ip");
    s.port = num<int>(j, "port", SHURE_PORT);
    s.model = str(j, "model", "ULXD4");
    s.device_name = str(j, "device_name");
    s.device_id = str(j, "device_id", s.device_name);
    s.cid = str(j, "cid");
    s.slp = bool_or(j, "slp", true);
    s.slp_model = str(j, "slp_model");
    s.animate = bool_or(j, "animate", false);
    s.legacy_forms = bool_or(j, "legacy_forms", false);
    s.quadversity = bool_or(j, "quadversity", false);
    if (auto it = j.find("channels"); it != j.end() && it->is_array())
        for (const auto& c : *it) {
            ShureChannelConfig ch;
            // Counts from the channels read so far, so an unnamed third channel becomes "Ch 3".
            ch.name = str(c, "name", "Ch " + std::to_string(s.channels.size() + 1));
            ch.frequency_khz = num<int64_t>(c, "frequency_khz", 0);
            ch.rf_dbm = num<double>(c, "rf_dbm", ch.rf_dbm);
            ch.audio_dbfs = num<double>(c, "audio_dbfs", ch.audio_dbfs);
            ch.battery_bars = num<int>(c, "battery_bars", ch.battery_bars);
            ch.runtime_min = num<int>(c, "runtime_min", ch.runtime_min);
            ch.quality = num<int>(c, "quality", ch.quality);
            ch.antenna = str(c, "antenna", ch.antenna);
            ch.interference = bool_or(c, "interference", false);
            ch.showlink = num<int>(c, "showlink", 0);
            ch.rf_mute = bool_or(c, "rf_mute", false);
            ch.tx_power_mw = num<int>(c, "tx_power_mw", ch.tx_power_mw);
            ch.tx_muted = bool_or(c, "tx_muted", false);
            ch.rx_muted = bool_or(c, "rx_muted", false);
            ch.encryption_error = bool_or(c, "encryption_error", false);
            ch.unregistered = bool_or(c, "unregistered", false);
            s.channels.push_back(ch);
        }
    if (auto it = j.find("bays"); it != j.end() && it->is_array())
        for (const auto& b : *it) {
            ShureBayConfig bay;
            bay.detected = bool_or(b, "detected", true);
            bay.charge = num<int>(b, "charge", bay.charge);
            bay.bars = num<int>(b, "bars", bay.bars);
            bay.state = str(b, "state", s.legacy_forms ? "CHARGING" : "NORMAL");
            bay.time_to_full = num<int>(b, "time_to_full", bay.time_to_full);
            bay.health = num<int>(b, "health", bay.health);
            bay.cycles = num<int>(b, "cycles", bay.cycles);
            bay.error = num<int>(b, "error", bay.error);
            s.bays.push_back(bay);
        }
    return s;
}

// The members after config_ are built from config_ and not from the parameter, which has been
// moved from, so config_ has to be declared ahead of them in the class. A deadline of 0.0 lies in
// the past and means no dropout.
ShureUnit::ShureUnit(ShureUnitConfig config)
    : config_(std::move(config)), kind_(_kind_of(config_.model)), started_(common::now_monotonic()),
      dropout_until_(config_.channels.size(), 0.0),
      audio_lost_until_(config_.channels.size(), 0.0),
      channels_(config_.channels) {}

// The tests run in order and the first match decides. "SBC", "P10" and "PSM" may stand anywhere in
// the name, while rfind with position 0 matches only at its start, so "SLXD4" is slxd and "ULXD4"
// falls through to ulxd, as does an unknown or empty model.
ShureUnit::Kind ShureUnit::_kind_of(const std::string& model) {
    if (model.find("SBC") != std::string::npos) return ShureUnit::Kind::charger;
    if (model.find("P10") != std::string::npos || model.find("PSM") != std::string::npos) return ShureUnit::Kind::iem;
    if (model.rfind("AD", 0) == 0) return ShureUnit::Kind::axient;
    if (model.rfind("SLX", 0) == 0) return ShureUnit::Kind::slxd;
    return ShureUnit::Kind::ulxd;
}

ShureUnit::~ShureUnit() {
    stop();
}

// Used by start() and again by the accept loop when a reboot is over.
bool ShureUnit::_listen(std::string& error) {
    std::error_code ec;
    listen_fd_ = common::listen_tcp(config_.ip, config_.port, 16, ec);
    if (!listen_fd_) error = config_.ip + ":" + std::to_string(config_.port) + ": " + ec.message();
    return listen_fd_.valid();
}

// The first listen happens on the caller's thread so that a taken port is reported here and not
// lost in the loop.
bool ShureUnit::start(std::string& error) {
    if (!_listen(error)) return false;
    accept_thread_ = std::jthread([this](std::stop_token stop) { _accept_loop(stop); });
    return true;
}

// The accept thread goes first because it adds sessions and may replace listen_fd_. The sessions
// are swapped out under the lock and joined outside it, so conn_mutex_ is held only for a moment.
void ShureUnit::stop() {
    accept_thread_.request_stop();
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::unique_ptr<Session>> conns;
    {
        std::lock_guard lock(conn_mutex_);
        conns.swap(conn_threads_);
    }
    conns.clear();   // each session notices the stop within one poll slice
    listen_fd_.reset();
}

// Channels count from 1, and a number out of range is ignored. A new call replaces the running
// deadline, so 0 seconds ends a dropout early.
void ShureUnit::rf_dropout(int channel, double seconds) {
    std::lock_guard lock(mutex_);
    if (channel >= 1 && channel <= static_cast<int>(dropout_until_.size()))
        dropout_until_[static_cast<size_t>(channel - 1)] = common::now_monotonic() + seconds;
}

// Works like rf_dropout, but only the audio level falls; the RF level stays.
void ShureUnit::audio_lost(int channel, double seconds) {
    std::lock_guard lock(mutex_);
    if (channel >= 1 && channel <= static_cast<int>(audio_lost_until_.size()))
        audio_lost_until_[static_cast<size_t>(channel - 1)] = common::now_monotonic() + seconds;
}

// Returns a copy, so the caller works on one consistent state without holding the lock. The caller
// must have checked the range of ch.
ShureChannelConfig ShureUnit::_channel(int ch) const {
    std::lock_guard lock(mutex_);
    return channels_[static_cast<size_t>(ch - 1)];
}

void ShureUnit::_report(int ch, const std::string& prop) {
    bool known = false;
    // _prop is called before the lock is taken, because it locks mutex_ itself through _channel.
    std::string v = _prop(ch, prop, known);
    // A property this kind or form does not have is not pushed: muting an SLX-D channel changes
    // the flag, but no TX_MUTE_STATUS goes out.
    if (!known) return;
    std::lock_guard lock(mutex_);
    reports_.push_back(rep(std::to_string(ch) + " " + prop + " " + v));
}

// The kind decides which mute is meant: the RF mute of an in-ear transmitter, the receiver's own
// mute on ULX-D, and the transmitter's mute on the others. The reported key follows the same
// choice.
void ShureUnit::mute(int channel, bool on) {
    if (channel < 1 || channel > static_cast<int>(config_.channels.size())) return;
    {
        std::lock_guard lock(mutex_);
        auto& c = channels_[static_cast<size_t>(channel - 1)];
        (kind_ == Kind::iem ? c.rf_mute : kind_ == Kind::ulxd ? c.rx_muted : c.tx_muted) = on;
    }
    _report(channel, kind_ == Kind::iem ? "RF_MUTE" : kind_ == Kind::ulxd ? "AUDIO_MUTE" : "TX_MUTE_STATUS");
}

void ShureUnit::retune(int channel, int64_t frequency_khz) {
    if (channel < 1 || channel > static_cast<int>(config_.channels.size())) return;
    {
        std::lock_guard lock(mutex_);
        channels_[static_cast<size_t>(channel - 1)].frequency_khz = frequency_khz;
    }
    // Outside the block above, since _report takes mutex_ again.
    _report(channel, "FREQUENCY");
}

// Connections stay open and new ones are accepted, but _serve throws away what it reads. reboot()
// in contrast closes the connections and the listening socket.
void ShureUnit::go_silent(double seconds) {
    silent_until_ = common::now_monotonic() + seconds;
}

void ShureUnit::reboot(double seconds) {
    down_until_ = common::now_monotonic() + seconds;
}

// True only when both deadlines have passed, so overlapping silence and reboot last until the
// later one.
bool ShureUnit::answering() const {
    double now = common::now_monotonic();
    return now >= down_until_.load() && now >= silent_until_.load();
}

std::vector<std::string> ShureUnit::commands_seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<std::string> ShureUnit::commands_refused() {
    std::lock_guard lock(mutex_);
    return refused_;
}

// Owns the listening socket while it runs: it closes it for a reboot, opens it again afterwards
// and starts a session for each client. The short waits keep it responsive to stop and reboot.
void ShureUnit::_accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        double now = common::now_monotonic();
        if (now < down_until_.load()) {
            // Rebooting: nothing listens, so connects are refused.
            listen_fd_.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!listen_fd_) {
            std::string error;
            // The port may not be free at once after a reboot, so a failure is retried every 100
            // ms and not reported.
            if (!_listen(error)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
        }
        if (!common::wait_ready(listen_fd_.get(), POLLIN, std::chrono::milliseconds{50})) continue;
        common::Fd fd{::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (!fd) continue;
        std::lock_guard lock(conn_mutex_);
        // Erasing a session joins its thread. done is the last thing that thread sets, so the join
        // hardly waits, and the list does not grow with each reconnect.
        std::erase_if(conn_threads_, [](const auto& s) { return s->done.load(); });
        auto session = std::make_unique<Session>();
        // The session sits behind a unique_ptr, so this address stays valid when the vector moves
        // its elements.
        Session* raw = session.get();
        raw->thread = std::jthread([this, fd = std::move(fd), raw](std::stop_token own) mutable {
            _serve(std::move(fd), own);
            raw->done = true;
        });
        conn_threads_.push_back(std::move(session));
    }
}

// The caller holds mutex_, as the deadlines are shared. The level comes from config_, so mute()
// and retune() do not change it.
double ShureUnit::_rf(int ch, double now) const {
    const auto& c = config_.channels[static_cast<size_t>(ch - 1)];
    if (now < dropout_until_[static_cast<size_t>(ch - 1)]) return DROPOUT_DBM;
    if (!config_.animate) return c.rf_dbm;
    // Swings 2 dB either way over about 19 seconds, so -60 moves between -62 and -58. The channel
    // number shifts the phase so that channels do not move in step.
    return c.rf_dbm + 2 * std::sin((now - started_) / 3 + ch);
}

double ShureUnit::_audio(int ch, double now) const {
    const auto& c = config_.channels[static_cast<size_t>(ch - 1)];
    if (now < audio_lost_until_[static_cast<size_t>(ch - 1)]) return SILENT_DBFS;
    if (!config_.animate) return c.audio_dbfs;
    // The absolute sine runs from 0 to 1, so the sum stays within 5 dB of the set level: -20 moves
    // between -25 and -15.
    return c.audio_dbfs + 10 * std::fabs(std::sin((now - started_) / 1.5 + ch)) - 5;
}

// Gives the value text of one property for this kind and form. known turns false for a wrong
// channel or key, which _answer makes an ERR and _channel_props leaves out. It must not be called
// with mutex_ held, because it reads the channel through _channel.
std::string ShureUnit::_prop(int ch, const std::string& prop, bool& known) {
    known = true;
    const bool legacy = config_.legacy_forms;
    if (kind_ == Kind::charger) {
        if (ch < 1 || ch > static_cast<int>(config_.bays.size())) {
            known = false;
            return "";
        }
        // An empty bay still answers, with fixed values in place of the configured ones: charge
        // 000, bars 255, and a time to full of 65535, or 00000 in the legacy forms.
        const auto& b = config_.bays[static_cast<size_t>(ch - 1)];
        if (prop == "BATT_DETECTED") return b.detected ? "YES" : "NO";
        if (prop == "BATT_CHARGE") return digits(b.detected ? b.charge : 0, 3);
        if (prop == "BATT_BARS") return digits(b.detected ? b.bars : 255, 3);
        if (prop == "BATT_STATE") return b.detected ? b.state : legacy ? "EMPTY" : "NORMAL";
        if (prop == "BATT_TIME_TO_FULL") return digits(b.detected ? b.time_to_full : legacy ? 0 : 65535, 5);
        if (!legacy) {
            if (prop == "BATT_HEALTH") return digits(b.detected ? b.health : 254, 3);
            if (prop == "BATT_CYCLE") return digits(b.detected ? b.cycles : 65534, 5);
            if (prop == "BATT_ERROR") return digits(b.detected ? b.error : 0, 3);
        }
        known = false;
        return "";
    }
    if (ch < 1 || ch > static_cast<int>(config_.channels.size())) {
        known = false;
        return "";
    }
    const ShureChannelConfig c = _channel(ch);
    // More than 5 bars stands for an unknown battery. The type and transmitter model then read as
    // unknown, while the bars themselves are sent as configured.
    const bool battery_known = c.battery_bars <= 5;
    if (prop == "CHAN_NAME") return braced(c.name, 31);
    if (prop == "FREQUENCY") return digits(c.frequency_khz, 7);
    if (kind_ == Kind::iem) {
        if (prop == "RF_MUTE") return legacy ? (c.rf_mute ? "ON" : "OFF") : (c.rf_mute ? "1" : "0");
        if (prop == "RF_TX_LVL") return std::to_string(c.tx_power_mw);
        known = false;
        return "";
    }
    // In the legacy forms the key names depend on the kind: bars are TX_BATT_BARS on Axient and
    // BATT_BARS on ULX-D and SLX-D. A name that belongs to another kind is unknown.
    if (legacy) {
        if (prop == "BATT_BARS" && kind_ != Kind::axient) return digits(c.battery_bars, 3);
        if (prop == "TX_BATT_BARS" && kind_ == Kind::axient) return digits(c.battery_bars, 3);
        if (prop == "BATT_RUN_TIME" && kind_ != Kind::axient) return digits(c.runtime_min, 5);
        if (prop == "TX_BATT_MINS" && kind_ == Kind::axient) return digits(c.runtime_min, 5);
        if (prop == "INT_DET" && kind_ != Kind::slxd) return c.interference ? "DETECTED" : "NONE";
        if (prop == "CHAN_QUALITY" && kind_ == Kind::axient) return digits(c.quality, 3);
        known = false;
        return "";
    }
    // Each bar counts 20 percent: 4 bars give "080", 5 give "100", and an unknown battery gives
    // "255".
    const std::string charge = digits(battery_known ? c.battery_bars * 20 : 255, 3);
    if (kind_ == Kind::ulxd) {
        if (prop == "BATT_BARS") return digits(c.battery_bars, 3);
        if (prop == "BATT_RUN_TIME") return digits(c.runtime_min, 5);
        if (prop == "BATT_CHARGE") return charge;
        if (prop == "BATT_TYPE") return battery_known ? "LION" : "UNKN";
        if (prop == "RF_INT_DET") return c.interference ? "CRITICAL" : "NONE";
        if (prop == "TX_TYPE") return battery_known ? "ULXD2" : "UNKNOWN";
        if (prop == "AUDIO_MUTE") return c.rx_muted ? "ON" : "OFF";
        if (prop == "ENCRYPTION_WARNING") return c.encryption_error ? "ON" : "OFF";
    } else {
        // Axient Digital and SLX-D: the transmitter's battery keys.
        if (prop == "TX_BATT_BARS") return digits(c.battery_bars, 3);
        if (prop == "TX_BATT_MINS") return digits(c.runtime_min, 5);
        if (prop == "TX_MODEL") return battery_known ? (kind_ == Kind::axient ? "ADX2" : "SLXD2") : "UNKNOWN";
        if (kind_ == Kind::axient) {
            if (prop == "TX_BATT_CHARGE_PERCENT") return charge;
            if (prop == "INTERFERENCE_STATUS") return c.interference ? "DETECTED" : "NONE";
            if (prop == "INTERFERENCE_STATUS2") return "NONE";
            if (prop == "TX_BATT_TYPE") return battery_known ? "LION" : "UNKN";
            if (prop == "TX_MUTE_STATUS") return c.tx_muted ? "ON" : "OFF";
            if (prop == "ENCRYPTION_STATUS") return c.encryption_error ? "ERROR" : "OK";
            if (prop == "UNREGISTERED_TX_STATUS") return c.unregistered ? "ON" : "OFF";
        }
    }
    known = false;
    return "";
}

// Builds the answer to GET ALL for one channel or bay. Each value comes from _prop, so it agrees
// with a single GET of the same key. A new key has to be added in both places, since a name _prop
// does not know is dropped here without a word.
std::string ShureUnit::_channel_props(int ch) {
    std::vector<std::string> props;
    switch (kind_) {
        case Kind::charger:
            props = {"BATT_DETECTED", "BATT_CHARGE", "BATT_BARS", "BATT_STATE", "BATT_TIME_TO_FULL"};
            if (!config_.legacy_forms)
                for (const char* p : {"BATT_HEALTH", "BATT_CYCLE", "BATT_ERROR"}) props.push_back(p);
            break;
        case Kind::iem: props = {"CHAN_NAME", "FREQUENCY", "RF_MUTE", "RF_TX_LVL"}; break;
        case Kind::axient:
            if (config_.legacy_forms) props = {"CHAN_NAME", "FREQUENCY", "TX_BATT_BARS", "TX_BATT_MINS", "INT_DET", "CHAN_QUALITY"};
            else
                props = {"CHAN_NAME", "FREQUENCY", "TX_MODEL", "TX_BATT_BARS", "TX_BATT_MINS", "TX_BATT_CHARGE_PERCENT",
                         "TX_BATT_TYPE", "INTERFERENCE_STATUS", "INTERFERENCE_STATUS2", "TX_MUTE_STATUS", "ENCRYPTION_STATUS",
                         "UNREGISTERED_TX_STATUS"};
            break;
        case Kind::ulxd:
            if (config_.legacy_forms) props = {"CHAN_NAME", "FREQUENCY", "BATT_BARS", "BATT_RUN_TIME", "INT_DET"};
            else
                props = {"CHAN_NAME", "FREQUENCY", "TX_TYPE", "BATT_BARS", "BATT_RUN_TIME", "BATT_CHARGE", "BATT_TYPE", "RF_INT_DET",
                         "AUDIO_MUTE", "ENCRYPTION_WARNING"};
            break;
        case Kind::slxd:
            if (config_.legacy_forms) props = {"CHAN_NAME", "FREQUENCY", "BATT_BARS", "BATT_RUN_TIME"};
            else props = {"CHAN_NAME", "FREQUENCY", "TX_MODEL", "TX_BATT_BARS", "TX_BATT_MINS"};
            break;
    }
    std::string out;
    std::string n = std::to_string(ch);
    for (const auto& p : props) {
        bool known = false;
        std::string v = _prop(ch, p, known);
        if (known) out += rep(n + " " + p + " " + v);
    }
    if (kind_ == Kind::axient) {
        // These slot lines are made only here, so asking for SLOT_STATUS alone gets an ERR.
        const auto& c = config_.channels[static_cast<size_t>(ch - 1)];
        // Slot 1 carries the linked transmitter; slot 2 is free.
        out += rep(n + " SLOT_STATUS 1 " + std::string(c.showlink > 0 ? "LINKED.ACTIVE" : "AVAILABLE"));
        out += rep(n + " SLOT_STATUS 2 AVAILABLE");
        // A showlink of 0 means no linked transmitter and goes out as 255; a value above 0 goes
        // out as it is.
        out += rep(n + " SLOT_SHOWLINK_STATUS 1 " + std::to_string(c.showlink > 0 ? c.showlink : 255));
        out += rep(n + " SLOT_SHOWLINK_STATUS 2 255");
    }
    return out;
}

// Takes the text between the brackets. The words are joined again with single spaces, so the
// recorded command does not depend on how the client spaced it. Recording comes after _answer,
// which locks mutex_ on its own.
std::string ShureUnit::_reply(const std::string& command, int& meter_rate_ms) {
    const auto words = common::split_words(command);
    const std::vector<std::string> w(words.begin(), words.end());
    std::string joined;
    for (const auto& x : w) joined += (joined.empty() ? "" : " ") + x;
    std::string out = _answer(w, meter_rate_ms);
    std::lock_guard lock(mutex_);
    // At the limit the older half goes in one step, which leaves 10000 and spares a shift of the
    // whole list on each command. refused_ instead stops growing and keeps the earliest.
    if (seen_.size() >= SEEN_MAX) seen_.erase(seen_.begin(), seen_.begin() + SEEN_MAX / 2);
    seen_.push_back(joined);
    if (out == rep("ERR") && refused_.size() < SEEN_MAX) refused_.push_back(joined);
    return out;
}

// Understands GET key, GET n key and SET n key value; other input gets ERR. Verbs and keys are
// accepted in either case. meter_rate_ms belongs to the calling connection, so one client's rate
// does not affect another's.
std::string ShureUnit::_answer(const std::vector<std::string>& w, int& meter_rate_ms) {
    const bool legacy = config_.legacy_forms;
    if (w.size() < 2) return rep("ERR");
    const std::string verb = common::ascii_upper(w[0]);
    const std::string what = common::ascii_upper(w[1]);
    if (verb == "GET" && w.size() == 2) {
        // DEVICE_NAME exists only in the legacy forms and only when a name is configured;
        // DEVICE_ID and MODEL are answered in both forms.
        if (what == "DEVICE_NAME")
            return !legacy || config_.device_name.empty() ? rep("ERR") : rep("DEVICE_NAME " + braced(config_.device_name, 31));
        if (what == "DEVICE_ID") return rep("DEVICE_ID " + braced(config_.device_id, 31));
        if (what == "MODEL") return rep("MODEL " + braced(config_.model, 32));
        return rep("ERR");
    }
    char* end = nullptr;
    long ch = std::strtol(w[1].c_str(), &end, 10);
    // The whole second word must be a number: "1x" leaves end at the x and is refused.
    if (w.size() < 3 || *end != '\0') return rep("ERR");
    const std::string prop = common::ascii_upper(w[2]);
    const int count = static_cast<int>(kind_ == Kind::charger ? config_.bays.size() : config_.channels.size());
    const bool receiver = kind_ != Kind::iem && kind_ != Kind::charger;
    if (verb == "GET") {
        if (prop == "ALL") {
            // Receivers answer GET 0 ALL; in-ear racks and chargers are asked key by key.
            if (!legacy && !receiver) return rep("ERR");
            std::string out;
            for (int c = 1; c <= count; ++c)
                if (ch == 0 || ch == c) out += _channel_props(c);
            // A channel beyond the last one matches nothing in the loop, so the empty text becomes
            // an ERR.
            return out.empty() ? rep("ERR") : out;
        }
        bool known = false;
        std::string v = _prop(static_cast<int>(ch), prop, known);
        // The channel is echoed as the client wrote it. Channel 0 works only with ALL, because
        // _prop counts from 1.
        return known ? rep(w[1] + " " + prop + " " + v) : rep("ERR");
    }
    if (verb == "SET" && w.size() >= 4) {
        if (prop == "METER_RATE") {
            const int rate = static_cast<int>(std::strtol(w[3].c_str(), nullptr, 10));
            // A P10T sets its meters per channel (it sends none here); a charger has none.
            if (kind_ == Kind::iem && !legacy && ch >= 1 && ch <= count) return rep(w[1] + " METER_RATE " + digits(rate, 5));
            if (!receiver) return rep("ERR");
            // Sets one rate for all channels of this connection, whatever channel was named: "SET
            // 0 METER_RATE 100" is answered with 00100. Zero, a negative number or text that is no
            // number turns the samples off.
            meter_rate_ms = rate;
            return rep(w[1] + " METER_RATE " + digits(meter_rate_ms, 5));
        }
        if (prop == "FLASH") return rep(w[1] + " FLASH " + common::ascii_upper(w[3]));
    }
    return rep("ERR");
}

// One line per channel in the format of the kind. In-ear units and chargers match no branch and
// give an empty text, which _serve does not send. The lock is held throughout because _rf and
// _audio read the shared deadlines.
std::string ShureUnit::_samples() {
    std::string out;
    double now = common::now_monotonic();
    std::lock_guard lock(mutex_);
    for (int ch = 1; ch <= static_cast<int>(config_.channels.size()); ++ch) {
        const auto& c = config_.channels[static_cast<size_t>(ch - 1)];
        double rf = _rf(ch, now), af = _audio(ch, now);
        std::string n = std::to_string(ch);
        // Levels go out as unsigned numbers, so an offset is added first: -12 dB with 120 added
        // gives "108". What is still negative becomes "000".
        auto v = [](double x) { return digits(std::lround(x), 3); };
        if (kind_ == Kind::axient && config_.legacy_forms) {
            // In a dropout the legacy line shows quality 0, where the newer one shows 255.
            int q = rf <= DROPOUT_DBM ? 0 : c.quality;
            out += "< SAMPLE " + n + " ALL " + digits(q, 2) + " 000 " + v(af + 120) + " 000 000 000 " + v(rf + 120) +
                   " 000 " + v(rf + 118) + " >\r\n";
        } else if (kind_ == Kind::axient) {
            // Quality, a bitmap, audio peak and rms, the antennas' letters, then a bitmap and an
            // RSSI per antenna; no transmitter: quality 255, antennas X, levels 000.
            const bool none = rf <= DROPOUT_DBM;
            const std::string letters(config_.quadversity ? 4 : 2, none ? 'X' : 'B');
            // Quadversity: antenna D hears best, so a reader of A and B alone falls short.
            const std::vector<double> offsets = config_.quadversity ? std::vector<double>{-6, -8, -4, 0} : std::vector<double>{0, -2};
            std::string s = "< SAMPLE " + n + " ALL " + (none ? "255" : digits(c.quality, 3)) + " 031 " +
                            (none ? "000" : v(af + 120)) + " " + (none ? "000" : v(af + 114)) + " " + letters;
            // Adds a bitmap and a level for each antenna. There must be as many offsets as
            // letters, and both follow quadversity. With four antennas and -60 dBm the levels are
            // 054, 052, 056 and 060.
            for (double o : offsets) s += std::string(none ? " 00 " : " 31 ") + (none ? "000" : v(rf + 120 + o));
            out += s + " >\r\n";
        } else if (kind_ == Kind::ulxd) {
            // ULX-D uses other offsets: -60 dBm gives "068" and -20 dBFS gives "030". Audio below
            // about -50 reads "000".
            std::string antenna = rf <= DROPOUT_DBM ? "XX" : c.antenna;
            out += "< SAMPLE " + n + " ALL " + antenna + " " + v(rf + 128) + " " + v(af + 50) + " >\r\n";
        } else if (kind_ == Kind::slxd) {
            // Audio peak, then rms (000 in the legacy forms), then RSSI.
            out += "< SAMPLE " + n + " ALL " + v(af + 120) + " " + (config_.legacy_forms ? "000" : v(af + 114)) + " " +
                   v(rf + 120) + " >\r\n";
        }
    }
    return out;
}

// Runs one connection until the client leaves, a write fails, the unit reboots or a stop is asked
// for. Each turn sends pending changes, waits up to 20 ms for input, answers the complete commands
// and then sends a sample if one is due.
void ShureUnit::_serve(common::Fd fd, std::stop_token stop) {
    ++sessions_;
    int meter_rate_ms = 0;
    double next_sample = 0;
    std::string buffer;
    char chunk[4096];
    size_t reported = 0;   // the changes this connection has heard
    {
        std::lock_guard lock(mutex_);
        // Starts at the present end of the list, so a new client does not hear changes from before
        // it connected.
        reported = reports_.size();
    }
    while (!stop.stop_requested()) {
        double now = common::now_monotonic();
        if (now < down_until_.load()) break;   // rebooting drops every connection
        bool silent = now < silent_until_.load();
        std::string changes;
        {
            std::lock_guard lock(mutex_);
            // The position moves on even in silence, so changes made during that time are lost to
            // this client and not sent late.
            for (; reported < reports_.size(); ++reported) changes += reports_[reported];
        }
        if (!silent && !changes.empty() && !common::write_all(fd.get(), changes, WRITE_TIMEOUT)) break;
        if (common::wait_ready(fd.get(), POLLIN, std::chrono::milliseconds{20})) {
            ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero bytes mean that the client has closed; other errors end the session as well.
            if (n <= 0) break;
            // Commands that arrive in silence are read and dropped, so they get no answer when it
            // ends.
            if (silent) continue;
            buffer.append(chunk, static_cast<size_t>(n));
            std::string replies;
            size_t pos = 0;
            while (true) {
                // TCP may split or join commands, so only complete pairs of brackets are taken.
                // From "x< GET 1 ALL >< GE" one command is answered, and "< GE" waits in the
                // buffer for the rest. Text outside brackets is skipped.
                size_t open = buffer.find('<', pos);
                size_t close = open == std::string::npos ? open : buffer.find('>', open);
                if (close == std::string::npos) break;
                replies += _reply(buffer.substr(open + 1, close - open - 1), meter_rate_ms);
                pos = close + 1;
            }
            buffer.erase(0, pos);
            // Keeps a client that never closes a bracket from filling memory.
            if (buffer.size() > 65536) buffer.clear();
            // Every reply to one read goes out in one write, as a unit answers a burst.
            if (!replies.empty() && !common::write_all(fd.get(), replies, WRITE_TIMEOUT)) break;
        }
        now = common::now_monotonic();
        if (!silent && meter_rate_ms > 0 && now >= next_sample) {
            std::string s = _samples();
            if (!s.empty() && !common::write_all(fd.get(), s, WRITE_TIMEOUT)) break;
            // Counted from now and not from the previous due time, so a slow write delays the next
            // samples and does not cause a burst. The initial 0 makes the first sample go out as
            // soon as a rate is set.
            next_sample = now + meter_rate_ms / 1000.0;
        }
    }
    // Closed before the count goes down, so a session no longer counted has no open socket.
    fd.reset();
    --sessions_;
}

}  // namespace sim
