#include "server/server_state.h"

#include <condition_variable>
#include <stdexcept>

#include "common/clock.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "platform/neighbour.h"
#include "server/startup_prompt.h"
#include "rf/location.h"
#include "rf/tvlookup.h"
#include "server/host_settings.h"
#include "server/status.h"
#include "show/diagnostics.h"

namespace server {

ServerState::ServerState(common::Folders f, uint16_t p, LiveFactory make_live, common::HostUi& ui)
    : folders(std::move(f)),
      port(p),
      host_ui(ui),
      settings(folders.data, [this] { stores.changes.changed(); }),
      stores(folders.data, folders.resources,
             show::ViewAccess{[this] { return settings.view.get(); }, [this](const Json& patch) { return update_view(patch); }},
             _show_records()),
      identity(folders.data, stores.people, show::IdentityHooks{[] { return lan_ips(); }, platform::neighbour_mac, {}}),
      tv_updater(folders.data, rf::tv_lookup()),
      console_link(stores.scenes, &stores.markers),
      make_live_(std::move(make_live)) {
    // Every change of the limits and snoozes (a route, a scene, a show file) reaches the pages.
    stores.alert_limits.on_change([this] { alerts.overrides_changed(stores.alert_limits.json(common::now_epoch())); });
    // Alerts and their acknowledgements are drawn on the timelines.
    alerts.feed.on_event([this](const std::string& kind, const std::string& card, const std::string& text,
                                const std::string& by, double at) { stores.markers.add(kind, card, text, by, at); });
    // A pack that will not last to the show's end is an alert like a low one.
    alerts.extra_reasons = [this](const std::string& card, const backends::Channel&, double,
                                  std::vector<show::AlertReason>& reasons) {
        if (auto it = wont_last_.find(card); it != wont_last_.end()) reasons.push_back({"forecast", it->second});
    };
}

ServerState::Settings::Settings(const std::filesystem::path& data, std::function<void()> thresholds_changed)
    : view(default_view(), [data] { return load_view(data); },
           [data](const Json& v) { return common::write_settings(data / "view.json", v); }),
      thresholds({}, [data] { return show::load_thresholds(data); },
                 [data, changed = std::move(thresholds_changed)](const show::Thresholds& t) {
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

show::ShowRecords ServerState::_show_records() {
    show::ShowRecords r;
    r.version = VERSION;
    r.data_dir = folders.data;
    r.show_folder = show::shows_folder(folders.data, folders.packaged);
    r.thresholds = [this] { return settings.thresholds.get(); };
    r.set_thresholds = [this](const show::Thresholds& t) { replace_thresholds(t); };
    r.location = [this] { return settings.location.get(); };
    r.merge_location = [this](const Json& members) {
        update_location([&](Json& loc) {
            for (auto it = members.begin(); it != members.end(); ++it) loc[it.key()] = it.value();
        });
    };
    r.backups = [this] { return rf::backups_json(settings.backups.get()); };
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
    settings.load();
    Json location = settings.location.get();
    rf::tv_lookup().set_resource_dir(folders.resources);
    rf::tv_lookup().set_override_dir(data);
    rf::tv_lookup().set_tv_prefs(location["radius_km"], location["low_power"]);
    stores.load();
}

backends::Backend& ServerState::current_client() {
    if (demo) return demo_backend;
    std::lock_guard lock(live_mutex_);
    if (!live_) {
        live_ = make_live_ ? make_live_() : nullptr;
        if (!live_) live_ = std::make_shared<backends::MultiClient>(std::vector<backends::NamedBackend>{});
    }
    return *live_;
}

std::shared_ptr<backends::MultiClient> ServerState::live_client() {
    std::lock_guard lock(live_mutex_);
    return live_;
}

Json ServerState::backends_status() {
    if (demo) return Json::array();
    auto live = live_client();
    if (!live) return Json::array();
    try {
        return live->backend_status();
    } catch (const std::exception&) {
        return Json::array();
    }
}

backends::Snapshot ServerState::devices() {
    backends::Snapshot map = current_client().snapshot();
    return map ? map : std::make_shared<const backends::DeviceMap>();
}

std::shared_ptr<const LiveFrame> ServerState::live_frame() {
    std::lock_guard lock(frame_mutex_);
    if (!frame_) frame_ = std::make_shared<const LiveFrame>();
    return frame_;
}

void ServerState::tick(double now) {
    backends::Snapshot map;
    try {
        map = devices();
    } catch (const std::exception& e) {
        common::log_line("[LiveTick]", e.what());
        map = std::make_shared<const backends::DeviceMap>();
    }
    if (!demo)
        if (auto live = live_client(); live && live->snapshot() == map) identity.reconcile_identity(*map);
    auto frame = std::make_shared<LiveFrame>();
    frame->generation = ++ticks_;
    frame->at = now;
    auto monitor = rf_monitors.current(demo);
    frame->rf = rf::rf_status_step(monitor.get(), *map, rf::backup_freqs_hz(settings.backups.get()), settings.location.get());
    const show::Thresholds th = settings.thresholds.get();
    backends::for_each_channel(*map, [&](const backends::Device& d, int n, const backends::Channel& ch) {
        if (backends::is_online(ch)) last_seen_[backends::CardKey{d.ip, n}.text()] = now;
    });
    frame->last_seen = last_seen_;
    wont_last_.clear();
    for (const auto& v : stores.forecast.wont_last()) wont_last_[v.key] = v.text;
    try {
        _alert_tick(*map, *frame, th, now);
    } catch (const std::exception& e) {
        common::log_line("[LiveTick]", e.what());
    }
    try {
        stores.linecheck.status(*map, now);   // ends a check whose microphones have all passed
        _mark_linecheck_end();
        stores.forecast.tick(*map, now, demo);
    } catch (const std::exception& e) {
        common::log_line("[LiveTick]", e.what());
    }
    std::lock_guard lock(frame_mutex_);
    frame_ = std::move(frame);
}

// A check that ended by itself (here or on any reader) gets its marker at the next tick; the
// first tick only learns how the last check ended.
void ServerState::_mark_linecheck_end() {
    Json ended = stores.linecheck.record().ended;
    double ts = -1;   // no automatic end
    if (ended.is_object() && ended.value("how", Json("")) == "auto")
        ts = ended.value("ts", Json(0.0)).is_number() ? ended["ts"].get<double>() : 0.0;
    const bool first = !linecheck_auto_seen_;
    if (!first && (ts < 0 || ts == *linecheck_auto_seen_)) return;
    if (!first) stores.markers.add(show::MARKER_LINECHECK_STOP, "", "auto", "", ts);
    linecheck_auto_seen_ = ts;
}

void ServerState::start_live_tick() {
    if (tick_thread_.joinable()) return;
    tick_thread_ = std::jthread([this](std::stop_token stop) {
        std::mutex wait_mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            try {
                tick(common::now_epoch());
            } catch (const std::exception& e) {
                common::log_line("[LiveTick]", e.what());
            }
            std::unique_lock lock(wait_mutex);
            wake.wait_for(lock, stop, LIVE_TICK_EVERY, [] { return false; });
        }
    });
}

Json ServerState::set_backups(const rf::BackupList& list) {
    settings.backups.set(list);   // a failed write keeps the list for this run
    stores.changes.changed();
    return rf::backups_json(list);
}

Json ServerState::update_location(const std::function<void(Json&)>& change, bool mark_changed) {
    Json copy = settings.location.update([&](Json& loc) {
        change(loc);
        return true;
    });   // write failures ignored
    rf::tv_lookup().clear_memo();
    if (mark_changed) stores.changes.changed();
    return copy;
}

Json ServerState::set_thresholds(const Query& query) {
    show::Thresholds t = settings.thresholds.update([&](show::Thresholds& th) {
        for (const auto& range : show::THRESHOLD_RANGES)
            if (auto v = query_value(query, range.key)) show::set_threshold(th, range.key, *v);
        return true;
    });   // write failures ignored
    return show::thresholds_json(t);
}

void ServerState::replace_thresholds(const show::Thresholds& t) {
    settings.thresholds.set(t);   // write failures ignored
}

void ServerState::start_history() {
    stores.history.startup_check();
    notifier_ = std::make_unique<show::Notifier>(
        [this](const std::string& title, const std::string& body) { host_ui.notify(title, body); },
        [this](const std::string& key) {
            Json labels = stores.people.labels();
            auto it = labels.find(key);
            return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
        },
        [this] { return settings.native_alerts.get(); });
    show::LoggerHooks hooks;
    hooks.devices = [this] { return devices(); };
    hooks.thresholds = [this] { return settings.thresholds.get(); };
    hooks.card_thresholds = [this](const show::Thresholds& global) -> show::LoggerHooks::CardThresholds {
        show::AlertLimits limits = stores.alert_limits.limits();
        if (limits.empty()) return nullptr;
        return [limits = std::move(limits), groups = stores.people.groups(), global](const std::string& card) {
            auto group = groups.find(card);
            return limits.thresholds_for(card, group != groups.end() && group->is_string() ? group->get<std::string>() : "", global);
        };
    };
    hooks.linecheck = &stores.linecheck;   // the live tick feeds the notifier
    logger_ = std::make_unique<show::HistoryLogger>(stores.history, std::move(hooks));
    logger_->start();
    // A pack that will not last: one desktop notice per card and show (its alert, and the
    // alert's marker, come from the alert feed).
    stores.forecast.on_alert([this](const show::ForecastVerdict& v) {
        Json labels = stores.people.labels();
        auto it = labels.find(v.key);
        std::string label = it != labels.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                            : !v.name.empty() ? v.name : v.key;
        if (settings.native_alerts.get()) host_ui.notify(show::NOTIFY_TITLE, label + ": " + v.text);
    });
    stores.forecast.start_seed(stores.history);
    start_live_tick();
}

bool ServerState::set_host_label(const std::string& label) {
    return settings.host_label.set(common::cut_chars(common::trim(label), HOST_LABEL_MAX));
}

Json ServerState::update_view(const Json& patch) {
    // two clients' patches never interleave
    return settings.view.update([&](Json& view) { return merge_view_patch(view, patch); });   // failures ignored
}

Json ServerState::show_summary() {
    return show::show_summary(stores.changes.current_file(), stores.changes.dirty(), static_cast<int>(stores.scenes.scene_index().size()),
                              static_cast<int>(stores.people.labels().size()), stores.show_files.autosave_path());
}

std::vector<std::string> ServerState::device_ips() {
    std::vector<std::string> ips;
    try {
        backends::Snapshot map = devices();
        for (const auto& d : map->devices) ips.push_back(d->ip);
    } catch (const std::exception&) {
    }
    return ips;
}

std::string ServerState::preferred_ip(const std::vector<std::string>& ips) {
    return server::preferred_ip(device_ips(), ips, [](const std::string& d) { return src_ip_for(d); }, default_ip());
}

std::string ServerState::qr_ip(const std::vector<std::string>& ips) {
    return server::qr_ip(settings.phone_net.get(), ips, preferred_ip(ips));
}

std::string ServerState::host_url() {
    return "http://" + qr_ip(lan_ips()) + ":" + std::to_string(port) + "/";
}

std::string page_constants_script() {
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
    if (!text) throw std::runtime_error("cannot read the page file " + file.string());
    return with_page_constants(std::move(*text));
}

}  // namespace server
