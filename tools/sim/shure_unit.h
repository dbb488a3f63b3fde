// A fake Shure unit on the TCP 2202 command protocol: receivers of the Axient Digital, ULX-D
// (and QLX-D) and SLX-D families (meter SAMPLEs after METER_RATE), a PSM1000 in-ear rack and
// a battery charger, with scripted trouble (RF dropout, going silent, rebooting). Each speaks
// its family's documented command set and answers REP ERR to anything else; a unit with
// legacy_forms speaks the older forms some firmware sends (ON/OFF mute, INT_DET, one battery
// key set for every receiver, GET 0 ALL on every unit).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/net.h"

namespace sim {

constexpr int SHURE_PORT = 2202;
// Below every receiver's floor: what a dropout reports.
constexpr double DROPOUT_DBM = -105;
// Far below every audio meter's window: what a dead capsule reports.
constexpr double SILENT_DBFS = -120;

struct ShureChannelConfig {
    std::string name;
    int64_t frequency_khz = 0;
    double rf_dbm = -60;
    double audio_dbfs = -20;
    int battery_bars = 4;          // 255: unknown
    int runtime_min = 300;
    int quality = 5;               // Axient Digital
    std::string antenna = "AX";    // ULX-D diversity indicator
    bool interference = false;     // RF_INT_DET CRITICAL, INTERFERENCE_STATUS DETECTED, INT_DET DETECTED
    int showlink = 0;              // Axient Digital ShowLink strength of the active slot; 0: none
    bool rf_mute = false;          // in-ear
    int tx_power_mw = 50;          // in-ear
    bool tx_muted = false;         // TX_MUTE_STATUS (Axient Digital)
    bool rx_muted = false;         // AUDIO_MUTE (ULX-D)
    bool encryption_error = false; // ENCRYPTION_STATUS ERROR, ENCRYPTION_WARNING ON
    bool unregistered = false;     // UNREGISTERED_TX_STATUS (Axient Digital)
};

struct ShureBayConfig {
    bool detected = true;
    int charge = 80;
    int bars = 4;
    std::string state;             // empty: NORMAL (CHARGING in the legacy forms); FULL, ERROR, ...
    int time_to_full = 45;         // minutes, or 65529 full, 65533 calculating, 65534 error
    int health = 95;               // percent; 254 unavailable
    int cycles = 120;              // 65534 unavailable
    int error = 0;                 // BATT_ERROR code; 0 none
};

struct ShureUnitConfig {
    std::string ip;
    int port = SHURE_PORT;
    std::string model;           // "AD4D", "ULXD4Q", "SLXD4", "P10T", "SBC220"
    std::string device_name;     // empty: GET DEVICE_NAME answers ERR
    std::string device_id;
    std::string cid;             // for SLP
    bool slp = true;             // answers the SLP probe
    std::string slp_model;       // acn-fctn; empty: the model
    bool animate = false;        // levels wander a little instead of standing still
    bool legacy_forms = false;   // the older forms in place of the documented ones
    bool quadversity = false;    // Axient Digital: four antennas in the meter samples
    std::vector<ShureChannelConfig> channels;
    std::vector<ShureBayConfig> bays;
};

// Reads a unit from its rig-file form (see the rig file's README in main.cpp).
ShureUnitConfig unit_config_from_json(const Json& j);

// Threads: an accept thread and one thread per connection; every public call is safe from
// any thread.
class ShureUnit {
public:
    explicit ShureUnit(ShureUnitConfig config);
    ~ShureUnit();
    ShureUnit(const ShureUnit&) = delete;
    ShureUnit& operator=(const ShureUnit&) = delete;

    // Listens on ip:port; false with error when the address cannot be bound.
    bool start(std::string& error);
    void stop();

    // Channel's RF falls below every floor for seconds.
    void rf_dropout(int channel, double seconds);
    // Channel's audio falls silent for seconds while its RF stays as it was (a capsule or a
    // cable gone).
    void audio_lost(int channel, double seconds);
    // Sends nothing at all (no replies, no samples) for seconds, keeping its connections.
    void go_silent(double seconds);
    // Drops every connection and refuses new ones for seconds, then starts afresh.
    void reboot(double seconds);
    // The pack's mute switch (Axient Digital TX_MUTE_STATUS, ULX-D AUDIO_MUTE, an in-ear
    // transmitter's RF_MUTE) goes to on; the unit reports the change to every connection.
    void mute(int channel, bool on);
    // The channel moves to another frequency, reported to every connection.
    void retune(int channel, int64_t frequency_khz);
    // True while not rebooting or silent.
    bool answering() const;

    // Every command received, as its words ("SET 2 FLASH ON"), oldest first.
    std::vector<std::string> commands_seen();
    // The commands answered REP ERR: outside the unit's set.
    std::vector<std::string> commands_refused();
    int sessions() const { return sessions_.load(); }
    const ShureUnitConfig& config() const { return config_; }

private:
    enum class Kind { axient, ulxd, slxd, iem, charger };
    struct Session {
        std::atomic<bool> done{false};
        std::jthread thread;
    };
    static Kind _kind_of(const std::string& model);
    void _accept_loop(std::stop_token stop);
    void _serve(common::Fd fd, std::stop_token stop);
    std::string _reply(const std::string& command, int& meter_rate_ms);
    std::string _answer(const std::vector<std::string>& w, int& meter_rate_ms);
    std::string _channel_props(int ch);
    std::string _prop(int ch, const std::string& prop, bool& known);
    std::string _samples();
    bool _listen(std::string& error);
    double _rf(int ch, double now) const;
    double _audio(int ch, double now) const;
    ShureChannelConfig _channel(int ch) const;   // as it is now
    void _report(int ch, const std::string& prop);   // a change every connection hears

    const ShureUnitConfig config_;
    const Kind kind_;
    const double started_;

    mutable std::mutex mutex_;
    std::vector<double> dropout_until_;   // guarded by mutex_, per channel index
    std::vector<double> audio_lost_until_;   // guarded by mutex_, per channel index
    std::vector<std::string> seen_;       // guarded by mutex_
    std::vector<std::string> refused_;    // guarded by mutex_
    std::vector<ShureChannelConfig> channels_;   // guarded by mutex_: the channels as they are now
    std::vector<std::string> reports_;           // guarded by mutex_: changes reported, oldest first

    std::atomic<double> silent_until_{0};
    std::atomic<double> down_until_{0};
    common::Fd listen_fd_;   // set by start, then the accept thread's; closed by stop after it ends
    std::atomic<int> sessions_{0};
    std::jthread accept_thread_;
    std::mutex conn_mutex_;
    std::vector<std::unique_ptr<Session>> conn_threads_;   // guarded by conn_mutex_
};

}  // namespace sim
