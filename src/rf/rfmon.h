// Watches the air around the show's frequencies with a spectrum analyzer: finds one, then per
// pass sweeps the whole band once (the overview) and one narrow window around a group of
// monitored frequencies, whose verdicts the live status, the backup list and the suggestions
// read. Without an analyzer it stays inert (not present) and keeps looking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/record.h"
#include "common/json.h"
#include "common/mutex.h"
#include "rf/analyzer.h"
#include "rf/analyzer_port.h"
#include "rf/rf_analysis.h"
#include "rf/rf_profiles.h"

namespace rf {

constexpr auto SWEEP_PERIOD = std::chrono::milliseconds{500};   // pause after each pass
constexpr auto PROBE_RETRY = std::chrono::seconds{8};           // pause after a failed look for an analyzer
constexpr double WEDGE_SECONDS = 6.0;       // no data this long while a window is due: analyzer hung
constexpr double PROBE_CLEAR_SECONDS = 60;  // while probing, probe counts are forgotten this often
constexpr int OVERVIEW_POINTS = 290;
constexpr int MAX_FAILED_PASSES = 3;        // passes in a row that raise before the driver is dropped
constexpr HzRange DEFAULT_BAND{470'000'000, 608'000'000};

inline constexpr const char* STATUS_STARTING = "starting";
inline constexpr const char* STATUS_SIMULATED = "simulated (no analyzer plugged in)";
inline constexpr const char* STATUS_NOT_FOUND = "no analyzer found on USB";
inline constexpr const char* STATUS_CONNECTED = "connected: ";   // followed by the analyzer's information text
inline constexpr const char* STATUS_HUNG = "analyzer stopped responding \u2014 reconnecting\u2026";

// The monitor's verdicts as /status reads them; these defaults stand when no monitor exists
// or talking to it fails.
struct MonitorReading {
    bool present = false;             // an analyzer is attached and sweeping
    Json channels = Json::object();   // "507.150 MHz" -> analysis record with its spectrum
    std::string backend;              // analyzer kind: "simulated", "tinySA", "RF Explorer" or ""
    std::string status;               // one-line state for the page
    std::string info;                 // the analyzer's own description ("" until one is found)
};

// The latest full-band sweep; levels already rounded to one decimal.
struct Overview {
    HzRange band;      // as swept
    double lo_db = 0;  // lowest level
    double hi_db = 0;  // highest level
    Trace pts;
};

// {band: [lo, hi], lo, hi, pts: [[hz, dBm], ...]}
Json overview_json(const Overview& overview);

// The /rf/scan answer: scan is the current monitor's get_scan(), or nullopt when there is no
// monitor at all; adds the US core band, the occupied TV channels with their edges, whether TV
// data is present and whether a venue location is set.
Json rf_scan_answer(const std::optional<Json>& scan, const std::vector<int>& occupied, bool tv_available,
                    const Json& location);

struct MonitorOptions {
    DriverFactory drivers;   // hardware drivers to try, in order; none: nothing is ever found
    PortLister ports;        // serial ports now; unset or nullopt: no serial support
    std::chrono::milliseconds pause = SWEEP_PERIOD;
    std::chrono::milliseconds retry = PROBE_RETRY;
    std::function<double()> clock;   // monotonic seconds for the hang rule (default: the system's)
};

// Threads: owns the monitor thread, the only one that talks to the analyzer. Every public call
// is safe from any thread; readers get copies taken under a short lock.
class RFMonitor {
public:
    // simulate: the simulated analyzer stands in and no hardware is looked for.
    explicit RFMonitor(bool simulate, MonitorOptions options = {});
    ~RFMonitor();
    RFMonitor(const RFMonitor&) = delete;
    RFMonitor& operator=(const RFMonitor&) = delete;

    void start();   // no-op while running
    // Ends the loop and closes the analyzer so a sweep in progress fails; returns once the
    // thread has ended.
    void stop();

    // The frequencies to watch: the channels' carriers and the spare (backup) frequencies,
    // together as distinct positive values, kept sorted. Only the channels are on the air, so
    // the simulator draws carriers there alone, and its victim is the lowest channel.
    void set_targets(const std::vector<int64_t>& channels_hz, const std::vector<int64_t>& backups_hz = {});
    // High Density coordination: no intermod prediction.
    void set_hd(bool on);
    // Kept only when high > low.
    void set_overview_band(int64_t low_hz, int64_t high_hz);

    // Cuts the wait between looks for an analyzer short: a port was just named.
    void look_again();

