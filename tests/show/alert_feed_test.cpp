#include "show/alert_feed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "backends/record_json.h"
#include "show/show_host.h"
#include "support/temp_dir.h"

namespace show {
namespace {

using backends::channel_from_json;

TEST(AlertLimits, ACardsOwnLimitsWinOverItsGroupsAndTheGlobalOnes) {
    support::TempDir dir;
    AlertOverrides store(dir.path());
    ASSERT_TRUE(store.set_limits("group", "Band", "", "1"));   // spares in the band may run to 1 bar
    // nullopt says nothing about a limit, while an empty string removes it. The first card thus
    // has only an RF limit and the second only a battery limit, which leaves the other value of
    // each to come from the group or the global set.
    ASSERT_TRUE(store.set_limits("card", "10.0.0.5:1", "40", std::nullopt));
    ASSERT_TRUE(store.set_limits("card", "10.0.0.5:2", std::nullopt, "3"));
    const AlertLimits limits = store.limits();
    const Thresholds global;   // rf 25, batt 2

    struct Case {
        const char* what;
        const char* card;
        const char* group;
        Json ch;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"global batt", "10.0.0.9:1", "", {{"online", true}, {"rf_level", 80}, {"battery", 2}}, {"batt"}},
        {"group lowers batt", "10.0.0.9:1", "Band", {{"online", true}, {"rf_level", 80}, {"battery", 2}}, {}},
        {"group batt still alerts at its own", "10.0.0.9:1", "Band", {{"online", true}, {"rf_level", 80}, {"battery", 1}}, {"batt"}},
        {"card raises rf", "10.0.0.5:1", "", {{"online", true}, {"rf_level", 35}, {"battery", 4}}, {"rf"}},
        {"card rf, group batt", "10.0.0.5:1", "Band", {{"online", true}, {"rf_level", 80}, {"battery", 2}}, {}},
        {"card batt over group batt", "10.0.0.5:2", "Band", {{"online", true}, {"rf_level", 80}, {"battery", 3}}, {"batt"}},
        {"other card keeps global rf", "10.0.0.9:1", "", {{"online", true}, {"rf_level", 35}, {"battery", 4}}, {}},
    };
    for (const auto& c : cases) {
        Thresholds t = limits.thresholds_for(c.card, c.group, global);
        EXPECT_EQ(flags_for(channel_from_json(c.ch), t), c.want) << c.what;
    }
}

TEST(AlertLimits, ValuesAreCheckedAndEmptyRemoves) {
    support::TempDir dir;
    AlertOverrides store(dir.path());
    int changes = 0;
    store.on_change([&] { ++changes; });
    // Numbers out of range are accepted and pulled to the nearest end, so 250 is stored as 100 and
    // -4 as 0.
    EXPECT_TRUE(store.set_limits("card", "a:1", "250", "-4"));
    EXPECT_EQ(store.json(0)["limits"]["cards"]["a:1"], (Json{{"rf", 100}, {"batt", 0}}));
    EXPECT_FALSE(store.set_limits("card", "a:1", "abc", "2"));   // refused whole: batt stays 0
    // An empty card key, a kind other than card or group, and a group name of nothing but
    // exclamation marks are all refused.
    EXPECT_FALSE(store.set_limits("card", "", "20", std::nullopt));
    EXPECT_FALSE(store.set_limits("scene", "a:1", "20", std::nullopt));
    EXPECT_FALSE(store.set_limits("group", "!!!", "20", std::nullopt));
    EXPECT_EQ(store.json(0)["limits"]["cards"]["a:1"]["batt"], 0);
    EXPECT_TRUE(store.set_limits("card", "a:1", "", std::nullopt));
    EXPECT_EQ(store.json(0)["limits"]["cards"]["a:1"], (Json{{"batt", 0}}));
    EXPECT_TRUE(store.set_limits("card", "a:1", std::nullopt, ""));
    // Taking away the last limit removes the card's entry too, so no empty object is left behind.
    EXPECT_TRUE(store.json(0)["limits"]["cards"].empty());
    // Counts the clamped set and the two removals. The four refused calls must not report a
    // change.
    EXPECT_EQ(changes, 3);

    // A show file's values: fractions cut, out-of-range clamped, the wrong types skipped.
    store.replace(Json::parse(R"({"limits": {"cards": {"a:1": {"rf": 30.9, "batt": 18446744073709551615},
        "b:1": {"rf": "x"}, "c:1": 5}, "groups": []}, "snooze": {"cards": {"a:1": {"until": "time", "ends": 10}}}})"), 20);
    // The huge batt value is 2 to the 64th minus 1, which would turn into -1 in a signed integer
    // and then clamp to 0; it has to end up at 100. Card b:1 has no usable value left and so gets
    // no entry. The snooze ended at 10 and the time asked for is 20, so it is gone as well.
    EXPECT_EQ(store.json(20), Json::parse(R"({"limits": {"cards": {"a:1": {"rf": 30, "batt": 100}}, "groups": {}},
        "snooze": {"cards": {}, "groups": {}}})"));

    // Kept in the data folder across a restart.
    ASSERT_TRUE(store.set_limits("group", "Band", "30", std::nullopt));
    // A second store on the same folder stands in for the restarted program. It gets its contents
    // from load().
    AlertOverrides again(dir.path());
    again.load();
    EXPECT_EQ(again.limits().thresholds_for("x:1", "Band", Thresholds{}).rf, 30);
}

