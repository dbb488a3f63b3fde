// Everything the server owns: folders, pages, the backends, the settings records and show
// stores. Built once by the start sequence; routes, the history logger and the autosave
// thread reach it by reference.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "audio/dante.h"
#include "backends/fake_client.h"
#include "backends/multi_client.h"
#include "common/host_ui.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/setting.h"
#include "server/alert_desk.h"
#include "server/console_link.h"
#include "server/lan.h"
#include "server/query.h"
#include "server/startup_prompt.h"
#include "server/ui_events.h"
#include "platform/firewall.h"
#include "rf/backups.h"
#include "rf/rfmon.h"
#include "rf/tvupdate.h"
#include "show/alerts.h"
#include "show/history_logger.h"
#include "show/identity.h"
#include "show/show_stores.h"

namespace server {

inline const char* const VERSION = "0.9.15";
inline const char* const CODENAME = "ALTO";
constexpr uint16_t DEFAULT_PORT = 1176;

using LiveFactory = std::function<std::shared_ptr<backends::MultiClient>()>;

constexpr auto LIVE_TICK_EVERY = std::chrono::seconds{1};

// Bytes built from one device snapshot (the devices of /status, the /meters answer), kept for
// the requests that follow. at: the epoch time they were built for.
struct BuiltBytes {
    backends::Snapshot from;
    uint64_t generation = 0;   // the live frame's
    int64_t rev = 0;           // the static revision
    double built_mono = -1e9;
    double at = 0;
    std::shared_ptr<const std::string> bytes;
};

// Threads: any. get() holds its lock for a copy of a few pointers; one request at a time
// builds (the others that need the same bytes wait for that build, not for a backend).
class BytesCache {
public:
    BuiltBytes get() {
        std::lock_guard lock(mutex_);
        return current_;
    }
    // The current bytes when fresh(current) holds, else build()'s, stored for the next.
    template <typename Fresh, typename Build>
    BuiltBytes get_or_build(Fresh fresh, Build build) {
        if (BuiltBytes b = get(); fresh(b)) return b;
        std::lock_guard building(build_mutex_);
        if (BuiltBytes b = get(); fresh(b)) return b;   // built while this one waited
        BuiltBytes b = build();
        std::lock_guard lock(mutex_);
        current_ = b;
        return b;
    }

private:
    std::mutex build_mutex_;
    std::mutex mutex_;
    BuiltBytes current_;
};

// What the live tick saw last: its time, the monitor's reading and when each card was last
// online. Immutable once published.
struct LiveFrame {
    uint64_t generation = 0;   // moves with every tick
    double at = 0;             // seconds since the epoch
    rf::MonitorReading rf;
    std::unordered_map<std::string, double> last_seen;   // card key -> time
};

// Threads: shared by every request thread and the background threads; each member says
// what guards it.
class ServerState {
public:
    // host_ui: the host's desktop (notices, file dialogs); it outlives the state.
    ServerState(common::Folders folders, uint16_t port, LiveFactory make_live, common::HostUi& host_ui);

    // Start sequence, step 1: every settings file, each keeping defaults on failure.
    void load_settings();

    // The demo backend when the demo flag is set, else the live aggregator, built and started
    // on the first call so a machine used only in demo never scans the network.
    backends::Backend& current_client();
    // The live aggregator when it has been built.
    std::shared_ptr<backends::MultiClient> live_client();
    // The current client's device map as last published (a pointer copy); may throw.
    backends::Snapshot devices();
    // The per-backend health list; empty in demo mode or before the live client exists.
    Json backends_status();

    // Constant after start.
    const common::Folders folders;
    const uint16_t port;
    common::HostUi& host_ui;
    std::string page;          // ui/index.html, served from memory
    std::string scenes_page;   // ui/scenes.html
    std::string token;         // the pairing token, fixed for the run

    // The settings records, each with its file and its own lock (read with get()).
    struct Settings {
        Settings(const std::filesystem::path& data, std::function<void()> thresholds_changed);
        void load();   // every file, each keeping its defaults on failure

        common::Setting<Json> view;                    // view.json
        common::Setting<show::Thresholds> thresholds;  // thresholds.json; a save marks the show changed
        common::Setting<Json> location;                // location.json
        common::Setting<std::string> host_label;       // host_label.json, the stored label
        common::Setting<bool> update_pref;             // update.json
        common::Setting<PhoneNet> phone_net;           // phone_net.json
        common::Setting<bool> native_alerts;           // notify.json
        common::Setting<rf::BackupList> backups;       // the backup frequencies
        // Who last switched between demo and live data, for the banner every client shows:
        // {"demo", "by", "host", "from", "at"}; "at" is null before the first switch of the
        // run. Not stored.
        common::Setting<Json> mode_switch;
    } settings;

