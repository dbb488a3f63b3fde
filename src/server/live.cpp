/*
 * Turns the state of the gear into one immutable frame per tick, and into alerts both at each tick
 * and, between ticks, whenever the device map has changed. tick reads the map, works out RF status
 * and last-seen times, feeds the alerts, line check and forecast, and then swaps the new frame in
 * for readers on other threads. The client pointer and the frame pointer have a mutex each; the
 * rest of the tick's own state has no lock here, because after the first tick one thread does the
 * work. start_notices sets the notifier without a lock, so it belongs before start_tick.
 */
#include "server/live.h"

#include <algorithm>
#include <condition_variable>

#include "backends/channel.h"
#include "backends/multi_client.h"
#include "common/clock.h"
#include "common/log.h"
#include "platform/neighbour.h"
#include "rf/backups.h"
#include "rf/tvlookup.h"
#include "server/lan.h"
#include "show/alerts.h"

namespace server {

namespace {

std::string text_of(const Json& map, const std::string& key) {
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The settings, stores, alert desk and host UI are kept by reference and must outlive this object.
// The outputs sources read members through this, so they must not be called before construction is
// done; outputs is started in start_tick.
Live::Live(ServerState::Settings& settings, show::ShowStores& stores, AlertDesk& alerts, common::HostUi& host_ui,
           const std::filesystem::path& data, LiveFactory make_live)
    : analyzer_ports(std::make_shared<rf::NamedPorts>(data, rf::env_analyzer_port())),
      rf_monitors([ports = analyzer_ports](bool simulate) { return rf::make_rf_monitor(simulate, ports); }),
      identity(data, stores.people, show::IdentityHooks{[] { return lan_ips(); }, platform::neighbour_mac, {}}),
      outputs(data, outputs::OutputSources{[this] { return devices(); }, [this] { return stores_.people.labels(); },
                                           [this] { return alerts_.feed.open_alerts(); }, {}}),
      settings_(settings),
      stores_(stores),
      alerts_(alerts),
      host_ui_(host_ui),
      make_live_(std::move(make_live)) {}

Live::~Live() { outputs.stop(); }   // its thread reads the clients below

// Builds the client on first use, under the lock so that two threads cannot build two. The
// reference is used after the lock is released, so it is good only while live_ holds that client.
backends::Backend& Live::current_client() {
    if (demo) return demo_backend;
    std::lock_guard lock(live_mutex_);
    if (!live_) {
        live_ = make_live_ ? make_live_() : nullptr;
        // With no factory, or a null from it, an empty client is kept, so callers have something
        // to ask and the factory is not tried again on the next call.
        if (!live_) live_ = std::make_shared<backends::MultiClient>(std::vector<backends::NamedBackend>{});
    }
    return *live_;
}

// Null until current_client has built one; asking here does not build it.
std::shared_ptr<backends::MultiClient> Live::live_client() {
    std::lock_guard lock(live_mutex_);
    return live_;
}

Json Live::backends_status() {
    if (demo) return Json::array();
    auto live = live_client();
    if (!live) return Json::array();
    try {
        return live->backend_status();
    } catch (const std::exception&) {
        return Json::array();
    }
}

backends::Snapshot Live::devices() {
    backends::Snapshot map = current_client().snapshot();
    // Callers dereference the result without a test, so null becomes an empty map. It is a new
    // object at each call, which alert_pass therefore takes as a change.
    return map ? map : std::make_shared<const backends::DeviceMap>();
}

std::shared_ptr<const LiveFrame> Live::frame() {
    std::lock_guard lock(frame_mutex_);
    // Before the first tick readers get an empty frame instead of null.
    if (!frame_) frame_ = std::make_shared<const LiveFrame>();
    return frame_;
}

void Live::start_notices() {
    // The callbacks look up labels and the alert setting at each call, so a change takes effect
    // without a restart.
    notifier_ = std::make_unique<show::Notifier>(
        [this](const std::string& title, const std::string& body) { host_ui_.notify(title, body); },
        [this](const std::string& key) { return text_of(stores_.people.labels(), key); },
        [this] { return settings_.native_alerts.get(); });
    stores_.forecast.on_alert([this](const show::ForecastVerdict& v) {
        std::string label = text_of(stores_.people.labels(), v.key);
        if (label.empty()) label = !v.name.empty() ? v.name : v.key;
        // Forecast alerts do not pass through the notifier, so the setting is checked here as
        // well.
        if (settings_.native_alerts.get()) host_ui_.notify(show::NOTIFY_TITLE, label + ": " + v.text);
    });
}

void Live::tick(double now) {
    const double started = common::now_monotonic();
    backends::Snapshot map;
    try {
        map = devices();
    } catch (const std::exception& e) {
        common::log_line("[LiveTick]", e.what());
        map = std::make_shared<const backends::DeviceMap>();
    }
    // Pointers are compared so that identities are matched only against the live client's own
    // current map. The empty map made after a failure does not pass, nor does a demo map fetched
    // just before demo was switched off.
    if (!demo)
        if (auto live = live_client(); live && live->snapshot() == map) identity.reconcile_identity(*map);
    auto frame = std::make_shared<LiveFrame>();
    frame->generation = ++ticks_;
    frame->at = now;
    auto monitor = rf_monitors.current(demo);
    frame->rf = rf::rf_status_step(monitor.get(), *map, rf::backup_freqs_hz(settings_.backups.get()), settings_.location.get());
    const show::Thresholds th = settings_.thresholds.get();
    const double mono = common::now_monotonic();
    frame->mono = mono;
    backends::for_each_channel(*map, [&](const backends::Device& d, int n, const backends::Channel& ch) {
        // An offline channel keeps its old entry, by which _alert_tick knows it was once there.
        if (!backends::is_online(ch)) return;
        // Seen when its unit last sent something, not when the tick last looked; never back.
        const double heard = now - backends::silent_for(ch, mono).value_or(0.0);
        // At now 1000 with 4 seconds of silence, heard is 996; an entry already at 998 stays at
        // 998.
        double& seen = last_seen_[backends::CardKey{d.ip, n}.text()];
        seen = std::max(seen, heard);
    });
    frame->last_seen = last_seen_;
    wont_last_.clear();
    // These verdicts come from the forecast's previous run, as its own tick follows the alerts
    // below.
    for (const auto& v : stores_.forecast.wont_last()) wont_last_[v.key] = v.text;
    try {
        // Set before the alerts run, so alert_pass does not go over the same map again.
        alerts_seen_ = map;
        _alert_tick(*map, *frame, th, now, true);
        // Has to follow _alert_tick, which gives the watch this tick's samples.
        frame->audio_flat_since = audio_watch_.flat_since();
    } catch (const std::exception& e) {
        common::log_line("[LiveTick]", e.what());
    }
    // A separate try, so a failure in the alerts does not hold up the line check or the forecast,
    // and the frame is published either way.
    try {
        stores_.linecheck.status(*map, now);   // ends a check whose microphones have all passed
        // Comes after status, so a check that status has just ended gets its marker in this same
        // tick.
        _mark_linecheck_end();
        stores_.forecast.tick(*map, now, demo);
    } catch (const std::exception& e) {
        common::log_line("[LiveTick]", e.what());
    }
    // The frame is complete by now and is not changed afterwards; a reader holding the old one
    // keeps it alive through its shared pointer.
    std::lock_guard lock(frame_mutex_);
    frame_ = std::move(frame);
    outputs.note_tick(common::now_monotonic() - started);
}

void Live::alert_pass(double now) {
    backends::Snapshot map = devices();
    // An unchanged pointer means no new map since the last look, which keeps the frequent passes
    // cheap.
    if (map == alerts_seen_) return;
    alerts_seen_ = map;
    // RF status, last-seen times and the monotonic time are those of the last whole tick, so
    // silence is measured up to that tick and not up to now.
    _alert_tick(*map, *frame(), settings_.thresholds.get(), now, false);
}

void Live::_alert_tick(const backends::DeviceMap& map, const LiveFrame& frame, const show::Thresholds& global, double now,
                       bool whole_tick) {
    const show::AlertLimits limits = stores_.alert_limits.limits();
    const std::vector<int> occupied = rf::occupied_channels(settings_.location.get());
    const Json labels = stores_.people.labels(), groups = stores_.people.groups();
    const auto plot = stores_.plot.active();
    std::vector<show::CardAlerts> cards;
    backends::for_each_channel(map, [&](const backends::Device& d, int n, const backends::Channel& ch) {
        show::CardAlerts card;
        card.card = backends::CardKey{d.ip, n}.text();
        const std::string group = text_of(groups, card.card);
        // Limits set for the card or its group take the place of the global thresholds; with none
        // set the lookup is skipped.
        const show::Thresholds th = limits.empty() ? global : limits.thresholds_for(card.card, group, global);
        show::ChannelVerdicts verdicts = channel_verdicts(frame.rf, occupied, ch);
        verdicts.silent = show::is_silent(ch, th, frame.mono);
        if (whole_tick) audio_watch_.observe(card.card, ch, verdicts.silent, frame.mono);   // one sample a tick
        // Read after observe, so on a whole tick the newest sample already counts.
        verdicts.audio_flat_s = audio_watch_.flat_for(card.card, frame.mono);
        const unsigned flags = show::alert_flags(ch, th, verdicts);
        card.muted = limits.snoozed(card.card, group, now);
        // Stands before the charger test, so a charging bay can raise a notice though it gets no
        // card.
        if (notifier_) notifier_->maybe_notify(card.card, ch, show::flag_names(flags), now, card.muted);
        if (backends::is_charger_slot(ch)) return;   // a charging bay is not gear in use
        // Only the rf reason carries text here; the other flags go by name alone.
        for (const auto& [bit, name] : show::ALERT_FLAGS)
            if (flags & bit) card.reasons.push_back({name, name == std::string_view("rf") ? std::string(show::alert_text(name, ch)) : ""});
        // A channel that has not been online since the start is not reported as offline.
        if (!backends::is_online(ch) && frame.last_seen.contains(card.card)) card.reasons.push_back({"offline", ""});
        // Why its unit cannot be read, in words with what to do.
        if (d.fault != backends::UnitFault::none) {
            const backends::FaultWords w = backends::fault_words(d.fault);
            card.reasons.push_back({std::string(w.kind), std::string(w.text) + ": " + std::string(w.action)});
        }
        // A pack that will not last to the show's end is an alert like a low one.
        if (auto it = wont_last_.find(card.card); it != wont_last_.end()) card.reasons.push_back({"forecast", it->second});
        // A pack that leaves the active scene's plot, in the scene's words.
        if (plot->scene)
            if (std::string why = show::expectation_alert(*plot->scene, card.card, show::pack_name(ch, card.card), ch, verdicts.silent);
                !why.empty())
                card.reasons.push_back({"plot", why});
        card.label = text_of(labels, card.card);
        if (card.label.empty()) card.label = backends::channel_name(ch);
        cards.push_back(std::move(card));
    });
    // Closes the round of samples taken above, so it too is left out between ticks.
    if (whole_tick) audio_watch_.end_tick();
    // The feed gets the cards without reasons as well. The hold is the global one, even for cards
    // with limits of their own.
    alerts_.feed.update(cards, now, global.hold);
}

// A check that ended by itself (here or on any reader) gets its marker at the next tick; the
// first tick only learns how the last check ended.
void Live::_mark_linecheck_end() {
    Json ended = stores_.linecheck.record().ended;
    double ts = -1;   // no automatic end
    // An automatic end without a numeric time counts as 0, which still differs from -1 for no
    // automatic end.
    if (ended.is_object() && ended.value("how", Json("")) == "auto")
        ts = ended.value("ts", Json(0.0)).is_number() ? ended["ts"].get<double>() : 0.0;
    // If the first tick finds an end at 500, it is stored without a marker. Later ticks with 500
    // return early, and so does a -1, leaving 500 stored; an end at 900 then adds one marker and
    // is stored in turn.
    const bool first = !linecheck_auto_seen_;
    if (!first && (ts < 0 || ts == *linecheck_auto_seen_)) return;
    if (!first) stores_.markers.add(show::MARKER_LINECHECK_STOP, "", "auto", "", ts);
    linecheck_auto_seen_ = ts;
}

void Live::start_tick() {
    if (tick_thread_.joinable()) return;
    auto one_tick = [this](bool whole) {
        // An exception leaving the thread's function would end the whole program, so it is logged
        // here and the next round goes on.
        try {
            if (whole) tick(common::now_epoch());
            else alert_pass(common::now_epoch());
        } catch (const std::exception& e) {
            common::log_line("[LiveTick]", e.what());
        }
    };
    one_tick(true);   // the first frame is there before any page asks
    outputs.start();
    tick_thread_ = std::jthread([one_tick](std::stop_token stop) {
        // Nothing notifies this condition: the wait ends at its time or on a stop request, which
        // wakes it at once. The mutex is there only because the wait needs one.
        std::mutex wait_mutex;
        std::condition_variable_any wake;
        auto next_tick = std::chrono::steady_clock::now() + LIVE_TICK_EVERY;
        while (!stop.stop_requested()) {
            std::unique_lock lock(wait_mutex);
            wake.wait_until(lock, stop, std::min(next_tick, std::chrono::steady_clock::now() + ALERT_LOOK_EVERY),
                            [] { return false; });
            // A stop that arrives during the wait must not start another pass.
            if (stop.stop_requested()) break;
            const bool whole = std::chrono::steady_clock::now() >= next_tick;
            // Counted from now and not from the time it was due, so ticks missed during a long
            // delay are not made up in a burst.
            if (whole) next_tick = std::chrono::steady_clock::now() + LIVE_TICK_EVERY;
            one_tick(whole);
        }
    });
}

}  // namespace server