TEST(AlertLimits, SnoozesEndByTimeSceneAndShow) {
    support::TempDir dir;
    AlertOverrides store(dir.path());
    const double t0 = 1000;
    // Ten minutes are 600 seconds and the end itself is no longer covered: at 1599 the card is
    // quiet, at 1600 it alerts again.
    ASSERT_TRUE(store.snooze("card", "a:1", "10m", t0));
    ASSERT_TRUE(store.snooze("group", "Band", "scene", t0));
    ASSERT_TRUE(store.snooze("card", "c:1", "show", t0));
    // An unknown length is refused and leaves the running ten minutes in place, as the checks
    // below show.
    EXPECT_FALSE(store.snooze("card", "a:1", "forever", t0));

    // limits() returns a value, so it has to be fetched again after the store changes.
    AlertLimits l = store.limits();
    EXPECT_TRUE(l.snoozed("a:1", "", t0 + 599));
    EXPECT_FALSE(l.snoozed("a:1", "", t0 + 600));
    // A group's snooze covers a card only when the caller names that group; the same card asked
    // about without it is not snoozed.
    EXPECT_TRUE(l.snoozed("b:1", "Band", t0 + 5000));
    EXPECT_FALSE(l.snoozed("b:1", "", t0 + 5000));
    EXPECT_TRUE(store.json(t0 + 700)["snooze"]["cards"].contains("c:1"));
    EXPECT_FALSE(store.json(t0 + 700)["snooze"]["cards"].contains("a:1"));   // run out

    // Recalling a scene ends the snoozes set until the next scene, while those set for the show go
    // on.
    store.scene_recalled();
    l = store.limits();
    EXPECT_FALSE(l.snoozed("b:1", "Band", t0));
    EXPECT_TRUE(l.snoozed("c:1", "", t0 + 1e6));
    // The length "off" ends a snooze early, even one meant to last the whole show.
    ASSERT_TRUE(store.snooze("card", "c:1", "off", t0));
    EXPECT_FALSE(store.limits().snoozed("c:1", "", t0));
}

// The feed with every event it publishes and every hook call.
struct Feed {
    AlertFeed feed;
    std::vector<Json> events;
    std::vector<std::string> hooks;
    // Both callbacks keep a pointer to this object, so a Feed must stay where it was built and not
    // be copied or moved.
    Feed() {
        feed.on_publish([this](const Json& e) { events.push_back(e); });
        feed.on_event([this](const std::string& kind, const std::string& card, const std::string& text,
                             const std::string& by, double) { hooks.push_back(kind + " " + card + " " + text + " " + by); });
    }
    void tick(double now, std::vector<AlertReason> reasons, bool muted = false) {
        // The list passed in is the complete set of cards at that moment, here the same single
        // card each time. A card left out of it counts as removed.
        feed.update({CardAlerts{"10.0.0.5:1", "Keys", muted, std::move(reasons)}}, now);
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e["type"]);
        return out;
    }
};

