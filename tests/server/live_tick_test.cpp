// The live tick does the work no page has to be open for, and the status answer only reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "backends/record_json.h"
#include "common/clock.h"
#include "server/fixed_backend.h"
#include "server/routes.h"
#include "server/status.h"
#include "support/recording_host_ui.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

const char* const RIG = R"({
 "10.77.0.11": {"ip": "10.77.0.11", "model": "AD4D", "device_id": "A", "online": true, "channels": {
   "1": {"name": "Vox 1", "frequency": "507.150 MHz", "battery": 4, "rf_level": 80, "audio_level": 50, "online": true},
   "2": {"name": "Vox 2", "frequency": "508.150 MHz", "battery": 4, "rf_level": 80, "audio_level": 50, "online": true}}},
 "10.77.0.14": {"ip": "10.77.0.14", "model": "P10T", "device_id": "IEM", "online": true, "channels": {
   "1": {"name": "Drums", "frequency": "561.400 MHz", "online": true, "iem": true}}}
})";

// Every microphone of the rig has passed a running line check, as the history logger
// records it.
void _all_passed(server::ServerState& state, double now) {
    state.stores.linecheck.start("20", now);
    auto map = backends::device_map_from_json(Json::parse(RIG));
    backends::for_each_channel(map, [&](const backends::Device& d, int n, const backends::Channel& ch) {
        state.stores.linecheck.observe(backends::CardKey{d.ip, n}.text(), ch, 25, now);
    });
    ASSERT_EQ(state.stores.linecheck.record().passed.size(), 2u);
    ASSERT_TRUE(state.stores.linecheck.record().active);
}

// Live mode over the rig, with its files in a folder of its own.
struct LiveRig {
    support::TempDir dir;
    std::unique_ptr<server::ServerState> state = testing_server::live_state(dir.path(), Json::parse(RIG));
};

}  // namespace

TEST(LiveTick, WithNoPageOpenTheMonitorGetsItsTargetsAndAFinishedLineCheckEnds) {
    LiveRig rig;
    auto& state = rig.state;
    _all_passed(*state, common::now_epoch());
    state->live().start_tick();

    auto monitor = state->live().rf_monitors.current(false);
    ASSERT_TRUE(monitor);
    // The tick publishes its frame after it has handed out the targets and ended the check.
    ASSERT_TRUE(support::wait_seconds([&] {
        return !monitor->targets().empty() && !state->stores.linecheck.record().active && state->live().frame()->generation >= 1;
    }, 5));
    EXPECT_EQ(monitor->targets(), (std::vector<int64_t>{507'150'000, 508'150'000, 561'400'000}));
    EXPECT_EQ(state->stores.linecheck.record().ended["how"], "auto");
    auto frame = state->live().frame();
    EXPECT_GE(frame->generation, 1u);
    for (const char* key : {"10.77.0.11:1", "10.77.0.11:2", "10.77.0.14:1"}) EXPECT_TRUE(frame->last_seen.contains(key)) << key;
}

