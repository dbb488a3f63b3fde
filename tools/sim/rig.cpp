/*
 * Turns a rig file's JSON into a RigConfig, builds a fake device for each entry and plays the
 * file's events on them. Rig::start brings up the devices and then the SLP responder, which calls
 * back for the units it may name. Timed events (run_events) and cued ones (run_next_cue) both end
 * in apply, which finds the device by its current address. Once the rig runs, the Shure units are
 * shared by the event callers and the responder, so they are looked up and replaced under
 * units_mutex_.
 */
#include "sim/rig.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/clock.h"
#include "common/log.h"

namespace sim {

Json generated_rig(int channels, const std::string& prefix) {
    Json units = Json::array();
    // Six channels give two units: channels 1 to 4 on an AD4Q at prefix.11, then 5 and 6 on a
    // ULXD4Q at prefix.12. The count is not checked here; main's limit of 960 makes 240 units and
    // a last address of prefix.250.
    for (int first = 0, unit = 0; first < channels; first += 4, ++unit) {
        const bool axient = unit % 2 == 0;
        Json chans = Json::array();
        // c counts through the whole rig, so names and frequencies do not repeat from unit to
        // unit: c = 5 is "Ch 6" on 473250 kHz.
        for (int c = first; c < std::min(channels, first + 4); ++c)
            chans.push_back(Json{{"name", "Ch " + std::to_string(c + 1)},
                                 {"frequency_khz", 470125 + 625 * c},
                                 {"rf_dbm", -60 - c % 15},
                                 {"audio_dbfs", -12 - c % 20},
                                 {"battery_bars", 1 + c % 5},
                                 {"runtime_min", 120 + c},
                                 {"quality", 5},
                                 {"antenna", c % 2 ? "XB" : "AX"}});
        const std::string name = "Rack " + std::to_string(unit + 1);
        units.push_back(Json{{"ip", prefix + "." + std::to_string(11 + unit)},
                             {"model", axient ? "AD4Q" : "ULXD4Q"},
                             {"device_name", name},
                             {"device_id", name},
                             {"slp", false},
                             {"animate", true},
                             {"channels", std::move(chans)}});
    }
    return Json{{"units", std::move(units)}, {"events", Json::array()}};
}

// A section that is missing or not an array leaves its list empty without an error.
RigConfig rig_from_json(const Json& j, std::string& error) {
    RigConfig rig;
    if (!j.is_object()) {
        error = "the rig file is not a JSON object";
        return rig;
    }
    if (auto it = j.find("slp_interface"); it != j.end() && it->is_string()) rig.slp_interface = it->get<std::string>();
    if (auto it = j.find("units"); it != j.end() && it->is_array())
        for (const auto& u : *it) {
            ShureUnitConfig s = unit_config_from_json(u);
            if (s.ip.empty()) {
                // The units read so far stay in the result, so a caller must test error and not
                // just look for an empty list.
                error = "a unit has no ip";
                return rig;
            }
            rig.units.push_back(std::move(s));
        }
    if (auto it = j.find("consoles"); it != j.end() && it->is_array())
        for (const auto& c : *it) rig.consoles.push_back(console_peer_from_json(c));
    if (auto it = j.find("sennheiser"); it != j.end() && it->is_array())
        for (const auto& u : *it) rig.sennheiser.push_back(senn_unit_from_json(u));
    if (auto it = j.find("g3_receivers"); it != j.end() && it->is_array())
        for (const auto& g : *it) rig.g3_receivers.push_back(g3_receiver_from_json(g));
    if (auto it = j.find("events"); it != j.end() && it->is_array())
        for (const auto& e : *it) {
            RigEvent ev;
            ev.at_s = e.value("at_s", 0.0);
            ev.cued = e.value("cue", false);
            ev.ip = e.value("ip", "");
            ev.kind = e.value("kind", "");
            ev.to = e.value("to", "");
            ev.channel = e.value("channel", 1);
            ev.duration_s = e.value("duration_s", 5.0);
            ev.scene = e.value("scene", 1);
            ev.bank = e.value("bank", "A");
            ev.on = e.value("on", true);
            ev.frequency_khz = e.value("frequency_khz", int64_t{0});
            rig.events.push_back(ev);
        }
    // Cued events without an at_s all hold 0 and sort to the front; the stable sort keeps them in
    // file order, which run_next_cue relies on.
    std::stable_sort(rig.events.begin(), rig.events.end(), [](const auto& a, const auto& b) { return a.at_s < b.at_s; });
    return rig;
}

Rig::Rig(RigConfig config) : config_(std::move(config)) {
    // Reads config_, as the parameter has been moved from. Each unit sits behind its own pointer,
    // so its address holds when the vector changes.
    for (const auto& u : config_.units) units_.push_back(std::make_unique<ShureUnit>(u));
    // Built even when their lists are empty, so start, stop and apply can use both without a null
    // check.
    consoles_ = std::make_unique<ConsoleRig>(config_.consoles);
    senn_ = std::make_unique<SennRig>(config_.sennheiser);
    for (const auto& g : config_.g3_receivers) g3_.push_back(std::make_unique<G3Receiver>(g));
}

Rig::~Rig() {
    // Also ends what a failed start left running. After an explicit stop this is a second call,
    // which every device's stop must bear.
    stop();
}

bool Rig::start(std::string& error) {
    for (auto& u : units_)
        if (!u->start(error)) return false;
    if (!consoles_->start(error)) return false;
    if (!senn_->start(error)) return false;
    for (auto& g : g3_)
        if (!g->start(error)) return false;
    if (!config_.slp_interface.empty()) {
        // The list is made afresh at each call, so a unit that has moved is named at its new
        // address and a silent or rebooting one can drop out through answering().
        slp_ = std::make_unique<SlpResponder>(config_.slp_interface, [this] {
            std::lock_guard lock(units_mutex_);
            std::vector<SlpUnit> out;
            for (auto& u : units_) {
                const auto& s = u->config();
                if (!s.slp || !u->answering()) continue;
                out.push_back({s.ip, s.slp_model.empty() ? s.model : s.slp_model, s.device_id, s.cid});
            }
            return out;
        });
        if (!slp_->start(error)) return false;
    }
    return true;
}

void Rig::stop() {
    // Stopped before the lock is taken: its callback wants units_mutex_ too, and waiting for that
    // callback with the lock held would deadlock.
    if (slp_) slp_->stop();
    std::lock_guard lock(units_mutex_);
    for (auto& u : units_) u->stop();
    consoles_->stop();
    senn_->stop();
    for (auto& g : g3_) g->stop();
}

G3Receiver* Rig::g3_receiver(const std::string& ip) {
    // Needs no lock, as g3_ is filled in the constructor and not changed afterwards.
    for (auto& g : g3_)
        if (g->config().ip == ip) return g.get();
    return nullptr;
}

ShureUnit* Rig::unit(const std::string& ip) {
    std::lock_guard lock(units_mutex_);
    for (auto& u : units_)
        if (u->config().ip == ip) return u.get();
    return nullptr;
}

// The new unit is started before the old one is stopped, so a failed start leaves the old one in
// service. Later events must name the new address, since lookups go by the current config.
bool Rig::_move(const std::string& from, const std::string& to) {
    std::lock_guard lock(units_mutex_);
    auto it = std::find_if(units_.begin(), units_.end(), [&](const auto& u) { return u->config().ip == from; });
    if (it == units_.end() || to.empty()) return false;
    ShureUnitConfig config = (*it)->config();
    config.ip = to;
    auto moved = std::make_unique<ShureUnit>(config);
    std::string error;
    if (!moved->start(error)) {
        common::log_line("[Sim]", "cannot move " + from + ": " + error);
        return false;
    }
    (*it)->stop();
    // Kept and not destroyed, because a pointer handed out by unit() may still be in use.
    moved_away_.push_back(std::move(*it));
    *it = std::move(moved);
    return true;
}

bool Rig::apply(const RigEvent& e) {
    if (e.kind == "move") {
        if (!_move(e.ip, e.to)) return false;
        common::log_line("[Sim]", "the unit at " + e.ip + " moved to " + e.to);
        return true;
    }
    if (e.kind == "scene") {
        if (!consoles_->recall(e.ip, e.scene, e.bank.empty() ? 'A' : e.bank[0])) return false;
        common::log_line("[Sim]", "scene " + std::to_string(e.scene) + " recalled on " + e.ip);
        return true;
    }
    // A G3 receiver at this address settles the matter: a kind it does not take fails here and is
    // not tried on other devices.
    if (G3Receiver* g = g3_receiver(e.ip)) {
        if (e.kind == "silent") g->go_silent(e.duration_s);
        else if (e.kind == "rf_mute") g->mute_for(e.duration_s);
        else return false;
        common::log_line("[Sim]", e.kind + " on G3 " + e.ip + " for " + std::to_string(e.duration_s) + " s");
        return true;
    }
    // When no Sennheiser unit takes the event, it falls through to the Shure units below.
    if (e.kind == "silent" && senn_->go_silent(e.ip, e.duration_s)) {
        common::log_line("[Sim]", "silent on Sennheiser " + e.ip + " for " + std::to_string(e.duration_s) + " s");
        return true;
    }
    // unit() locks units_mutex_ itself, so apply must not be called with it held.
    ShureUnit* u = unit(e.ip);
    if (!u) return false;
    if (e.kind == "rf_dropout") u->rf_dropout(e.channel, e.duration_s);
    else if (e.kind == "audio_lost") u->audio_lost(e.channel, e.duration_s);
    else if (e.kind == "silent") u->go_silent(e.duration_s);
    else if (e.kind == "reboot") u->reboot(e.duration_s);
    else if (e.kind == "mute") {
        // Mute and retune last until changed again, so they log their own line and skip the shared
        // one with a duration.
        u->mute(e.channel, e.on);
        common::log_line("[Sim]", std::string(e.on ? "muted" : "unmuted") + " channel " + std::to_string(e.channel) + " on " + e.ip);
        return true;
    } else if (e.kind == "retune" && e.frequency_khz > 0) {
        u->retune(e.channel, e.frequency_khz);
        common::log_line("[Sim]", "channel " + std::to_string(e.channel) + " on " + e.ip + " retuned to " + std::to_string(e.frequency_khz) + " kHz");
        return true;
    } else return false;
    common::log_line("[Sim]", e.kind + " on " + e.ip + " for " + std::to_string(e.duration_s) + " s");
    return true;
}

void Rig::run_events(std::stop_token stop) {
    const double start = common::now_monotonic();
    std::mutex m;
    std::condition_variable_any cv;
    for (const auto& e : config_.events) {
        if (e.cued) continue;
        std::unique_lock lock(m);
        // Measured from the start and not from the last event, so delays do not add up: with
        // events at 20 and 25 s, an apply that takes 1 s leaves a wait of 4 s. An event already
        // due is applied at once.
        double wait = start + e.at_s - common::now_monotonic();
        // Nothing notifies cv; the wait ends on the timeout or on a stop request, which the next
        // line tells apart.
        if (wait > 0) cv.wait_for(lock, stop, std::chrono::duration<double>(wait), [] { return false; });
        if (stop.stop_requested()) return;
        apply(e);
    }
}

bool Rig::run_next_cue() {
    auto it = std::find_if(config_.events.begin() + static_cast<std::ptrdiff_t>(cues_run_), config_.events.end(),
                           [](const RigEvent& e) { return e.cued; });
    if (it == config_.events.end()) return false;
    // An index into events, not a count of cues: with cued events at 1 and 3 it goes to 2, then 4.
    // It moves on before apply, so an event that cannot be applied is not tried again.
    cues_run_ = static_cast<size_t>(it - config_.events.begin()) + 1;
    return apply(*it);
}

}  // namespace sim