TEST(AlertFeed, AnAcknowledgedAlertStaysQuietUntilTheCardRecoversAndFailsAgain) {
    Feed f;
    // With no words of its own, a reason is shown with the standard text for its kind, here "low
    // battery".
    f.tick(10, {{"batt", ""}});
    ASSERT_EQ(f.types(), (std::vector<std::string>{"open"}));
    const Json first = f.events[0]["alert"];
    EXPECT_EQ(first["label"], "Keys");
    EXPECT_EQ(first["text"], "low battery");
    EXPECT_EQ(first["acked"], false);

    const int64_t id = first["id"];
    // The angle brackets are taken out of the name before it is stored and published.
    auto acked = f.feed.acknowledge(id, "Sam <A2>", 12);
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->acked_by, "Sam A2");
    // A second acknowledgement still returns the alert, but it keeps the first name and publishes
    // no further event.
    EXPECT_EQ(f.feed.acknowledge(id, "Kim", 13)->acked_by, "Sam A2");   // the first one stays
    EXPECT_FALSE(f.feed.acknowledge(999, "Kim", 13));

    f.tick(13, {{"batt", ""}});
    f.tick(14, {});   // one tick without it is a flicker, not a recovery
    f.tick(15, {{"batt", ""}});
    f.tick(16, {});
    f.tick(18, {});
    // The reason came back at 15, so the wait starts over at 16. At 18 only two seconds have
    // passed and the alert is still open; counted from the first gap at 14 it would have closed by
    // now.
    ASSERT_EQ(f.types(), (std::vector<std::string>{"open", "ack"}));
    ASSERT_EQ(f.feed.open_alerts().size(), 1u);

    f.tick(19, {});   // three seconds without it: recovered
    ASSERT_EQ(f.types(), (std::vector<std::string>{"open", "ack", "clear"}));
    EXPECT_TRUE(f.feed.open_alerts().empty());

    f.tick(40, {{"batt", ""}});
    ASSERT_EQ(f.types().back(), "open");
    // A failure after a recovery is a new alert with a new id, so the old acknowledgement does not
    // silence it.
    EXPECT_NE(f.events.back()["alert"]["id"], first["id"]);
    EXPECT_EQ(f.events.back()["alert"]["acked"], false);
    // A clear is published as an event but calls no hook. An alert line ends in a space because
    // nobody is named for it.
    EXPECT_EQ(f.hooks, (std::vector<std::string>{"alert 10.0.0.5:1 Keys: low battery ", "ack 10.0.0.5:1 Keys: low battery Sam A2",
                                                 "alert 10.0.0.5:1 Keys: low battery "}));
}

TEST(AlertFeed, SnoozeAndAVanishedCardCloseAlertsAtOnceAndReasonsAreSeparate) {
    Feed f;
    // Two reasons on one card open two alerts, each with its own life.
    f.tick(10, {{"batt", ""}, {"forecast", "won't last: about 40 min left"}});
    ASSERT_EQ(f.feed.open_alerts().size(), 2u);
    EXPECT_EQ(f.feed.open_alerts()[1].text, "won't last: about 40 min left");
    // Muting closes both alerts in the same tick although the reasons are still given. The three
    // seconds of recovery apply only to a reason that goes away.
    f.tick(11, {{"batt", ""}, {"forecast", ""}}, /*muted=*/true);
    EXPECT_TRUE(f.feed.open_alerts().empty());
    f.tick(12, {{"rf", ""}});
    EXPECT_EQ(f.feed.list_event()["alerts"][0]["text"], "low RF");
    f.feed.update({}, 13);   // the card was removed
    EXPECT_TRUE(f.feed.open_alerts().empty());
    EXPECT_EQ(f.types(), (std::vector<std::string>{"open", "open", "clear", "clear", "open", "clear"}));
}

