// What the live tick owns: the choice between the demo backend and the live aggregator, the RF
// monitors, the identity keeper, and the tick itself (about once a second, whether or not a
// page is open) with what it saw last. The server's state holds one; routes reach it through
// their context.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "backends/fake_client.h"
#include "common/mutex.h"
#include "outputs/outputs.h"
#include "rf/rfmon.h"
#include "server/server_state.h"
#include "show/alerts.h"
#include "show/identity.h"

namespace show {
class Notifier;
}

namespace server {

constexpr auto LIVE_TICK_EVERY = std::chrono::seconds{1};
// Between ticks the tick's thread looks this often for a new device map, whose alerts then
// open (or close) at once instead of at the next tick.
constexpr auto ALERT_LOOK_EVERY = std::chrono::milliseconds{50};

// What the live tick saw last: its time, the monitor's reading and when each card was last
// online. Immutable once published.
struct LiveFrame {
    uint64_t generation = 0;   // moves with every tick
    double at = 0;             // seconds since the epoch
    double mono = 0;           // the same moment on the monotonic clock
    rf::MonitorReading rf;
    // card key -> when its unit last sent data for it while online (epoch seconds); written by
    // the tick only, and never goes back.
    std::unordered_map<std::string, double> last_seen;
    // card key -> since when (monotonic seconds) its audio has stood at one level, for the
    // cards whose audio counts (show::AudioWatch).
    std::unordered_map<std::string, double> audio_flat_since;
};

// Threads: owns the tick thread; the clients, the frame and the flag are safe from any thread.
// tick() runs on one thread at a time (the tick's, or a test's before start_tick()).
class Live {
public:
    // settings, stores, alerts and host_ui outlive this; data: the data folder (identity.json).
    Live(ServerState::Settings& settings, show::ShowStores& stores, AlertDesk& alerts, common::HostUi& host_ui,
         const std::filesystem::path& data, LiveFactory make_live);
    ~Live();
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

    // The demo backend when the demo flag is set, else the live aggregator, built and started
    // on the first call so a machine used only in demo never scans the network.
    backends::Backend& current_client();
    // The live aggregator when it has been built.
    std::shared_ptr<backends::MultiClient> live_client();
    // The current client's device map as last published (a pointer copy); may throw.
    backends::Snapshot devices();
    // The per-backend health list; empty in demo mode or before the live client exists.
    Json backends_status();

    // The desktop notices: the per-card notifier the tick feeds, and one notice per card and
    // show for a pack that will not last (its alert, and the alert's marker, come from the
    // alert feed). Before start_tick().
    void start_notices();
    // The tick's thread: moves the cards of live units that changed their address, hands the
    // RF monitor its targets, records when each card was last online, ends a line check whose
    // microphones have all passed and feeds the notices and the alerts.
    void start_tick();
    // One pass of the tick; also the line check's automatic end marker and the battery forecast.
    void tick(double now);
    // The alerts of the current map, when it is not the one the last pass saw, read with what
    // the last tick saw (the monitor's reading, when cards were last online). On the tick's
    // thread, between ticks.
    void alert_pass(double now);
    // What the last tick saw; never null (before the first tick: no reading, nothing seen).
    std::shared_ptr<const LiveFrame> frame();

    std::atomic<bool> demo{false};
    backends::FakeClient demo_backend;
    // The analyzer ports named on the RF sheet and in CUELARK_ANALYZER_PORT; before the
    // monitors, which probe them.
    const std::shared_ptr<rf::NamedPorts> analyzer_ports;
    rf::RFMonitors rf_monitors;
    // Moves the people on a live unit's cards when it comes back at a new address; run by the
    // tick on live maps only, so a live unit never exchanges cards with the demo's.
    show::IdentityKeeper identity;
    // The broker, the control surfaces and /metrics: they read the cards on their own thread
    // (started with the tick), so the tick never waits for them.
    outputs::Outputs outputs;

private:
    // Each card's flags by its own limits go to the desktop notice and, with "offline" for a
    // card that was online earlier in this run and the forecast's words, to the alert feed.
    // whole_tick: a tick's pass, which also samples each card's audio level for the audio watch
    // (the tick then puts its audio_flat_since into the frame); a pass between ticks only reads it.
    void _alert_tick(const backends::DeviceMap& map, const LiveFrame& frame, const show::Thresholds& global, double now,
                     bool whole_tick);
    void _mark_linecheck_end();

    // Set in the constructor, then constant.
    ServerState::Settings& settings_;
    show::ShowStores& stores_;
    AlertDesk& alerts_;
    common::HostUi& host_ui_;
    const LiveFactory make_live_;

    common::Mutex live_mutex_;
    std::shared_ptr<backends::MultiClient> live_ GUARDED_BY(live_mutex_);

    // Touched by the tick's thread only.
    std::unordered_map<std::string, double> last_seen_;
    show::AudioWatch audio_watch_;
    std::unordered_map<std::string, std::string> wont_last_;   // card key -> the forecast's words, this tick
    // The time of the last automatic line-check end seen (-1: none); unset before the first tick.
    std::optional<double> linecheck_auto_seen_;
    uint64_t ticks_ = 0;
    backends::Snapshot alerts_seen_;   // the map the alerts were last read from
    std::unique_ptr<show::Notifier> notifier_;   // made by start_notices(), before the tick runs

    // The tick's result, swapped whole under frame_mutex_.
    common::Mutex frame_mutex_;
    std::shared_ptr<const LiveFrame> frame_ GUARDED_BY(frame_mutex_);

    // Last: stopped before anything it reads goes.
    std::jthread tick_thread_;
};

}  // namespace server