TEST(LiveTick, TwoStatusRequestsAtOnceSeeTheSameAndEndAFinishedLineCheckOnce) {
    LiveRig rig;
    auto& state = rig.state;
    const double now = common::now_epoch();
    _all_passed(*state, now);
    state->live().tick(now);
    _all_passed(*state, now);   // the tick ended the first check; this one no tick sees

    const int64_t rev_before = state->stores.changes.static_rev();
    const bool dirty_before = state->stores.changes.dirty();
    const uint64_t generation = state->live().frame()->generation;

    std::vector<std::string> a, b;
    auto ask = [&](std::vector<std::string>& into) {
        for (int i = 0; i < 25; ++i) into.push_back(testing_server::status_text(*state, false, std::nullopt));
    };
    std::thread first(ask, std::ref(a)), second(ask, std::ref(b));
    first.join();
    second.join();

    // One device snapshot, one answer: both requesters read the same bytes.
    EXPECT_EQ(std::count(a.begin(), a.end(), a.front()) + std::count(b.begin(), b.end(), a.front()), 50)
        << a.front() << "\n" << b.back();
    // The read that found every microphone passed ended the check, once: the record and every
    // answer, later ones too, carry the one ending.
    Json answer = common::parse_json(a.front());
    EXPECT_EQ(answer["linecheck"]["active"], false);
    const show::LineCheckRecord after = state->stores.linecheck.record();
    EXPECT_FALSE(after.active);
    EXPECT_EQ(after.ended["how"], "auto");
    EXPECT_EQ(answer["linecheck"]["ended"], after.ended);
    state->live().tick(now + 1);
    Json later = common::parse_json(testing_server::status_text(*state, true, std::nullopt));
    EXPECT_EQ(later["linecheck"]["ended"], after.ended) << "no read invents another ending";
    EXPECT_EQ(show::linecheck_json(state->stores.linecheck.record()), show::linecheck_json(after));
    EXPECT_EQ(state->stores.changes.static_rev(), rev_before);
    EXPECT_EQ(state->stores.changes.dirty(), dirty_before);
    EXPECT_EQ(generation + 1, state->live().frame()->generation);
}

// Requests in between share the answer's bytes, but none built before a POST is served after
// its answer, however soon the next request comes.
TEST(LiveTick, AKeptStatusIsSharedUntilAPostChangesSomething) {
    LiveRig rig;
    auto& state = rig.state;
    auto first = server::status_answer(*state, true, std::nullopt);
    auto second = server::status_answer(*state, true, std::nullopt);
    EXPECT_EQ(first, second) << "the same bytes, not a copy";

    server::Request post;
    post.method = "POST";
    post.path = "/host/label";
    post.query = "name=Stage%20Left";
    post.target = post.path + "?" + post.query;
    post.peer = "127.0.0.1";
    post.read_body = [](size_t) { return std::optional<std::string>(""); };
    ASSERT_EQ(server::handle_request(*state, post).status, 200);
    Json after = common::parse_json(testing_server::status_text(*state, true, std::nullopt));
    EXPECT_EQ(after["host_label"], "Stage Left");
}

// While one request builds new bytes, the others answer with the last ones they may use instead
// of waiting; without usable ones they wait for the build.
TEST(LiveTick, KeptBytesAnswerWhileAnotherRequestBuilds) {
    server::BytesCache cache;
    auto bytes = [](const char* text) { return std::make_shared<const std::string>(text); };
    cache.get_or_build([](const server::BuiltBytes&) { return false; },
                       [&] { return server::BuiltBytes{nullptr, 1, 0, 0, 0, bytes("old")}; });
    std::promise<void> building, release;
    std::thread builder([&] {
        cache.get_or_build([](const server::BuiltBytes&) { return false; },
                           [&] {
                               building.set_value();
                               release.get_future().wait();
                               return server::BuiltBytes{nullptr, 2, 0, 0, 0, bytes("new")};
                           });
    });
    building.get_future().wait();
    auto stale = [](const server::BuiltBytes& b) { return b.generation == 2; };
    auto same_tick = [](const server::BuiltBytes& b) { return b.generation == 1; };
    EXPECT_EQ(*cache.get_or_build(stale, same_tick, [&] { return server::BuiltBytes{nullptr, 3, 0, 0, 0, bytes("built")}; }).bytes,
              "old");
    // Nothing it may use: it waits, then finds the builder's bytes fresh. It is asked whether
    // the kept bytes will do only once it found the build taken, so the builder goes on only
    // after that: the waiter cannot come late and find the new bytes without waiting.
    std::promise<void> found_build_taken;
    std::thread waiter([&] {
        auto nothing_usable = [&](const server::BuiltBytes&) {
            found_build_taken.set_value();
            return false;
        };
        EXPECT_EQ(*cache.get_or_build(stale, nothing_usable,
                                      [&] { return server::BuiltBytes{nullptr, 3, 0, 0, 0, bytes("built")}; }).bytes,
                  "new");
    });
    found_build_taken.get_future().wait();
    release.set_value();
    builder.join();
    waiter.join();
}