TEST(AlertFeed, AnOpenAlertTakesItsReasonsNewWordsWithoutRingingAgain) {
    Feed f;
    f.tick(10, {{"forecast", "won't last: about 40 min left, show ends in 2 h"}});
    f.tick(11, {{"forecast", "won't last: about 40 min left, show ends in 2 h"}});   // the same words: nothing
    // The alert is recognised by its card and kind of reason, not by its words, so new words or a
    // new label update it. It keeps its id and its opening time of 10.
    f.tick(12, {{"forecast", "won't last: about 40 min left, show ends in 1 h 30 min"}});
    f.feed.update({CardAlerts{"10.0.0.5:1", "Keys 2", false, {{"forecast", "won't last: about 40 min left, show ends in 1 h 30 min"}}}}, 13);
    ASSERT_EQ(f.types(), (std::vector<std::string>{"open", "update", "update"}));
    const Json& moved = f.events[1]["alert"];
    EXPECT_EQ(moved["id"], f.events[0]["alert"]["id"]);
    EXPECT_EQ(moved["text"], "won't last: about 40 min left, show ends in 1 h 30 min");
    EXPECT_EQ(moved["opened"], 10.0);
    EXPECT_EQ(f.events[2]["alert"]["label"], "Keys 2");
    EXPECT_EQ(f.feed.list_event()["alerts"][0]["label"], "Keys 2");   // a stream that joins now
    EXPECT_EQ(f.hooks.size(), 1u);   // the desktop notice came once, at the open
}

// Clipping on and off every two seconds: one alert, counted, with one event hook; once it
// stays away past the hold time, the next one is news again.
TEST(AlertFeed, AnAlertBackWithinTheHoldIsTheSameAlertCounted) {
    Feed f;
    double t = 100;
    for (int i = 0; i < 5; ++i) {
        f.tick(t, {{"clip", ""}});
        f.tick(t + 1, {});
        f.tick(t + 4, {});   // clears after the 3 s it must stay away
        t += 6;              // and is back 2 s later
    }
    ASSERT_EQ(f.hooks.size(), 1u) << "one line on the timeline";
    std::set<int64_t> ids;
    for (const auto& e : f.events) ids.insert(e["alert"]["id"].get<int64_t>());
    EXPECT_EQ(ids.size(), 1u);
    f.tick(t, {{"clip", ""}});
    const Json& back = f.events.back()["alert"];
    EXPECT_EQ(back["count"], 6);
    EXPECT_EQ(back["opened"], 100.0);
    EXPECT_EQ(back["last"], t);

    // An acknowledged one that comes back stays acknowledged.
    f.feed.acknowledge(back["id"], "Sam", t);
    f.tick(t + 1, {});
    f.tick(t + 4, {});
    f.tick(t + 6, {{"clip", ""}});
    EXPECT_EQ(f.events.back()["alert"]["acked_by"], "Sam");

    // Away longer than the hold: a new alert.
    f.tick(t + 7, {});
    f.tick(t + 10, {});
    f.tick(t + 10 + ALERT_FLAP_HOLD_S + 1, {{"clip", ""}});
    EXPECT_NE(f.events.back()["alert"]["id"], back["id"]);
    EXPECT_EQ(f.events.back()["alert"]["count"], 1);
    EXPECT_EQ(f.hooks.size(), 3u);   // the acknowledgement and the new alert

    // A hold of 0 s (the thresholds' "hold"): every return is news.
    Feed g;
    const std::vector<CardAlerts> clip{{"10.0.0.5:1", "Keys", false, {{"clip", ""}}}}, none{{"10.0.0.5:1", "Keys", false, {}}};
    for (double at : {0.0, 1.0, 4.0}) g.feed.update(at == 0 ? clip : none, at, 0);
    g.feed.update(clip, 5, 0);
    EXPECT_EQ(g.hooks.size(), 2u);
}