    std::atomic<bool> demo{false};
    backends::FakeClient demo_backend;
    show::ShowStores stores;
    // The same stores by their short names, for the entries that reach them directly.
    show::ChangeTracker& changes = stores.changes;
    show::SceneStore& scenes = stores.scenes;
    show::ShowFiles& show_files = stores.show_files;
    // Moves the people on a live unit's cards when it comes back at a new address; run by the
    // live tick on live maps only, so a live unit never exchanges cards with the demo's.
    show::IdentityKeeper identity;
    UiEvents ui_events;
    AlertDesk alerts;   // the open alerts and their paired stream, fed by the live tick
    rf::RFMonitors rf_monitors;
    BytesCache status_devices;   // the devices of /status
    BytesCache meters;           // the /meters answer
    BytesCache status_tv;        // the tv_available of /status, looked up once per tick
    BytesCache status_backends;  // the backends health list of /status
    rf::TvUpdater tv_updater;      // the TV data refresh, one at a time
    ConsoleLink console_link;      // the console follower; stopped before the scene store goes
    audio::AudioSolo audio{folders.data};   // the solo feature; its hub is made on first use
    StartupPrompt startup{folders.data};   // the preference and the prompt of this start
    platform::FirewallCache firewall;

    // Start sequence, steps 7 and 8: the history database check, the logger thread (which
    // also feeds the line check) and the live tick.
    void start_history();

    // The live tick, about once a second whether or not a page is open: moves the cards of
    // live units that changed their address, hands the RF monitor
    // its targets, records when each card was last online, ends a line check whose
    // microphones have all passed and feeds the desktop notices. tick() is one pass (tests).
    void start_live_tick();
    void tick(double now);   // also the line check's automatic end marker and the battery forecast
    // What the last tick saw; never null (before the first tick: no reading, nothing seen).
    std::shared_ptr<const LiveFrame> live_frame();

    // The records whose change does more than store and save the value.
    // Stores a new backup list (saved at once) and returns it as the routes answer it.
    Json set_backups(const rf::BackupList& list);
    // The location record changed by one of its routes, saved at once; returns the new record.
    Json update_location(const std::function<void(Json&)>& change, bool mark_changed = true);
    // Alert settings: each change is saved at once and marks the show changed.
    Json set_thresholds(const Query& query);
    void replace_thresholds(const show::Thresholds& t);   // a show import
    // The label trimmed and cut to its limit, then saved; false when the file could not be written.
    bool set_host_label(const std::string& label);
    // Merges a view patch and saves the view; returns the view after the merge.
    Json update_view(const Json& patch);

    // The show summary the start-up prompt describes: {file, dirty, scenes, labels, autosave,
    // autosave_ts}.
    Json show_summary();

    // The addresses of the current client's devices (empty on failure).
    std::vector<std::string> device_ips();
    // The gear address and the join-link address, from the addresses enumerated now.
    std::string preferred_ip(const std::vector<std::string>& ips);
    std::string qr_ip(const std::vector<std::string>& ips);
    // "http://" + qr_ip + ":" + port + "/", without the token.
    std::string host_url();

private:
    show::ShowRecords _show_records();
    // The tick's alert work (alert_desk.cpp): desktop notices and the alert feed.
    void _alert_tick(const backends::DeviceMap& map, const LiveFrame& frame, const show::Thresholds& global, double now);

    LiveFactory make_live_;
    std::mutex live_mutex_;
    std::shared_ptr<backends::MultiClient> live_;   // guarded by live_mutex_

    void _mark_linecheck_end();

    // Touched by the tick's thread only.
    std::unordered_map<std::string, double> last_seen_;
    std::unordered_map<std::string, std::string> wont_last_;   // card key -> the forecast's words, this tick
    // The time of the last automatic line-check end seen (-1: none); unset before the first tick.
    std::optional<double> linecheck_auto_seen_;
    uint64_t ticks_ = 0;
    // The tick's result, swapped whole under frame_mutex_.
    std::mutex frame_mutex_;
    std::shared_ptr<const LiveFrame> frame_;

    std::unique_ptr<show::Notifier> notifier_;
    std::unique_ptr<show::HistoryLogger> logger_;

    // Last: stopped before anything it reads goes.
    std::jthread tick_thread_;
};

// The values the page shares with the server (the static keys of /status, the input length
// limits) as one script, window.CUELARK_SERVER, placed before the page's first script.
std::string page_constants_script();
std::string with_page_constants(std::string page);

// Reads a page file as UTF-8 with the shared values in it; throws std::runtime_error naming
// the file when it cannot.
std::string read_page(const std::filesystem::path& file);

}  // namespace server
