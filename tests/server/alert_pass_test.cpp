// Between ticks, a new device map's alerts open and close at once.
#include <gtest/gtest.h>

#include <mutex>

#include "backends/record_json.h"
#include "common/clock.h"
#include "server/fixed_backend.h"
#include "support/temp_dir.h"

namespace {

// A backend whose map a test replaces, as a backend publishes a new one.
class SwappedBackend : public backends::Backend {
public:
    // The map is replaced whole, never edited in place, so a snapshot taken earlier keeps its old
    // contents. Call it before the first snapshot, which otherwise finds no map.
    void set(const Json& map) {
        std::lock_guard lock(mutex_);
        map_ = std::make_shared<const backends::DeviceMap>(backends::device_map_from_json(map));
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
    backends::Snapshot map_;
};

// The number is spliced in between two raw strings, so maps from different calls differ only in RF
// level and describe the same device and channel, which lets a later map close the alert an
// earlier one opened.
Json rig(int rf_level) {
    return Json::parse(R"({"10.77.0.11": {"ip": "10.77.0.11", "model": "AD4D", "device_id": "A", "online": true, "channels": {
   "1": {"name": "Vox 1", "frequency": "507.150 MHz", "battery": 4, "rf_level": )" + std::to_string(rf_level) +
                       R"(, "audio_level": 50, "online": true}}}})");
}

TEST(AlertPass, ANewMapsFaultOpensAndClosesItsAlertWithoutATick) {
    support::TempDir dir;
    auto backend = std::make_shared<SwappedBackend>();
    backend->set(rig(80));
    common::Folders folders{dir.path(), dir.path(), dir.path(), false};
    // The lambda shares ownership of the backend, so each later set reaches the map the state
    // reads.
    server::ServerState state(folders, 1176, [backend] {
        return std::make_shared<backends::MultiClient>(std::vector<backends::NamedBackend>{{"Swapped", backend}});
    }, testing_server::unwatched_host_ui());
    state.load_settings();
    state.live().demo = false;
    const double now = common::now_epoch();
    // The healthy map gives the baseline: no alert is open, and a frame exists whose generation
    // the later check compares.
    state.live().tick(now);
    ASSERT_TRUE(state.alerts.feed.open_alerts().empty());
    const uint64_t generation = state.live().frame()->generation;

    std::vector<Json> events;
    // The callback refers to a local declared after the state, which is destroyed first, so it is
    // unhooked at the end.
    state.alerts.also_to = [&](const Json& e) { events.push_back(e); };
    backend->set(rig(10));   // low RF
    // The time is an argument, so the test moves it forward without sleeping.
    state.live().alert_pass(now + 0.05);
    auto open = state.alerts.feed.open_alerts();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].card, "10.77.0.11:1");
    EXPECT_EQ(open[0].kind, "rf");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "open");
    EXPECT_EQ(state.live().frame()->generation, generation) << "no tick ran";

    // Fixed again: the next maps close it once the reason has stayed away its clear time.
    backend->set(rig(80));
    state.live().alert_pass(now + 1);
    backend->set(rig(80));
    // This is 0.5 s past the clear time, counted from the first healthy pass at now + 1. One
    // healthy pass alone does not have to close the alert.
    state.live().alert_pass(now + 1 + show::ALERT_CLEAR_AFTER_S + 0.5);
    EXPECT_TRUE(state.alerts.feed.open_alerts().empty());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "clear");
    state.alerts.also_to = nullptr;
}

}  // namespace