// A card's own limits decide its flags on the cards and its alerts alike; a snooze of its
// group mutes it until the snooze runs out.
TEST(LiveTick, ACardsOwnLimitsAndItsGroupsSnoozeDecideItsAlerts) {
    LiveRig rig;
    auto& state = rig.state;
    ASSERT_TRUE(state->stores.alert_limits.set_limits("card", "10.77.0.11:2", std::nullopt, "4"));
    const double now = common::now_epoch();
    state->live().tick(now);

    Json status = common::parse_json(testing_server::status_text(*state, true, std::nullopt));
    EXPECT_EQ(status["devices"]["10.77.0.11"]["channels"]["1"]["flags"], Json::array());
    EXPECT_EQ(status["devices"]["10.77.0.11"]["channels"]["2"]["flags"], Json::array({"batt"}));
    auto open = state->alerts.feed.open_alerts();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].card, "10.77.0.11:2");
    EXPECT_EQ(open[0].label, "Vox 2");

    state->stores.people.set_group("10.77.0.11:2", "Band");
    ASSERT_TRUE(state->stores.alert_limits.snooze("group", "Band", "10m", now));
    state->live().tick(now + 1);
    EXPECT_TRUE(state->alerts.feed.open_alerts().empty());
    state->live().tick(now + 1 + show::SNOOZE_SHORT_S);
    EXPECT_EQ(state->alerts.feed.open_alerts().size(), 1u);
}

TEST(PageConstants, TheServerWritesItsStaticKeysAndLimitsIntoThePage) {
    const std::string page = server::with_page_constants("<html><head><title>t</title></head><body><script>go()</script>");
    const size_t ours = page.find("<script>window.CUELARK_SERVER = ");
    ASSERT_NE(ours, std::string::npos);
    EXPECT_LT(ours, page.find("<script>go()"));
    const size_t from = ours + std::string("<script>window.CUELARK_SERVER = ").size();
    Json constants = common::parse_json(page.substr(from, page.find(";</script>", from) - from));
    Json keys = Json::array();
    for (const char* k : server::STATIC_KEYS) keys.push_back(k);
    EXPECT_EQ(constants["static_keys"], keys);
    EXPECT_EQ(constants["limits"]["label"], 60);
    EXPECT_EQ(constants["limits"]["chat_text"], 500);
    EXPECT_EQ(constants["limits"]["host_label"], 40);
    // A page without a script gets it in its head.
    EXPECT_EQ(server::with_page_constants("<head></head>").rfind("<head><script>window.CUELARK_SERVER", 0), 0u);
}

TEST(LiveTick, ALineCheckThatEndsByItselfIsMarkedOnce) {
    LiveRig rig;
    auto& state = rig.state;
    const double now = common::now_epoch();
    state->live().tick(now);   // the first tick only learns how the last check ended
    _all_passed(*state, now);
    state->live().tick(now + 1);
    state->live().tick(now + 2);
    std::vector<std::string> texts;
    for (const auto& m : state->stores.markers.since(now - 60)) texts.push_back(show::marker_text(m));
    EXPECT_EQ(texts, std::vector<std::string>{"Line check ended: every microphone passed"});
}

