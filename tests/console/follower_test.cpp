/*
 * Drives the OSC and TCP follower cores with hand-made messages, byte strings and clock values, so
 * nothing here waits for real time. The effects show in two places: an in-memory scene store that
 * logs the calls made through its actions, and a FollowerReport updated in place. For OSC the
 * order of calls matters: start_poll sets the target, due_sends hands out the poll packets and
 * opens the wait for the show-control mode, and on_message then holds, recalls, creates or merely
 * notes a position. The TCP core is handed its parser, so parser state can end with a connection
 * while the last applied scene lives on.
 */
#include "console/follower.h"

#include <gtest/gtest.h>

#include <map>

namespace console {
namespace {

using namespace std::string_literals;

// A scene store in memory that records what the followers asked of it.
struct FakeScenes {
    // Whether remote recall is permitted. While false, a message still counts as heard, but
    // nothing is recalled or created.
    bool allow = true;
    // Makes the store call fail after the attempt was logged, so stored counts tries and not
    // successes.
    bool store_fails = false;
    std::map<int64_t, std::string> scenes;   // number -> name
    std::vector<int64_t> recalled;
    std::vector<std::pair<int64_t, std::optional<std::string>>> stored;

    // The callbacks stand in a fixed order: permitted, exists, recall, store. They capture this,
    // so the FakeScenes must outlive the returned object.
    SceneActions actions() {
        return {
            [this] { return allow; },
            [this](int64_t n) { return scenes.count(n) > 0; },
            [this](int64_t n) {
                // Logged before the lookup, so a recall sent for a missing number would show in
                // the list as well.
                recalled.push_back(n);
                return scenes.count(n) ? 200 : 404;
            },
            [this](int64_t n, const std::optional<std::string>& name) {
                stored.emplace_back(n, name);
                if (store_fails) return false;
                // The name passes through console_scene_name, so a store call without a name puts
                // "Scene n" in the map.
                scenes[n] = console_scene_name(n, name);
                return true;
            },
        };
    }
};

ConsoleSettings osc_settings(std::string mode = "poll") {
    ConsoleSettings s;
    s.osc = true;
    s.mode = std::move(mode);
    // No port is given here; the target then gets port 10023, as the first test checks.
    s.addr = "10.0.0.5";
    return s;
}

// The index counts from 0 and scene numbers from 1, so scene_message(4) leads to scene 5.
OscMessage scene_message(int32_t index) { return {std::string(DEFAULT_SCENE_ADDR), {index}}; }

TEST(OscFollower, PollsEveryFourSecondsOnceItHasATarget) {
    ConsoleSettings s = osc_settings();
    s.subscribe = "/xremote";
    OscFollowerCore core(s, 100.0);
    EXPECT_TRUE(core.due_sends(100.0).empty());   // no target yet
    FollowerReport report;
    core.start_poll(std::nullopt, report);
    EXPECT_EQ(core.target(), (HostPort{"10.0.0.5", 10023}));
    EXPECT_EQ(report.target, "10.0.0.5");
    EXPECT_FALSE(report.unresolved);

    // The first poll is due at once, at the very time the core was built with. The next follows
    // four seconds later with the whole set again: 103.9 is too early, 104.0 is not. The
    // subscription goes out ahead of the two questions.
    auto first = core.due_sends(100.0);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(decode_osc(first[0]), (OscMessage{"/xremote", {}}));
    EXPECT_EQ(decode_osc(first[1]), (OscMessage{"/-prefs/show_control", {}}));
    EXPECT_EQ(decode_osc(first[2]), (OscMessage{"/-show/prepos/current", {}}));
    EXPECT_TRUE(core.due_sends(103.9).empty());
    EXPECT_EQ(core.due_sends(104.0).size(), 3u);

    // Another scene address is not a show-control position: the mode is not asked.
    ConsoleSettings other = osc_settings();
    other.scene_addr = "/Snapshots/Current_Snapshot";
    OscFollowerCore snapshots(other, 100.0);
    snapshots.start_poll(std::nullopt, report);
    auto sends = snapshots.due_sends(100.0);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(decode_osc(sends[1]), (OscMessage{"/Snapshots/Current_Snapshot", {}}));

    // In listen mode due_sends stays empty, and even 900 seconds of silence start no search for
    // the console.
    OscFollowerCore listen(osc_settings("listen"), 100.0);
    EXPECT_TRUE(listen.due_sends(100.0).empty());
    EXPECT_FALSE(listen.rediscovery_due(1000.0));
}

TEST(OscFollower, SceneReportsRecallOnceAndNeedRemoteRecall) {
    FakeScenes store;
    store.scenes = {{1, "Intro"}, {2, "Act"}};
    // No poll packets are taken in this test, so no question about the mode is open and positions
    // count as scenes straight away.
    OscFollowerCore core(osc_settings(), 0.0);
    FollowerReport report;
    core.start_poll(std::nullopt, report);
    auto no_name = [](int64_t) -> std::optional<std::string> { return std::nullopt; };

    store.allow = false;
    // The second argument holds two times: the first drives the core's own timing, the second is
    // the one written to report.heard and report.ts.
    core.on_message(scene_message(0), {1.0, 1001.0}, store.actions(), no_name, report);
    EXPECT_TRUE(store.recalled.empty());
    EXPECT_EQ(report.heard, 1001.0);   // heard all the same
    // An index of 0 is the variant's first alternative, so this says that no result text was
    // written.
    EXPECT_FALSE(report.result.index());

    store.allow = true;
    // The refused position was not remembered as applied. The same index 0 therefore recalls scene
    // 1 now that recall is permitted.
    core.on_message(scene_message(0), {2.0, 1002.0}, store.actions(), no_name, report);
    core.on_message(scene_message(0), {3.0, 1003.0}, store.actions(), no_name, report);   // same index: once
    // A float index is cut toward zero: 1.9 gives index 1 and so scene 2.
    core.on_message({std::string(DEFAULT_SCENE_ADDR), {1.9f}}, {4.0, 1004.0}, store.actions(), no_name, report);
    EXPECT_EQ(store.recalled, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(report.idx, 1);
    EXPECT_EQ(report.n, 2);
    EXPECT_EQ(report.result, ReportResult("recalled"s));
    EXPECT_EQ(report.ts, 1004.0);

    // Index 6 means scene 7, which the store lacks. Existence is checked before the recall, so the
    // recall log keeps its two entries, while the result and its time do change.
    core.on_message(scene_message(6), {5.0, 1005.0}, store.actions(), no_name, report);
    EXPECT_EQ(report.result, ReportResult("no scene 7"s));
    // A foreign address and a text argument are not positions. Both move heard to their own time
    // but leave ts at 1005.0.
    core.on_message({"/other", {int32_t{0}}}, {6.0, 1006.0}, store.actions(), no_name, report);
    core.on_message({std::string(DEFAULT_SCENE_ADDR), {"0"s}}, {7.0, 1007.0}, store.actions(), no_name, report);
    EXPECT_EQ(store.recalled.size(), 2u);
    EXPECT_EQ(report.ts, 1005.0);
    EXPECT_EQ(report.heard, 1007.0);
}

OscMessage show_control(int32_t mode) { return {"/-prefs/show_control", {mode}}; }

TEST(OscFollower, FollowsPositionsOnlyWhileTheShowControlModeIsScenes) {
    FakeScenes store;
    // With scenes 1 to 9 present, a position that recalls nothing below is held back by the mode
    // and not by a missing scene.
    for (int64_t n = 1; n <= 9; ++n) store.scenes[n] = "S";
    auto none = [](int64_t) -> std::optional<std::string> { return std::nullopt; };
    FollowerReport report;
    OscFollowerCore core(osc_settings(), 100.0);
    core.start_poll(std::nullopt, report);
    core.due_sends(100.0);   // asks for the mode

    // A position before the mode waits for it; the latest one counts.
    core.on_message(scene_message(1), {100.1, 1.0}, store.actions(), none, report);
    core.on_message(scene_message(2), {100.2, 2.0}, store.actions(), none, report);
    EXPECT_TRUE(store.recalled.empty());
    // Index 2 took the place of the waiting index 1, so the mode releases one recall, scene 3.
    core.on_message(show_control(SHOW_SCENES), {100.3, 3.0}, store.actions(), none, report);
    EXPECT_EQ(store.recalled, (std::vector<int64_t>{3}));

    // Cue and snippet positions are heard and nothing more.
    core.on_message(show_control(SHOW_CUES), {101.0, 4.0}, store.actions(), none, report);
    core.on_message(scene_message(5), {101.1, 5.0}, store.actions(), none, report);
    core.on_message({"/-prefs/show_control", {2.0f}}, {101.2, 6.0}, store.actions(), none, report);
    core.on_message(scene_message(6), {101.3, 7.0}, store.actions(), none, report);
    EXPECT_EQ(store.recalled, (std::vector<int64_t>{3}));
    // Still the last position that was followed; indexes 5 and 6, heard in other modes, do not
    // reach the report.
    EXPECT_EQ(report.idx, 2);
    EXPECT_EQ(report.heard, 7.0);

    // Back in scene mode the console is asked where it stands at once, and followed.
    EXPECT_TRUE(core.due_sends(102.0).empty());
    // The last poll went out at 100.0 and the next would be due at 104.0. The change back to scene
    // mode brings it forward to 102.0.
    core.on_message(show_control(SHOW_SCENES), {102.0, 8.0}, store.actions(), none, report);
    EXPECT_EQ(core.due_sends(102.0).size(), 3u);
    EXPECT_EQ(store.recalled.size(), 1u);   // a mode alone recalls nothing
    // Index 6 was already heard at 101.3, but it was not applied then. It is no repeat, and scene
    // 7 is recalled.
    core.on_message(scene_message(6), {102.1, 9.0}, store.actions(), none, report);
    EXPECT_EQ(store.recalled, (std::vector<int64_t>{3, 7}));

    // A console that says no mode: its positions count as scenes once a poll went unanswered.
    FakeScenes older;
    // The same nine scenes with a recall log of their own.
    older.scenes = store.scenes;
    OscFollowerCore quiet(osc_settings(), 100.0);
    quiet.start_poll(std::nullopt, report);
    quiet.due_sends(100.0);
    quiet.on_message(scene_message(5), {100.1, 1.0}, older.actions(), none, report);
    EXPECT_TRUE(older.recalled.empty());
    // This arrives 4.1 s after the only due_sends call. Index 0 takes the place of the waiting
    // index 5, so scene 1 is recalled and the late mode report does not bring scene 6 back.
    quiet.on_message(scene_message(0), {104.1, 2.0}, older.actions(), none, report);   // the next poll's answer
    quiet.on_message(show_control(SHOW_SCENES), {104.2, 3.0}, older.actions(), none, report);
    EXPECT_EQ(older.recalled, (std::vector<int64_t>{1}));   // the older waiting position is dropped

    // Listen mode asks nothing: positions are scenes unless the console says otherwise.
    FakeScenes pushed;
    pushed.scenes = store.scenes;
    OscFollowerCore listen(osc_settings("listen"), 100.0);
    // Index 1 recalls scene 2 without waiting, because no question about the mode went out. Once
    // the console reports cue mode, index 3 recalls nothing.
    listen.on_message(scene_message(1), {100.1, 1.0}, pushed.actions(), none, report);
    listen.on_message(show_control(SHOW_CUES), {100.2, 2.0}, pushed.actions(), none, report);
    listen.on_message(scene_message(3), {100.3, 3.0}, pushed.actions(), none, report);
    EXPECT_EQ(pushed.recalled, (std::vector<int64_t>{2}));
}

TEST(OscFollower, LockstepCreatesMissingScenesNamedByTheConsole) {
    FakeScenes store;
    ConsoleSettings s = osc_settings();
    // Turns on the creation of missing scenes. Without it a missing number only yields a text such
    // as "no scene 7".
    s.store = true;
    OscFollowerCore core(s, 0.0);
    FollowerReport report;
    core.start_poll(std::nullopt, report);
    std::vector<std::string> asked;
    auto query = [&](int64_t index) -> std::optional<std::string> {
        asked.push_back(scene_name_address(index));
        if (index == 4) return "Finale";
        return std::nullopt;
    };

    // Index 4 is scene 5, which does not exist yet. The console is asked for the name under the
    // index, 004, and the answer is stored under the scene number, 5.
    core.on_message(scene_message(4), {1.0, 1001.0}, store.actions(), query, report);
    EXPECT_EQ(asked, (std::vector<std::string>{"/-show/showfile/scene/004/name"}));
    EXPECT_EQ(store.scenes[5], "Finale");
    EXPECT_EQ(report.stored, 5);
    EXPECT_EQ(report.result, ReportResult("created"s));

    core.on_message(scene_message(5), {2.0, 1002.0}, store.actions(), query, report);
    EXPECT_EQ(store.scenes[6], "Scene 6");   // no answer: the default name

    store.store_fails = true;
    // Index 8 is scene 9. The failed attempt leaves no number in report.stored, although an
    // earlier creation had set one.
    core.on_message(scene_message(8), {3.0, 1003.0}, store.actions(), query, report);
    EXPECT_EQ(report.stored, std::nullopt);
    EXPECT_EQ(report.result, ReportResult("create failed"s));
    core.on_message(scene_message(8), {4.0, 1004.0}, store.actions(), query, report);   // failed: tried again
    // The tries were for scenes 5, 6, 9 and 9 again. Had the failed index been remembered as
    // applied, the repeat would have been skipped.
    EXPECT_EQ(store.stored.size(), 4u);

    // Listen mode has no target to ask.
    OscFollowerCore listen([&] { auto l = s; l.mode = "listen"; return l; }(), 0.0);
    store.store_fails = false;
    listen.on_message(scene_message(9), {1.0, 1.0}, store.actions(), query, report);
    EXPECT_EQ(store.scenes[10], "Scene 10");
    // These are the poll core's queries for indexes 4, 5, 8 and 8. The listening core was given
    // the same query function but went straight to the default name.
    EXPECT_EQ(asked.size(), 4u);
}

TEST(OscFollower, StoreReportCreatesTheReportedSceneWithLockstep) {
    FakeScenes store;
    store.scenes = {{3, "Three"}};
    ConsoleSettings s = osc_settings();
    s.store = true;
    OscFollowerCore core(s, 0.0);
    FollowerReport report;
    auto none = [](int64_t) -> std::optional<std::string> { return std::nullopt; };
    const OscMessage save{"/save", {"scene"s, int32_t{2}}};

    core.on_message(save, {1.0, 1001.0}, store.actions(), none, report);   // no index reported yet
    EXPECT_TRUE(store.stored.empty());
    core.on_message(scene_message(2), {2.0, 1002.0}, store.actions(), none, report);   // recalls 3
    core.on_message(save, {3.0, 1003.0}, store.actions(), none, report);        // 3 exists
    EXPECT_TRUE(store.stored.empty());
    // With scene 3 gone, the next store report can create it. That message carries no index, so
    // the number comes from the last reported position, index 2.
    store.scenes.erase(3);
    core.on_message({"/-action/scene/store", {"scene"s}}, {4.0, 1004.0}, store.actions(), none, report);
    core.on_message({"/save", {"snippet"s}}, {5.0, 1005.0}, store.actions(), none, report);
    ASSERT_EQ(store.stored.size(), 1u);
    EXPECT_EQ(store.stored[0].first, 3);
    EXPECT_EQ(store.scenes[3], "Scene 3");
    EXPECT_EQ(report.stored, 3);
    // The time of the message that created the scene; the snippet save at 1005.0 leaves the result
    // alone.
    EXPECT_EQ(report.ts, 1004.0);
}

TEST(OscFollower, RediscoversANamedConsoleOnlyWhileSilent) {
    ConsoleSettings s = osc_settings();
    // A port without a host. The host has to come from discovery, and port 10024 is kept with
    // whichever address is found.
    s.addr = ":10024";
    s.name = "FOH";
    OscFollowerCore core(s, 100.0);
    FollowerReport report;
    core.start_poll(std::nullopt, report);
    EXPECT_TRUE(report.unresolved);
    EXPECT_EQ(report.target, std::nullopt);
    EXPECT_TRUE(core.due_sends(100.0).empty());

    EXPECT_FALSE(core.rediscovery_due(120.0));   // silence must exceed 20 s
    EXPECT_TRUE(core.rediscovery_due(120.1));
    EXPECT_EQ(core.rediscovered(120.1, std::nullopt, report), std::nullopt);   // no answer: nothing changes
    EXPECT_TRUE(report.unresolved);
    // The unanswered try at 120.1 restarted the wait, so 18.9 s later no new search is due.
    EXPECT_FALSE(core.rediscovery_due(139.0));
    // The returned text is the new address for the settings, port included. It is given only when
    // the place changed.
    EXPECT_EQ(core.rediscovered(140.2, "10.0.0.8"s, report), "10.0.0.8:10024");
    EXPECT_EQ(core.target(), (HostPort{"10.0.0.8", 10024}));
    EXPECT_FALSE(report.unresolved);
    EXPECT_EQ(core.rediscovered(161.0, "10.0.0.8"s, report), std::nullopt);   // same place: no rewrite

    FakeScenes store;
    // Any sign of life ends the silence, not just a scene position. This message needs no scene
    // name, so the query can be null.
    core.on_message({"/xinfo", {}}, {170.0, 1.0}, store.actions(), nullptr, report);
    EXPECT_FALSE(core.rediscovery_due(185.0));   // heard 15 s ago
    // The silence counts from the message at 170.0 and is now 20.5 s, past the limit.
    EXPECT_TRUE(core.rediscovery_due(190.5));

    OscFollowerCore found(s, 0.0);
    FollowerReport r2;
    // An address already found at the start replaces the empty host at once, so nothing is left
    // unresolved.
    found.start_poll("10.0.0.9"s, r2);
    EXPECT_EQ(found.target(), (HostPort{"10.0.0.9", 10024}));
    EXPECT_FALSE(r2.unresolved);
}

TEST(TcpFollower, ReportsBecomeRecallsWithTheTransportOffset) {
    FakeScenes store;
    store.scenes = {{1, "One"}, {5, "Five"}};
    ConsoleSettings y;
    y.family = "yamaha";
    TcpFollowerCore core(y);
    FollowerReport report;
    {
        TcpParser p(Transport::yamaha);
        // The answer and the notification name the same scene. Both are listed as heard, but scene
        // 5 is recalled once. Yamaha numbers are used as they come, with no offset.
        auto fed = core.on_bytes(p, "OK sscurrent_ex MIXER:Lib/Scene 0 5\nNOTIFY sscurrent_ex MIXER:Lib/Scene 0 5\n", 10.0,
                                 store.actions(), report);
        EXPECT_EQ(fed.heard.size(), 2u);
    }
    {
        TcpParser p(Transport::yamaha);   // a reconnection keeps the last applied scene
        core.on_bytes(p, "NOTIFY sscurrent_ex MIXER:Lib/Scene 0 5\nNOTIFY sscurrent_ex MIXER:Lib/Scene 0 1\n", 11.0,
                      store.actions(), report);
    }
    EXPECT_EQ(store.recalled, (std::vector<int64_t>{5, 1}));
    EXPECT_EQ(report.n, 1);
    EXPECT_EQ(report.heard, 11.0);
    // A TCP report sets the scene number and leaves idx, the OSC position, unset.
    EXPECT_EQ(report.idx, std::nullopt);

    ConsoleSettings ah;
    ah.family = "ah";
    ah.store = true;
    // A new core has its own memory of the last applied scene, so scene 1 is recalled again
    // although the first core ended on it.
    TcpFollowerCore midi(ah);
    TcpParser p(Transport::allen_heath);
    // The s suffix keeps the zero byte, which is program 0; a plain literal would end before it.
    auto fed = midi.on_bytes(p, "\xC0\x00\x04"s, 12.0, store.actions(), report);
    // Program 0 is console scene 1 and recalls scene 1; program 4 recalls scene 5.
    EXPECT_EQ(store.recalled, (std::vector<int64_t>{5, 1, 1, 5}));
    ASSERT_EQ(fed.heard.size(), 2u);
    EXPECT_EQ(seen_from_heard(fed.heard[1], 12.0), (SeenEntry{"MIDI PC", int64_t{5}, 12.0}));
    // This needs the parser of the previous call, which still holds the C0 status byte. Program 9
    // becomes scene 10, which is missing and therefore created.
    midi.on_bytes(p, "\x09"s, 13.0, store.actions(), report);      // running status: program 9
    EXPECT_EQ(store.scenes[10], "Scene 10");
    EXPECT_EQ(report.result, ReportResult("created"s));

    store.allow = false;
    // Program 11 would be the missing scene 12. While recall is refused nothing is created either,
    // and only heard moves on.
    midi.on_bytes(p, "\x0B"s, 14.0, store.actions(), report);
    EXPECT_EQ(store.stored.size(), 1u);
    EXPECT_EQ(report.heard, 14.0);
    EXPECT_EQ(tcp_failure_text(Transport::allen_heath, "Connection refused"), "a&h: Connection refused");
    // Asks for the current scene in both forms, library and bank, and writes the bank letter in
    // lower case.
    EXPECT_EQ(tcp_greeting(Transport::yamaha, 'B'), "sscurrent_ex MIXER:Lib/Scene\nsscurrent_ex scene_b\n");
    EXPECT_EQ(tcp_greeting(Transport::allen_heath, 'A'), "");
}

TEST(ConsoleScenes, NamesAndAddressesOfLockstepScenes) {
    EXPECT_EQ(console_scene_name(5, std::nullopt), "Scene 5");
    // Angle brackets and outer spaces are dropped. A name of nothing but exclamation marks, in the
    // next check, counts as no name and gives the default.
    EXPECT_EQ(console_scene_name(5, "  Act <2>  "s), "Act 2");
    EXPECT_EQ(console_scene_name(5, "!!!"s), "Scene 5");
    EXPECT_EQ(console_scene_name(5, std::string(70, 'a')), std::string(60, 'a'));
    // The index is padded with zeros to at least three digits; 1000 keeps all four.
    EXPECT_EQ(scene_name_address(0), "/-show/showfile/scene/000/name");
    EXPECT_EQ(scene_name_address(123), "/-show/showfile/scene/123/name");
    EXPECT_EQ(scene_name_address(1000), "/-show/showfile/scene/1000/name");
}

}  // namespace
}  // namespace console