    MonitorReading get_rf() const;
    // {present, backend, status, overview: the overview record or null}
    Json get_scan() const;
    // The overview level nearest to hz (the first of equally near points); nullopt without one.
    std::optional<double> level_at(int64_t hz) const;

    bool simulate() const { return simulate_; }
    bool present() const;
    std::vector<int64_t> targets() const;
    std::vector<int64_t> carriers() const;   // the channels among the targets
    HzRange overview_band() const;

private:
    void _run(std::stop_token stop);
    bool _open();
    // What a pass works from, read under mutex_ at its start.
    struct PassInputs {
        std::vector<int64_t> targets;
        std::vector<int64_t> carriers;
        std::optional<int64_t> victim;
        HzRange band;
        bool hd = false;
        std::shared_ptr<const Json> published;
    };
    PassInputs _pass_inputs() const;
    // One overview and one window sweep; false when the analyzer was found hung and dropped.
    bool _pass(const std::shared_ptr<Analyzer>& driver, const std::stop_token& stop, double& last_good);
    // The overview sweep, published; false when it gave no points.
    bool _sweep_overview(Analyzer& driver, const PassInputs& in);
    // The next window of the targets, analysed into map; false when its sweep gave no points.
    bool _sweep_window(Analyzer& driver, const PassInputs& in, Json& map);
    void _drop_driver(bool clear_results, std::optional<std::string> status);
    void _set_status(std::string status);
    void _wait(const std::stop_token& stop, std::chrono::milliseconds how_long);

    // Set in the constructor, then constant.
    const bool simulate_;
    const MonitorOptions options_;

    // Guarded by mutex_.
    mutable common::Mutex mutex_;
    bool present_ GUARDED_BY(mutex_) = false;
    std::string info_ GUARDED_BY(mutex_);
    std::string backend_ GUARDED_BY(mutex_);
    std::string status_ GUARDED_BY(mutex_) = STATUS_STARTING;
    std::vector<int64_t> targets_ GUARDED_BY(mutex_);
    std::vector<int64_t> carriers_ GUARDED_BY(mutex_);   // sorted, distinct; a subset of targets_
    std::optional<int64_t> victim_ GUARDED_BY(mutex_);
    std::shared_ptr<const Json> channels_ GUARDED_BY(mutex_);     // published whole, never edited
    std::shared_ptr<const Overview> overview_ GUARDED_BY(mutex_);
    HzRange band_ GUARDED_BY(mutex_) = DEFAULT_BAND;
    bool hd_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<Analyzer> driver_ GUARDED_BY(mutex_);         // here so stop can close it

    // Monitor thread only.
    ProbeCounts attempts_;
    RiskHold hold_;
    size_t window_index_ = 0;
    int failures_ = 0;

    common::Mutex wake_mutex_;
    std::condition_variable_any wake_;
    bool look_now_ GUARDED_BY(wake_mutex_) = false;
    std::jthread thread_;
};

// The live status's monitor step: hands the monitor the frequencies of every channel and the
// backups (Hz), the stored High Density switch and the stored country's overview band, then
// reads its verdicts. No monitor, or any failure, gives the defaults.
MonitorReading rf_status_step(RFMonitor* monitor, const backends::DeviceMap& devices, const std::vector<int64_t>& backups_hz,
                              const Json& location);

// A started monitor with the analyzers this build knows, probing the named ports too (none
// when named is null); nullptr when it could not be made.
std::shared_ptr<RFMonitor> make_rf_monitor(bool simulate, std::shared_ptr<const NamedPorts> named = nullptr);

// The monitor the server uses. A real analyzer wins in both modes; in demo mode the simulated
// monitor fills in while none is present. Each monitor is made at most once, so two monitors
// never probe the same ports.
// Threads: request threads; creation happens under the holder's lock.
class RFMonitors {
public:
    using Maker = std::function<std::shared_ptr<RFMonitor>(bool simulate)>;
    explicit RFMonitors(Maker make = [](bool simulate) { return make_rf_monitor(simulate); });

    // The live monitor when present; else in demo mode the simulated one; else the live one
    // (not present), or nullptr when no monitor could be made.
    std::shared_ptr<RFMonitor> current(bool demo);
    // Tells the live monitor, once made, to look for an analyzer now.
    void look_again();

private:
    Maker make_;
    common::Mutex mutex_;
    // Guarded by mutex_.
    bool live_made_ GUARDED_BY(mutex_) = false;
    bool sim_made_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<RFMonitor> live_ GUARDED_BY(mutex_);
    std::shared_ptr<RFMonitor> sim_ GUARDED_BY(mutex_);
};

}  // namespace rf
