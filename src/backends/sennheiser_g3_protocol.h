// The evolution wireless G3 line protocol on UDP 53212: reading a receiver's datagrams into its
// working record, the commands sent, the meter calibration, and the record a receiver
// publishes. No sockets here.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/record.h"
#include "common/json.h"
#include "common/mutex.h"

namespace backends {

constexpr int G3_PORT = 53212;
constexpr int G3_PUSH_DEFAULT = 40;
constexpr double G3_RF_MAX_DEFAULT = 80;
constexpr double G3_AF_MAX_DEFAULT = 50;
constexpr double G3_OFFLINE_AFTER = 6.0;
constexpr size_t G3_DATAGRAM_MAX = 8192;
// Unknown senders that get a working record; more are ignored until a purge frees some.
constexpr size_t G3_MAX_UNKNOWN = 64;

inline const char* const G3_MODEL = "Sennheiser EM G3";
inline const char* const G3_DEVICE_ID = "Sennheiser G3";
inline const char* const G3_VENDOR = "Sennheiser";

// What a receiver has reported so far, kept across datagrams until a purge.
struct G3Raw {
    std::optional<std::string> name;
    std::optional<std::string> frequency;    // "542.900 MHz"
    std::optional<int64_t> frequency_khz;
    std::optional<std::string> squelch;
    std::optional<bool> mute;
    std::optional<int64_t> rf;               // combined RF, raw steps
    std::optional<int> antenna;              // the active antenna, 1 or 2, from the RF line
    std::optional<int64_t> rf1, rf2;         // per antenna
    std::optional<int64_t> af;               // audio, raw steps: the larger of level and peak hold
    int64_t af_bits = 0;                     // the AF line's mute bits (G3_MUTED ...)
    std::optional<int64_t> battery;          // bars 0..5 or percent above; empty for "?" or unreadable
    std::optional<std::string> message;
    std::vector<std::string> warnings;       // the last Msg's words but OK
    bool rf_mute = false;                    // the last Msg said RF_Mute
    bool rx_mute = false, tx_mute = false;   // the last Msg said RX_Mute, TX_Mute
    std::optional<int64_t> config;           // "Config n": moves when the unit's settings change
};

// The mute bits of the AF line's third field: 3 is a transmitter mute, 13 a receiver mute
// with the RF muted.
constexpr int64_t G3_MUTED = 1;      // the audio is muted, for whichever reason below
constexpr int64_t G3_TX_MUTE = 2;    // by the transmitter's mute switch
constexpr int64_t G3_RX_MUTE = 4;    // by the receiver
constexpr int64_t G3_RF_MUTE = 8;    // by the squelch: no transmitter heard

// Bat: up to 5 are bars, above that percent (G4 sends 0, 30, 70, 100); bars 0..5, or
// nullopt for a value past 100 percent or below 0.
std::optional<int> g3_battery_bars(int64_t raw);

// Folds one line ("Frequency 542900 5 1") into raw; answers the token when the line was
// recognised (carried data), else nullopt. A Config line is kept in raw but never recognised:
// alone it registers no receiver.
std::optional<std::string> apply_g3_line(G3Raw& raw, std::string_view line);

struct G3Read {
    bool got = false;    // some line was recognised
    bool hard = false;   // some recognised line was not a Name
    bool config_changed = false;   // the settings counter moved: ask name and frequency again
};

// A datagram's bytes (Latin-1, lines split at carriage returns) folded into raw.
G3Read read_g3_datagram(G3Raw& raw, std::string_view bytes);

// The queries and the meter push request, each ended by a carriage return alone.
std::string g3_query_name();
std::string g3_query_frequency();
std::string g3_push(int interval);

// Round to the nearest integer, half to even, clamped to 0..100: raw as percent of full.
int g3_percent(int64_t raw, double full);

struct G3Cal {
    double rf_max = G3_RF_MAX_DEFAULT;
    double af_max = G3_AF_MAX_DEFAULT;
};
struct G3Peaks {
    int64_t rf = 0;
    int64_t af = 0;
};

// The 100-percent points and the largest raw meters seen with a transmitter on.
// Threads: every call is safe from any thread.
class G3Calibration {
public:
    explicit G3Calibration(G3Cal initial = {}) : cal_(initial) {}
    // Each given value above 0 replaces its point; answers the points now in force.
    G3Cal set_cal(std::optional<double> rf_max, std::optional<double> af_max);
    G3Cal cal() const;
    G3Peaks peaks() const;
    // Raises the peaks to rf and af where they are larger; answers the points in force.
    G3Cal observe(int64_t rf, int64_t af);

private:
    mutable common::Mutex mutex_;
    G3Cal cal_ GUARDED_BY(mutex_);
    G3Peaks peaks_ GUARDED_BY(mutex_);
};

// The process-wide calibration every G3 receiver shares, first set from SENN_G3_RF_MAX and
// SENN_G3_AF_MAX.
G3Calibration& g3_calibration();

// {"rf_max": .., "af_max": ..} and {"rf": .., "af": ..}; whole values as integers.
Json g3_cal_json(const G3Cal& cal);
Json g3_peaks_json(const G3Peaks& peaks);

// The device record of a receiver from its working record: online, with or without a heard
// transmitter; the peaks are raised through calibration when a transmitter is on.
// sampled_at is the monotonic time of the datagram.
Device g3_device(const std::string& ip, const G3Raw& raw, G3Calibration& calibration, double sampled_at);

// The record of a receiver that stopped answering: offline, meters at 0, the rest kept.
Device g3_offline(const Device& last);

}  // namespace backends
