// Everything the server owns, wired together: folders, pages, the settings records, the show
// stores, the services the routes use and the live part (backends, monitors, the tick). Built
// once by the start sequence; routes, the history logger and the autosave thread reach it by
// reference.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/dante.h"
#include "backends/record.h"
#include "common/host_ui.h"
#include "common/json.h"
#include "common/mutex.h"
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
#include "rf/tvupdate.h"
#include "show/alerts.h"
#include "show/show_stores.h"

namespace backends {
class MultiClient;
}
namespace show {
class HistoryLogger;
}

namespace server {

class Live;
class StreamHub;

inline const char* const VERSION = "0.9.15";
inline const char* const CODENAME = "ALTO";
constexpr uint16_t DEFAULT_PORT = 1176;

// Builds the live aggregator; called on the first request for live data.
using LiveFactory = std::function<std::shared_ptr<backends::MultiClient>()>;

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

// A whole /status answer for one kind of requester, kept for the requests that follow.
struct StatusBytes {
    std::shared_ptr<const std::string> beside;   // the device bytes it was built with
    uint64_t writes = 0;                         // ServerState::writes when built
    int64_t rev = 0;                             // the static revision
    std::shared_ptr<const std::string> bytes;
};

// Threads: any. get() holds its lock for a copy of a few pointers; one request at a time
// builds (the others that need the same bytes wait for that build, not for a backend).
template <typename Built>
class BytesCacheOf {
public:
    Built get() {
        std::lock_guard lock(mutex_);
        return current_;
    }
    // The current bytes when fresh(current) holds, else build()'s, stored for the next.
    template <typename Fresh, typename Build>
    Built get_or_build(Fresh fresh, Build build) {
        return get_or_build(fresh, fresh, build);
    }
    // The same, but while another request builds, current bytes for which usable(current)
    // holds answer at once instead of waiting for that build.
    template <typename Fresh, typename Usable, typename Build>
    Built get_or_build(Fresh fresh, Usable usable, Build build) {
        if (Built b = get(); fresh(b)) return b;
        std::unique_lock building(build_mutex_, std::try_to_lock);
        if (!building.owns_lock()) {
            if (Built b = get(); usable(b)) return b;
            building.lock();
        }
        if (Built b = get(); fresh(b)) return b;   // built while this one waited
        Built b = build();
        std::lock_guard lock(mutex_);
        current_ = b;
        return b;
    }

private:
    common::Mutex build_mutex_;
    common::Mutex mutex_;
    Built current_ GUARDED_BY(mutex_);
};
using BytesCache = BytesCacheOf<BuiltBytes>;

// Threads: shared by every request thread and the background threads; each member says
// what guards it.
class ServerState {
public:
    // host_ui: the host's desktop (notices, file dialogs); it outlives the state.
    ServerState(common::Folders folders, uint16_t port, LiveFactory make_live, common::HostUi& host_ui);
    ~ServerState();

    // Start sequence, step 1: every settings file, each keeping defaults on failure.
    void load_settings();

    // The backends, the RF monitors and the live tick (server/live.h).
    Live& live();
    // The push stream of every page and phone (server/stream_hub.h).
    StreamHub& push();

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

    show::ShowStores stores;
    // The same stores by their short names, for the entries that reach them directly.
    show::ChangeTracker& changes = stores.changes;
    show::SceneStore& scenes = stores.scenes;
    show::ShowFiles& show_files = stores.show_files;
    UiEvents ui_events;
    AlertDesk alerts;   // the open alerts and their paired stream, fed by the live tick
    BytesCache status_devices;   // the devices of /status
    BytesCache meters;           // the /meters answer
    BytesCache status_tv;        // the tv_available of /status, looked up once per tick
    BytesCache status_backends;  // the backends health list of /status
    BytesCacheOf<StatusBytes> status_answers[4];   // per host or phone, and full or at its revision
    // Requests that may have changed something (every POST), counted once answered: bytes
    // built before one are never served after its answer.
    std::atomic<uint64_t> writes{0};
    rf::TvUpdater tv_updater;      // the TV data refresh, one at a time
    ConsoleLink console_link;      // the console follower; stopped before the scene store goes
    audio::AudioSolo audio{folders.data};   // the solo feature; its hub is made on first use
    StartupPrompt startup{folders.data};   // the preference and the prompt of this start
    platform::FirewallCache firewall;

    // Start sequence, steps 7 and 8: the history database check, the logger thread (which
    // also feeds the line check), the desktop notices and the live tick.
    void start_history();

    // The records whose change does more than store and save the value.
    // Each change below is saved at once; one whose file cannot be written is taken back and
    // throws common::WriteError, which its route answers.
    // Stores a new backup list and returns it as the routes answer it.
    Json set_backups(const rf::BackupList& list);
    // The location record changed by one of its routes; returns the new record.
    Json update_location(const std::function<void(Json&)>& change, bool mark_changed = true);
    // Alert settings: each change marks the show changed.
    Json set_thresholds(const Query& query);
    void replace_thresholds(const show::Thresholds& t);   // a show import
    // The label trimmed and cut to its limit.
    void set_host_label(const std::string& label);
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

    // Before the live part, whose tick publishes alerts to it; its pump, which reads the live
    // part, is stopped first of all.
    std::unique_ptr<StreamHub> push_;
    // After everything it reads; its tick stops before any of that goes.
    std::unique_ptr<Live> live_;
    // Last: it reads the live part's devices.
    std::unique_ptr<show::HistoryLogger> logger_;
};

// The values the page shares with the server (the static keys of /status, the input length
// limits) as one script, window.CUELARK_SERVER, placed before the page's first script.
std::string page_constants_script();
std::string with_page_constants(std::string page);

// Reads a page file as UTF-8 with the shared values in it; throws std::runtime_error naming
// the file when it cannot.
std::string read_page(const std::filesystem::path& file);

}  // namespace server