namespace {

// A backend whose map a test replaces, with the sample times its units would keep.
class SettableBackend : public backends::Backend {
public:
    void set(backends::DeviceMap map) {
        std::lock_guard lock(mutex_);
        map_ = std::make_shared<const backends::DeviceMap>(std::move(map));
    }
    backends::Snapshot snapshot() override {
        std::lock_guard lock(mutex_);
        return map_;
    }
    bool identify(const std::string&, std::optional<int>) override { return false; }
    void start_polling() override {}
    void stop_polling() override {}

private:
    std::mutex mutex_;
    backends::Snapshot map_ = std::make_shared<const backends::DeviceMap>();
};

// A receiver with a microphone heard quiet_s ago and a charger bay heard just as long ago, and
// an in-ear transmitter heard iem_quiet_s ago (all online unless offline).
backends::DeviceMap _quiet_rig(double quiet_s, double iem_quiet_s, bool offline = false) {
    auto map = backends::device_map_from_json(Json::parse(R"({
 "10.77.0.11": {"ip": "10.77.0.11", "model": "AD4D", "device_id": "A", "online": true, "channels": {
   "1": {"name": "Vox 1", "frequency": "507.150 MHz", "battery": 1, "rf_level": 10, "audio_level": 99, "online": true}}},
 "10.77.0.14": {"ip": "10.77.0.14", "model": "P10T", "device_id": "IEM", "online": true, "channels": {
   "1": {"name": "Drums", "frequency": "561.400 MHz", "online": true, "iem": true}}},
 "10.77.0.15": {"ip": "10.77.0.15", "model": "SBC220", "device_id": "C", "online": true, "channels": {
   "1": {"name": "Bay 1", "battery": 5, "online": true, "charge_percent": 100}}}
})"));
    const double mono = common::now_monotonic();
    for (auto& d : map.devices) {
        auto copy = std::make_shared<backends::Device>(*d);
        for (auto& [n, ch] : copy->channels) {
            ch.sampled_at = mono - (copy->ip == "10.77.0.14" ? iem_quiet_s : quiet_s);
            if (offline) ch.set_flag(backends::Key::online, false);
        }
        d = copy;
    }
    return map;
}

// Live mode over a SettableBackend, with its files in a folder of its own.
struct SettableRig {
    support::TempDir dir;
    support::RecordingHostUi host_ui;
    std::shared_ptr<SettableBackend> backend = std::make_shared<SettableBackend>();
    server::ServerState state{common::Folders{dir.path(), dir.path(), dir.path(), false}, 1176, [backend = backend] {
        return std::make_shared<backends::MultiClient>(std::vector<backends::NamedBackend>{{"SettableClient", backend}});
    }, host_ui};
    SettableRig() {
        state.load_settings();
        state.live().demo = false;
    }
};

}  // namespace