// The open alerts, acknowledged or not, outlive a restart: each resumes as it was when its
// reason is seen again soon after the start; one whose card does not come back is dropped.
TEST(AlertFeed, OpenAlertsAndTheirAcknowledgementsSurviveARestart) {
    support::TempDir dir;
    const auto file = dir.path() / "alert_feed.json";
    int64_t batt_id = 0;
    {
        Feed f;
        f.feed.keep_in(file, 0);
        f.tick(10, {{"batt", ""}, {"rf", ""}});
        batt_id = f.feed.open_alerts()[0].id;
        ASSERT_TRUE(f.feed.acknowledge(batt_id, "Sam", 11));
    }
    Feed f;
    f.feed.keep_in(file, 500);
    f.tick(501, {});   // the backends have not found the unit yet
    f.tick(505, {{"batt", ""}});
    auto open = f.feed.open_alerts();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, batt_id);
    EXPECT_EQ(open[0].acked_by, "Sam");
    EXPECT_EQ(open[0].opened, 10.0);
    EXPECT_TRUE(f.hooks.empty()) << "not news";
    // Its low RF only comes back after the wait: a new alert, with an id of its own.
    f.tick(500 + ALERT_RESUME_S + 1, {{"batt", ""}, {"rf", ""}});
    open = f.feed.open_alerts();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_GT(open[1].id, batt_id);
    EXPECT_EQ(open[1].acked_by, "");
    EXPECT_EQ(f.hooks.size(), 1u);

    // A damaged file means nothing kept.
    std::ofstream(file) << "{not json";
    Feed fresh;
    fresh.feed.keep_in(file, 0);
    fresh.tick(1, {{"batt", ""}});
    EXPECT_EQ(fresh.feed.open_alerts()[0].acked_by, "");
}

// Limits and snoozes live with the show: show files carry them, scenes their thresholds.
TEST(AlertLimits, ShowFilesAndScenesKeepThem) {
    testing::ShowHost host;
    ASSERT_TRUE(host.alert_limits.set_limits("card", "10.0.0.5:1", "40", "1"));
    ASSERT_TRUE(host.alert_limits.set_limits("group", "IEM", std::nullopt, "3"));
    ASSERT_TRUE(host.alert_limits.snooze("card", "10.0.0.6:1", "show", 0));
    const Json before = host.alert_limits.json(0);
    const std::string file = (host.data / "shows" / "Limits.lrk").string();
    ASSERT_TRUE(host.show_files.save_show_to(file));

    // A new show starts with no limits, so what is compared after opening can only have come from
    // the file.
    host.show_files.new_show();
    EXPECT_TRUE(host.alert_limits.limits().empty());
    ASSERT_TRUE(host.show_files.open_show_from(file));
    EXPECT_EQ(host.alert_limits.json(0), before);
    // Opening a file fills the store, but must not leave the show marked as having unsaved
    // changes.
    EXPECT_FALSE(host.changes.dirty());

    // A show file from before limits opens and leaves none from the previous show.
    Json old = Json::parse(*common::read_file(file));
    old.erase("alerts");
    const std::string old_file = (host.data / "shows" / "Old.lrk").string();
    ASSERT_TRUE(common::write_settings(old_file, old));
    ASSERT_TRUE(host.show_files.open_show_from(old_file));
    EXPECT_TRUE(host.alert_limits.limits().empty());

    // A scene brings back its thresholds and ends the snoozes until the next scene; a scene
    // saved without them keeps the limits as they are.
    ASSERT_TRUE(host.alert_limits.set_limits("card", "10.0.0.5:1", "40", std::nullopt));
    ASSERT_TRUE(host.scenes.save_scene("Act 1"));
    ASSERT_TRUE(host.alert_limits.set_limits("card", "10.0.0.5:1", "10", std::nullopt));
    ASSERT_TRUE(host.alert_limits.snooze("card", "10.0.0.5:1", "scene", 0));
    ASSERT_TRUE(host.scenes.load_scene("Act 1"));
    EXPECT_EQ(host.alert_limits.limits().thresholds_for("10.0.0.5:1", "", Thresholds{}).rf, 40);
    EXPECT_FALSE(host.alert_limits.limits().snoozed("10.0.0.5:1", "", 0));

    // The scene's folder name has an underscore where the scene name has a space.
    auto meta_file = host.data / SCENES_DIR / "Act_1" / "meta.json";
    Json meta = common::read_settings(meta_file);
    // Without this key the scene has no thresholds to bring back, so the limit of 15 set below
    // must survive the recall.
    meta.erase("alerts");
    ASSERT_TRUE(common::write_settings(meta_file, meta));
    ASSERT_TRUE(host.alert_limits.set_limits("card", "10.0.0.5:1", "15", std::nullopt));
    ASSERT_TRUE(host.scenes.load_scene("Act 1"));
    EXPECT_EQ(host.alert_limits.limits().thresholds_for("10.0.0.5:1", "", Thresholds{}).rf, 15);
}

}  // namespace
}  // namespace show
