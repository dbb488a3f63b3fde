// Everything the server owns: folders, pages, the backends, the settings records and show
// stores. Built once by the start sequence; routes, the history logger and the autosave
// thread reach it by reference.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backends/fake_client.h"
#include "backends/multi_client.h"
#include "common/json.h"
#include "common/paths.h"
#include "server/lan.h"
#include "server/query.h"
#include "server/startup_prompt.h"
#include "server/ui_events.h"
#include "platform/firewall.h"
#include "rf/backups.h"
#include "rf/rfmon.h"
#include "show/alerts.h"
#include "show/history_db.h"
#include "show/history_logger.h"
#include "show/chat.h"
#include "show/people.h"
#include "show/scenes.h"
#include "show/show_file.h"
#include "show/show_state.h"

namespace server {

inline const char* const VERSION = "0.9.15";
inline const char* const CODENAME = "ALTO";
constexpr uint16_t DEFAULT_PORT = 1176;

using LiveFactory = std::function<std::shared_ptr<backends::MultiClient>()>;

// Threads: shared by every request thread and the background threads; each member says
// what guards it.
class ServerState {
public:
    ServerState(common::Folders folders, uint16_t port, LiveFactory make_live);

    // Start sequence, step 1: every settings file, each keeping defaults on failure.
    void load_settings();

    // The demo backend when the demo flag is set, else the live aggregator, built and started
    // on the first call so a machine used only in demo never scans the network.
    backends::Backend& current_client();
    // The live aggregator when it has been built.
    std::shared_ptr<backends::MultiClient> live_client();
    // The per-backend health list; empty in demo mode or before the live client exists.
    Json backends_status();

    // Constant after start.
    const common::Folders folders;
    const uint16_t port;
    std::string page;          // ui/index.html, served from memory
    std::string scenes_page;   // ui/scenes.html
    std::string token;         // the pairing token, fixed for the run

    std::atomic<bool> demo{false};
    backends::FakeClient demo_backend;
    show::ChangeTracker changes;
    show::PeopleStore people;
    show::ChatLog chat;
    show::SceneStore scenes;       // also owns the active scene and the remote settings
    show::ShowFiles show_files;    // show files, new show and the autosave thread
    UiEvents ui_events;
    show::LineCheck linecheck;
    show::HistoryDb history;
    rf::RFMonitors rf_monitors;
    StartupPrompt startup{folders.data};   // the preference and the prompt of this start
    platform::FirewallCache firewall;

    // Start sequence, steps 7 and 8: the history database check and the logger thread, which
    // also feeds the desktop notices and the line check.
    void start_history();

    // Last time each card key was online in a /status answer.
    // Records now for a card that is online, and gives the card's last online time, if any.
    std::optional<double> note_seen(const std::string& card_key, bool online, double now);

    // Copies of the settings records, taken under the state lock.
    Json view();
    show::Thresholds thresholds();
    Json location();
    std::string stored_host_label();
    bool allow_remote();
    bool native_alerts();
    bool startup_prompt();
    Json current_scene();
    rf::BackupList backups();
    // Stores a new backup list (saved at once) and returns it as the routes answer it.
    Json set_backups(const rf::BackupList& list);
    // The location record changed by one of its routes, saved at once; returns the new record.
    Json update_location(const std::function<void(Json&)>& change, bool mark_changed = true);
    // Alert settings: each change is saved at once.
    Json set_thresholds(const Query& query);
    void replace_thresholds(const show::Thresholds& t);   // a show import; marks a change
    bool set_native_alerts(bool on);

    // Host settings; each setter updates memory, then writes its file (false when it could not).
    bool set_host_label(const std::string& label);
    bool update_pref();
    bool set_update_pref(bool on);
    // Merges a view patch and saves the view; returns the view after the merge.
    Json update_view(const Json& patch);
    PhoneNet phone_net();
    bool set_phone_net(const PhoneNet& net);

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

    LiveFactory make_live_;
    std::mutex live_mutex_;
    std::shared_ptr<backends::MultiClient> live_;   // guarded by live_mutex_

    std::mutex seen_mutex_;
    std::unordered_map<std::string, double> last_seen_;   // guarded by seen_mutex_

    // Held by every setter across its change and its save (taken before mutex_), so the saves
    // of a record reach the disk in the order of its changes; readers take only mutex_ and
    // never wait for a disk write.
    std::mutex writer_mutex_;
    // The server-state lock: guards the settings records below.
    std::mutex mutex_;
    Json view_;
    show::Thresholds thresholds_;
    Json location_;
    std::string host_label_;
    bool update_pref_ = true;
    PhoneNet phone_net_;
    bool native_alerts_ = true;
    rf::BackupList backups_;

    std::unique_ptr<show::Notifier> notifier_;
    std::unique_ptr<show::HistoryLogger> logger_;
};

// Reads a page file as UTF-8; throws std::runtime_error naming the file when it cannot.
std::string read_page(const std::filesystem::path& file);

}  // namespace server