// A unit that stops sending while its connection stays open is "no data" within the silence
// setting, whatever it last reported: on its card, as an alert and as a desktop notice; and the
// card was last seen when its data stopped, also once it is offline.
TEST(LiveTick, AUnitSilentWhileConnectedIsNoDataAndLastSeenWhenItsDataStopped) {
    SettableRig live;
    auto& [dir, host_ui, backend, state] = live;
    state.live().start_notices();

    const double now = common::now_epoch();
    backend->set(_quiet_rig(0.5, 0.5));
    state.live().tick(now);
    Json fresh = common::parse_json(testing_server::status_text(state, true, std::nullopt));
    const Json& vox = fresh["devices"]["10.77.0.11"]["channels"]["1"];
    EXPECT_EQ(vox["flags"], Json::array({"rf", "clip", "batt"}));
    EXPECT_FALSE(vox.contains("stale_s"));

    // Vox and the charger 5 s quiet, the in-ear transmitter 2 s: only the first two are past
    // the 3 s setting, and a charger bay streams nothing to miss.
    backend->set(_quiet_rig(5, 2));
    state.live().tick(now + 5);
    Json quiet = common::parse_json(testing_server::status_text(state, true, std::nullopt));
    const Json& silent = quiet["devices"]["10.77.0.11"]["channels"]["1"];
    EXPECT_EQ(silent["flags"], Json::array({"nodata"})) << "old readings raise nothing while no data comes";
    ASSERT_TRUE(silent.contains("stale_s")) << silent.dump();
    EXPECT_GE(silent["stale_s"].get<int>(), 5);
    EXPECT_EQ(silent["online"], true);
    EXPECT_FALSE(quiet["devices"]["10.77.0.14"]["channels"]["1"].contains("stale_s"));
    EXPECT_FALSE(quiet["devices"]["10.77.0.15"]["channels"]["1"].contains("stale_s"));
    EXPECT_EQ(quiet["devices"]["10.77.0.15"]["channels"]["1"]["flags"], Json::array());
    std::vector<std::string> kinds;
    for (const auto& a : state.alerts.feed.open_alerts())
        if (a.card == "10.77.0.11:1") kinds.push_back(a.kind + ": " + a.text);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "nodata: no data"), kinds.end());
    bool noticed = false;
    for (const auto& n : host_ui.notices()) noticed = noticed || n.body == "Vox 1: no data";
    EXPECT_TRUE(noticed);
    const double seen = state.live().frame()->last_seen.at("10.77.0.11:1");
    EXPECT_NEAR(seen, now, 0.5) << "seen when it last sent, not when the tick looked";
    EXPECT_EQ(silent["last_seen"], seen);

    // An in-ear transmitter past the setting is silent too.
    backend->set(_quiet_rig(8, 4));
    state.live().tick(now + 8);
    Json iem = common::parse_json(testing_server::status_text(state, true, std::nullopt));
    EXPECT_EQ(iem["devices"]["10.77.0.14"]["channels"]["1"]["flags"], Json::array({"nodata"}));
    const double last = state.live().frame()->last_seen.at("10.77.0.11:1");
    EXPECT_NEAR(last, now, 0.5);

    // Later the receiver is marked offline: its last_seen stays where its data stopped, and the
    // status says the same.
    backend->set(_quiet_rig(35, 4, true));
    state.live().tick(now + 35);
    Json off = common::parse_json(testing_server::status_text(state, true, std::nullopt));
    EXPECT_EQ(off["devices"]["10.77.0.11"]["channels"]["1"]["last_seen"], last);
    EXPECT_EQ(state.live().frame()->last_seen.at("10.77.0.11:1"), last);
    // A tick whose clock reads earlier never moves a card's last sighting back.
    backend->set(_quiet_rig(0, 0));
    state.live().tick(now - 100);
    EXPECT_EQ(state.live().frame()->last_seen.at("10.77.0.11:1"), last);
}

// An acknowledged alert is still acknowledged after the server restarts on the same data.
TEST(LiveTick, AnAcknowledgementOutlivesARestart) {
    support::TempDir dir;
    const char* low = R"({"10.77.0.11": {"ip": "10.77.0.11", "model": "AD4D", "device_id": "A", "online": true, "channels": {
   "1": {"name": "Vox 1", "frequency": "507.150 MHz", "battery": 1, "rf_level": 80, "audio_level": 50, "online": true}}}})";
    const double now = common::now_epoch();
    int64_t id = 0;
    {
        auto state = testing_server::live_state(dir.path(), Json::parse(low));
        state->live().tick(now);
        auto open = state->alerts.feed.open_alerts();
        ASSERT_EQ(open.size(), 1u);
        id = open[0].id;
        ASSERT_TRUE(state->alerts.feed.acknowledge(id, "Sam", now));
    }
    auto state = testing_server::live_state(dir.path(), Json::parse(low));
    state->live().tick(now + 60);
    auto open = state->alerts.feed.open_alerts();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, id);
    EXPECT_EQ(open[0].acked_by, "Sam");
}

