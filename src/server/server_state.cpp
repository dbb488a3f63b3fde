/*
 * Builds and wires the server's shared state: the settings with their files, the show's stores,
 * the alerts, the live backends and the push streams. The parts reach each other through callbacks
 * that capture this object. Construction only connects them; load_settings() then reads the files,
 * and start_history() starts the logger, notices and live tick. Changes to settings go through the
 * update methods, which save and throw when the file could not be written. The free functions at
 * the end put the server's limits into the pages it serves.
 */
#include "server/server_state.h"

#include <stdexcept>

#include "common/clock.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "rf/location.h"
#include "rf/tvlookup.h"
#include "server/host_settings.h"
#include "server/live.h"
#include "server/startup_prompt.h"
#include "server/status.h"
#include "server/stream_hub.h"
#include "show/diagnostics.h"
#include "show/history_logger.h"

namespace server {

ServerState::ServerState(common::Folders f, uint16_t p, LiveFactory make_live, common::HostUi& ui)
    : folders(std::move(f)),
      port(p),
      host_ui(ui),
      settings(folders.data, [this] { stores.changes.changed(); }),
      stores(folders.data, folders.resources,
             show::ViewAccess{[this] { return settings.view.get(); }, [this](const Json& patch) { return update_view(patch); }},
             _show_records()),
      tv_updater(folders.data, rf::tv_lookup()),
      console_link(stores.scenes, &stores.markers),
      live_(std::make_unique<Live>(settings, stores, alerts, host_ui, folders.data, std::move(make_live))) {
    // Every change of the limits and snoozes (a route, a scene, a show file) reaches the pages.
    stores.alert_limits.on_change([this] { alerts.overrides_changed(stores.alert_limits.json(common::now_epoch())); });
    // Alerts and their acknowledgements are drawn on the timelines.
    alerts.feed.on_event([this](const std::string& kind, const std::string& card, const std::string& text,
                                const std::string& by, double at) { stores.markers.add(kind, card, text, by, at); });
    // The open alerts and their acknowledgements outlive a restart.
    alerts.feed.keep_in(folders.data / "alert_feed.json", common::now_epoch());
    // One push stream per page: the state and meters its pump reads, the alerts at once.
    push_ = std::make_unique<StreamHub>(StreamSources{
        [this] { return live_->devices(); },
        [this](bool host) { return status_answer(*this, host, std::nullopt); },
        [this] { return alerts.feed.list_event(); }});
    // Set only after push_ exists, because the callback dereferences it without a test.
    alerts.also_to = [this](const Json& event) { push_->publish_alert(event); };
    // What the broker is told of this host.
    live_->outputs.set_host_source(
        [this] { return Json{{"version", VERSION}, {"label", settings.host_label.get()}, {"url", host_url()}}; });
}

ServerState::~ServerState() {
    // The hub's sources call into live_, alerts and settings, so it is stopped while those members
    // still exist.
    if (push_) push_->stop();
}

Live& ServerState::live() { return *live_; }
StreamHub& ServerState::push() { return *push_; }

// Each file-backed setting is given a default, a loader and a saver, whose result tells the update
// methods whether the value was kept. The lambdas copy the data path and so do not depend on the
// caller's argument. mode_switch has only a starting value.
ServerState::Settings::Settings(const std::filesystem::path& data, std::function<void()> thresholds_changed)
    : view(default_view(), [data] { return load_view(data); },
           [data](const Json& v) { return common::write_settings(data / "view.json", v); }),
      thresholds({}, [data] { return show::load_thresholds(data); },
                 [data, changed = std::move(thresholds_changed)](const show::Thresholds& t) {
                     // The change callback travels with the save, which is why set_thresholds()
                     // and replace_thresholds() do not announce a change themselves, unlike
                     // set_backups().
                     return show::save_thresholds(data, t, changed);
                 }),
      location(rf::default_location(), [data] { return rf::load_location(data); },
               [data](const Json& v) { return common::write_settings(data / "location.json", v); }),
      host_label({}, [data] { return load_host_label(data); },
                 [data](const std::string& label) { return save_host_label_file(data, label); }),
      update_pref(true, [data] { return load_update_pref(data); },
                  [data](bool on) { return save_update_pref(data, on); }),
      phone_net({}, [data] { return load_phone_net(data); },
                [data](const PhoneNet& net) { return save_phone_net(data, net); }),
      native_alerts(true, [data] { return show::load_notify(data); },
                    [data](bool on) { return show::save_notify(data, on); }),
      backups({}, [data] { return rf::load_backups(data); },
              [data](const rf::BackupList& list) { return rf::save_backups(data, list); }),
      mode_switch(Json{{"demo", false}, {"by", ""}, {"host", false}, {"from", ""}, {"at", nullptr}}) {}

// Until this runs every setting holds its default. mode_switch is left out because it has no
// loader.
void ServerState::Settings::load() {
    thresholds.load();
    host_label.load();
    location.load();
    view.load();
    backups.load();
    native_alerts.load();
    phone_net.load();
    update_pref.load();
}

// Called from the constructor's initialiser list, so only folders may be read directly here.
// Everything else is wrapped in a lambda that runs later, when the other members are built.
show::ShowRecords ServerState::_show_records() {
    show::ShowRecords r;
    r.version = VERSION;
    r.data_dir = folders.data;
    r.show_folder = show::shows_folder(folders.data, folders.packaged);
    r.thresholds = [this] { return settings.thresholds.get(); };
    r.set_thresholds = [this](const show::Thresholds& t) { replace_thresholds(t); };
    r.location = [this] { return settings.location.get(); };
    r.merge_location = [this](const Json& members) {
        // Overlays the given members on the current location: a patch holding just "radius_km"
        // changes the radius and leaves the rest as it was.
        update_location([&](Json& loc) {
            for (auto it = members.begin(); it != members.end(); ++it) loc[it.key()] = it.value();
        });
    };
    r.backups = [this] { return rf::backups_json(settings.backups.get()); };
    // A show file carries plain frequencies, so each becomes a Backup with just that value given
    // and its other members at their defaults.
    r.set_backups = [this](const std::vector<double>& mhz) {
        rf::BackupList list;
        for (double m : mhz) list.push_back(rf::Backup{m});
        set_backups(list);
    };
    r.view = show::ViewAccess{[this] { return settings.view.get(); }, [this](const Json& patch) { return update_view(patch); }};
    r.reload_patches = [this] { audio.reload(); };
    return r;
}

void ServerState::load_settings() {
    const auto& data = folders.data;
    // Settings come first because the TV lookup takes its radius and low-power choice from the
    // location. The lookup is then set up before the stores load.
    settings.load();
    Json location = settings.location.get();
    rf::tv_lookup().set_resource_dir(folders.resources);
    rf::tv_lookup().set_override_dir(data);
    rf::tv_lookup().set_tv_prefs(location["radius_km"], location["low_power"]);
    stores.load();
}

Json ServerState::set_backups(const rf::BackupList& list) {
    bool saved = settings.backups.set(list);
    // The change is announced before the failure is thrown, so pages hear of it even when the file
    // was not written.
    stores.changes.changed();
    if (!saved) common::throw_last_write_failure();
    return rf::backups_json(list);
}

Json ServerState::update_location(const std::function<void(Json&)>& change, bool mark_changed) {
    bool saved = false;
    // The change runs inside the setting's own update, so it works on the current value and not on
    // a copy that may have gone stale.
    Json copy = settings.location.update([&](Json& loc) {
        change(loc);
        return true;
    }, &saved);
    // Unlike set_backups(), a failed save ends here: the lookup memo stays and no change is
    // announced.
    if (!saved) common::throw_last_write_failure();
    // Results remembered for the previous location must not answer lookups for the new one.
    rf::tv_lookup().clear_memo();
    if (mark_changed) stores.changes.changed();
    return copy;
}

Json ServerState::set_thresholds(const Query& query) {
    bool saved = false;
    show::Thresholds t = settings.thresholds.update([&](show::Thresholds& th) {
        // Walks the known ranges, not the query, so unknown keys are ignored and absent ones keep
        // their value. All the keys of one request are saved together.
        for (const auto& range : show::THRESHOLD_RANGES)
            if (auto v = query_value(query, range.key)) show::set_threshold(th, range.key, *v);
        return true;
    }, &saved);
    if (!saved) common::throw_last_write_failure();
    return show::thresholds_json(t);
}

void ServerState::replace_thresholds(const show::Thresholds& t) {
    // Takes the whole set as given, for callers such as a show file that bring every value, where
    // set_thresholds() changes single keys.
    if (!settings.thresholds.set(t)) common::throw_last_write_failure();
}

void ServerState::start_history() {
    // Runs before the logger starts, so the check sees the history before this run adds samples.
    stores.history.startup_check();
    show::LoggerHooks hooks;
    hooks.devices = [this] { return live_->devices(); };
    hooks.thresholds = [this] { return settings.thresholds.get(); };
    // Returns an empty function when no card has limits of its own. Otherwise the function holds
    // copies of the limits, groups and global thresholds, so one pass over the cards uses a single
    // state even if a route changes a limit meanwhile.
    hooks.card_thresholds = [this](const show::Thresholds& global) -> show::LoggerHooks::CardThresholds {
        show::AlertLimits limits = stores.alert_limits.limits();
        if (limits.empty()) return nullptr;
        return [limits = std::move(limits), groups = stores.people.groups(), global](const std::string& card) {
            auto group = groups.find(card);
            // A card without a group, or whose group is not text, is looked up with an empty group
            // name.
            return limits.thresholds_for(card, group != groups.end() && group->is_string() ? group->get<std::string>() : "", global);
        };
    };
    hooks.linecheck = &stores.linecheck;   // every sample is a line-check observation
    hooks.labels = [this] { return stores.people.labels(); };   // the event log names cards as they were called
    hooks.audio_flat_since = [this] { return live_->frame()->audio_flat_since; };   // lost audio as the cards show it
    logger_ = std::make_unique<show::HistoryLogger>(stores.history, std::move(hooks));
    logger_->start();
    live_->start_notices();
    stores.forecast.start_seed(stores.history);
    // The tick starts last, once the logger and the notices are running.
    live_->start_tick();
}

void ServerState::set_host_label(const std::string& label) {
    // Trimmed before cutting, so leading spaces do not use up the allowed length.
    if (!settings.host_label.set(common::cut_chars(common::trim(label), HOST_LABEL_MAX))) common::throw_last_write_failure();
}

Json ServerState::update_view(const Json& patch) {
    // two clients' patches never interleave
    bool saved = false, changed = false;
    // saved stays false both when nothing changed and when writing failed. The merge's own result
    // tells them apart, so a patch that changes nothing does not throw.
    Json view = settings.view.update([&](Json& v) { return changed = merge_view_patch(v, patch); }, &saved);
    if (changed && !saved) common::throw_last_write_failure();
    return view;
}

Json ServerState::show_summary() {
    return show::show_summary(stores.changes.current_file(), stores.changes.dirty(), static_cast<int>(stores.scenes.scene_index().size()),
                              static_cast<int>(stores.people.labels().size()), stores.show_files.autosave_path());
}

std::vector<std::string> ServerState::device_ips() {
    std::vector<std::string> ips;
    try {
        // The snapshot is held for the loop, so its devices stay valid while their addresses are
        // copied. If it cannot be read the list stays empty, and preferred_ip() still has the
        // host's default address to go by.
        backends::Snapshot map = live_->devices();
        for (const auto& d : map->devices) ips.push_back(d->ip);
    } catch (const std::exception&) {
    }
    return ips;
}

std::string ServerState::preferred_ip(const std::vector<std::string>& ips) {
    // The server:: prefix is needed: inside this class the bare name would find the member
    // function, not the free one that makes the choice.
    return server::preferred_ip(device_ips(), ips, [](const std::string& d) { return src_ip_for(d); }, default_ip());
}

std::string ServerState::qr_ip(const std::vector<std::string>& ips) {
    return server::qr_ip(settings.phone_net.get(), ips, preferred_ip(ips));
}

std::string ServerState::host_url() {
    // The addresses are read anew on each call, so the URL follows a change of network or of the
    // phone setting.
    return "http://" + qr_ip(lan_ips()) + ":" + std::to_string(port) + "/";
}

std::string page_constants_script() {
    // Pages get the very limits the server's code uses, so an input field and the server cut at
    // the same length.
    Json limits = Json::object();
    limits["card_key"] = show::KEY_MAX;
    limits["label"] = show::LABEL_MAX;
    limits["group"] = show::GROUP_MAX;
    limits["scene_name"] = show::SCENE_NAME_MAX;
    limits["chat_sender"] = show::CHAT_SENDER_MAX;
    limits["chat_text"] = show::CHAT_TEXT_MAX;
    limits["host_label"] = HOST_LABEL_MAX;
    Json constants = Json::object();
    constants["static_keys"] = Json::array();
    for (const char* key : STATIC_KEYS) constants["static_keys"].push_back(key);
    constants["limits"] = std::move(limits);
    return "<script>window.CUELARK_SERVER = " + common::dump_json(constants) + ";</script>\n";
}

std::string with_page_constants(std::string page) {
    // The constants must be defined before any script that reads them, so they go ahead of the
    // first script tag. Without one they follow the head tag, six characters long: found at 6, it
    // gives position 12. With neither they open the page.
    size_t at = page.find("<script");
    if (at == std::string::npos) {
        at = page.find("<head>");
        at = at == std::string::npos ? 0 : at + 6;
    }
    page.insert(at, page_constants_script());
    return page;
}

std::string read_page(const std::filesystem::path& file) {
    auto text = common::read_file(file);
    // A missing page file is an error, not an empty page. The file is read on every call, so an
    // edited page shows without a restart unless a caller keeps the text.
    if (!text) throw std::runtime_error("cannot read the page file " + file.string());
    return with_page_constants(std::move(*text));
}

}  // namespace server