// A unit its backend cannot read for a known reason says why, with what to do, on its device
// record (the cards' words) and as an alert of its own on each of its cards.
TEST(LiveTick, AUnitsKnownFaultIsInWordsOnItsRecordAndAnAlert) {
    support::TempDir dir;
    auto state = testing_server::live_state(dir.path(), Json::parse(R"({
 "10.77.0.22": {"ip": "10.77.0.22", "model": "EW-DX EM 2", "device_id": "EW-DX", "online": false,
   "fault": {"kind": "cert_changed"}, "channels": {
   "1": {"name": "Lead", "online": false}, "2": {"name": "Back", "online": false}}},
 "10.77.0.23": {"ip": "10.77.0.23", "model": "EW-DX EM 2", "device_id": "EW-DX", "online": true,
   "fault": {"kind": "no such fault"}, "channels": {"1": {"name": "Spare", "online": true, "rf_level": 80, "audio_level": 10, "battery": 4}}}
})"));
    state->live().tick(common::now_epoch());
    Json s = common::parse_json(testing_server::status_text(*state, true, std::nullopt));
    EXPECT_EQ(s["devices"]["10.77.0.22"]["fault"],
              Json::parse(R"({"kind": "cert_changed", "text": "certificate changed", "action": "trust the new certificate in Settings"})"));
    EXPECT_FALSE(s["devices"]["10.77.0.23"].contains("fault"));
    std::vector<std::string> alerts;
    for (const auto& a : state->alerts.feed.open_alerts()) alerts.push_back(a.card + " " + a.kind + " " + a.text);
    EXPECT_EQ(alerts, (std::vector<std::string>{"10.77.0.22:1 cert_changed certificate changed: trust the new certificate in Settings",
                                                "10.77.0.22:2 cert_changed certificate changed: trust the new certificate in Settings"}));
    for (auto f : {backends::UnitFault::cert_changed, backends::UnitFault::bad_password, backends::UnitFault::refuses_commands}) {
        const auto w = backends::fault_words(f);
        EXPECT_EQ(backends::fault_named(w.kind), f);
        EXPECT_FALSE(w.text.empty());
        EXPECT_FALSE(w.action.empty());
    }
}

// An encryption mismatch and an unregistered transmitter are alerts in their own words that
// clear when the unit says so; a transmitter muted at its switch raises no low RF, on its card
// or in the feed.
TEST(LiveTick, EncryptionAndRegistrationAlertAndClearAndAMutedPackIsNoRfFault) {
    SettableRig live;
    auto& [dir, host_ui, backend, state] = live;
    auto rig = [](bool fault, bool tx_muted) {
        Json ch = {{"name", "Vox 1"}, {"battery", 4}, {"rf_level", 5}, {"rf_dbm", -70}, {"audio_level", 40}, {"online", true},
                   {"encryption_mismatch", fault}, {"unregistered", fault}, {"tx_muted", tx_muted}};
        auto map = backends::device_map_from_json(Json{{"10.77.0.11", {{"ip", "10.77.0.11"}, {"model", "AD4D"},
                                                                        {"online", true}, {"channels", {{"1", ch}}}}}});
        auto copy = std::make_shared<backends::Device>(*map.devices.at(0));
        copy->channels.at(0).second.sampled_at = common::now_monotonic();
        map.devices.at(0) = copy;
        return map;
    };
    auto kinds = [&] {
        std::vector<std::string> out;
        for (const auto& a : state.alerts.feed.open_alerts()) out.push_back(a.kind + ": " + a.text);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto flags = [&] {
        Json s = common::parse_json(testing_server::status_text(state, true, std::nullopt));
        return s["devices"]["10.77.0.11"]["channels"]["1"]["flags"];
    };
    const double now = common::now_epoch();
    backend->set(rig(true, true));
    state.live().tick(now);
    EXPECT_EQ(flags(), Json::array({"crypt", "unreg"})) << "muted: no low RF";
    EXPECT_EQ(kinds(), (std::vector<std::string>{"crypt: encryption mismatch", "unreg: unregistered transmitter"}));

    backend->set(rig(false, false));
    state.live().tick(now + 1);
    EXPECT_EQ(flags(), Json::array({"rf"}));
    state.live().tick(now + 2 + show::ALERT_CLEAR_AFTER_S);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"rf: low RF"}));
}
