/*
 * Checks the path from a channel's reading to its alert flags, their words, the desktop notices
 * and the line check. Channels are written as JSON and parsed by channel_from_json, and verdicts
 * that the reading does not carry are set beside them. Times are plain numbers handed in by the
 * tests, so a wait of minutes takes no time and an edge such as 29.9 s can be hit exactly. The
 * notifier, the audio watch and the line check keep state between calls, so the steps inside their
 * tests depend on their order. Whatever is stored goes to a temporary folder and is read back from
 * there.
 */
#include "show/alerts.h"

#include <gtest/gtest.h>

#include "backends/fake_client.h"
#include "backends/record_json.h"
#include "common/settings_file.h"
#include "support/temp_dir.h"

namespace show {
namespace {

using Flags = std::vector<std::string>;
using backends::channel_from_json;
using backends::device_map_from_json;

// A channel written as JSON, with the live status's rf verdict and TV mark beside it.
Flags _flags(const Json& ch, const Thresholds& t) {
    // What a case leaves out keeps the default of ChannelVerdicts; silent cannot be set from the
    // JSON here, so the stale case further down builds its verdicts by hand.
    ChannelVerdicts v;
    // A case that has "rf" must also give "risk" as a string: ch is const, so [] cannot add a
    // missing key, and get_ref throws on another type. The reference points into ch, which
    // outlives the call below.
    if (ch.contains("rf")) v.rf_risk = ch["rf"]["risk"].get_ref<const std::string&>();
    v.tv_occupied = ch.value("tv_occupied", false);
    v.audio_flat_s = ch.value("audio_flat_s", 0.0);
    return flags_for(channel_from_json(ch), t, v);
}

// Runs each row with the default thresholds. Low RF needs a transmitter to be there: a numeric
// battery shows one, otherwise the signal must be above the floor, so -89 dBm with no battery
// gives "rf" and -90 gives nothing. With no dBm either, rf_level must be above 0. Offline
// channels, charger bays and the in-ear channel here give no flags at all.
TEST(FlagsFor, FollowsTheRules) {
    struct Case {
        const char* what;
        Json ch;
        Flags want;
    };
    // The edges differ by rule: RF alerts below its threshold (24 does, 25 does not), while
    // clipping and battery alert on reaching theirs (95 and 2).
    const Case cases[] = {
        {"low RF", {{"online", true}, {"rf_level", 10}, {"audio_level", 50}, {"battery", 5}}, {"rf"}},
        {"clipping", {{"online", true}, {"rf_level", 80}, {"audio_level", 99}, {"battery", 5}}, {"clip"}},
        {"low battery", {{"online", true}, {"rf_level", 80}, {"audio_level", 50}, {"battery", 1}}, {"batt"}},
        {"offline", {{"online", false}, {"rf_level", 0}, {"audio_level", 99}, {"battery", 1}}, {}},
        {"battery unknown", {{"online", true}, {"rf_level", 80}, {"audio_level", 50}, {"battery", "N/A"}}, {}},
        {"transmitter off",
         {{"online", true}, {"rf_level", 0}, {"audio_level", 0}, {"battery", "N/A"}, {"rf_dbm", -108}}, {}},
        {"at the floor exactly",
         {{"online", true}, {"rf_level", 5}, {"battery", "N/A"}, {"rf_dbm", -90}}, {}},
        {"just above the floor",
         {{"online", true}, {"rf_level", 5}, {"battery", "N/A"}, {"rf_dbm", -89}}, {"rf"}},
        {"no dBm, rf 0, no battery", {{"online", true}, {"rf_level", 0}, {"battery", "N/A"}}, {}},
        {"no dBm, rf 3, no battery", {{"online", true}, {"rf_level", 3}, {"battery", "N/A"}}, {"rf"}},
        {"battery means a transmitter",
         {{"online", true}, {"rf_level", 10}, {"audio_level", 50}, {"battery", 40}, {"rf_dbm", -70}}, {"rf"}},
        {"battery heard at the floor", {{"online", true}, {"rf_level", 0}, {"battery", 4}, {"rf_dbm", -100}}, {"rf"}},
        {"rf at the threshold", {{"online", true}, {"rf_level", 25}, {"battery", 4}}, {}},
        {"rf just below", {{"online", true}, {"rf_level", 24}, {"battery", 4}}, {"rf"}},
        {"audio just below clip", {{"online", true}, {"rf_level", 80}, {"audio_level", 94}, {"battery", 4}}, {}},
        {"audio at clip", {{"online", true}, {"rf_level", 80}, {"audio_level", 95}, {"battery", 4}}, {"clip"}},
        {"battery just above", {{"online", true}, {"rf_level", 80}, {"battery", 3}}, {}},
        {"battery at", {{"online", true}, {"rf_level", 80}, {"battery", 2}}, {"batt"}},
        {"charger bay",
         {{"online", true}, {"battery", 5}, {"charge_status", "FULL"}, {"charge_percent", 100}, {"rf_level", 0}}, {}},
        {"charger flag", {{"online", true}, {"battery", 1}, {"charger", true}, {"rf_level", 0}}, {}},
        {"in-ear", {{"online", true}, {"iem", true}, {"rf_level", 0}, {"battery", 0}}, {}},
        {"interference",
         {{"online", true}, {"rf_level", 80}, {"battery", 4}, {"rf", {{"risk", "interference"}}}}, {"rfint"}},
        {"intermod", {{"online", true}, {"rf_level", 80}, {"battery", 4}, {"rf", {{"risk", "intermod"}}}}, {"rfint"}},
        {"clear", {{"online", true}, {"rf_level", 80}, {"battery", 4}, {"rf", {{"risk", "clear"}}}}, {}},
        {"a muted transmitter is never low RF", {{"online", true}, {"rf_level", 5}, {"battery", 4}, {"tx_muted", true}}, {}},
        {"an unmuted one is", {{"online", true}, {"rf_level", 5}, {"battery", 4}, {"tx_muted", false}}, {"rf"}},
        {"muted, still clipping and low", {{"online", true}, {"rf_level", 5}, {"audio_level", 99}, {"battery", 1}, {"tx_muted", true}},
         {"clip", "batt"}},
        {"a receiver muted at its output is still low RF",
         {{"online", true}, {"rf_level", 5}, {"battery", 4}, {"rx_muted", true}}, {"rf"}},
        {"encryption mismatch", {{"online", true}, {"rf_level", 80}, {"battery", 4}, {"encryption_mismatch", true}}, {"crypt"}},
        {"unregistered", {{"online", true}, {"rf_level", 80}, {"battery", 4}, {"unregistered", true}}, {"unreg"}},
        {"both cleared", {{"online", true}, {"rf_level", 80}, {"battery", 4}, {"encryption_mismatch", false}, {"unregistered", false}}, {}},
        {"offline says nothing of keys", {{"online", false}, {"encryption_mismatch", true}, {"unregistered", true}}, {}},
        {"every flag in order",
         {{"online", true}, {"rf_level", 5}, {"audio_level", 100}, {"battery", 0}, {"tv_occupied", true},
          {"rf", {{"risk", "intermod"}}}, {"encryption_mismatch", true}, {"unregistered", true}},
         {"rf", "clip", "batt", "rfint", "tv", "crypt", "unreg"}},
    };
    // Flags are compared as a list, so their order counts too; the last row fixes it for seven of
    // them at once. EXPECT lets the remaining rows run after a failure, and c.what names the row.
    for (const auto& c : cases) EXPECT_EQ(_flags(c.ch, Thresholds{}), c.want) << c.what;
}

// Audio standing at one level for the set time (30 s for a microphone, off for an in-ear
// channel unless set) is lost audio only while the RF is good and the pack is not muted.
TEST(FlagsFor, AudioLostOnlyWithGoodRf) {
    struct Case {
        const char* what;
        Json ch;
        Thresholds t;
        Flags want;
    };
    // The base for most rows: online, RF well above 25, battery known and audio at 0, so each row
    // shows only what it changes.
    const Json good = {{"online", true}, {"rf_level", 80}, {"audio_level", 0}, {"battery", 4}};
    // Takes the channel by value, so good stays as it is for the next row; a key that is already
    // there is overwritten, a new one is added.
    auto with = [&](Json ch, std::initializer_list<std::pair<const char*, Json>> more) {
        for (const auto& [k, v] : more) ch[k] = v;
        return ch;
    };
    // A time of 0 switches the rule off rather than firing at once: even 600 s of flat audio gives
    // no flag.
    Thresholds off;
    off.audio_lost = 0;
    // In-ear channels have a time of their own, so this turns the rule on for them and leaves the
    // microphones' 30 s alone.
    Thresholds iem_on;
    iem_on.audio_lost_iem = 20;
    // An empty third column means the default thresholds. The time is reached at exactly 30.0 s,
    // and the level itself does not matter, only that it stands. When the RF is low as well, "rf"
    // is given alone, so one fault does not raise two alerts.
    const Case cases[] = {
        {"flat for the set time", with(good, {{"audio_flat_s", 30.0}}), {}, {"afloss"}},
        {"just short of it", with(good, {{"audio_flat_s", 29.9}}), {}, {}},
        {"flat at a hum, not silent", with(good, {{"audio_level", 40}, {"audio_flat_s", 45.0}}), {}, {"afloss"}},
        {"rule off", with(good, {{"audio_flat_s", 600.0}}), off, {}},
        {"RF below the threshold is an RF fault", with(good, {{"rf_level", 10}, {"audio_flat_s", 60.0}}), {}, {"rf"}},
        {"RF at the threshold is good", with(good, {{"rf_level", 25}, {"audio_flat_s", 60.0}}), {}, {"afloss"}},
        {"pack lost at the floor", with(good, {{"rf_level", 0}, {"rf_dbm", -105}, {"audio_flat_s", 60.0}}), {}, {"rf"}},
        {"no transmitter at all",
         {{"online", true}, {"rf_level", 0}, {"audio_level", 0}, {"battery", "N/A"}, {"rf_dbm", -108}, {"audio_flat_s", 60.0}}, {}, {}},
        {"a muted pack is silent by plan", with(good, {{"tx_muted", true}, {"audio_flat_s", 60.0}}), {}, {}},
        {"offline", with(good, {{"online", false}, {"audio_flat_s", 60.0}}), {}, {}},
        {"in-ear off by default", {{"online", true}, {"iem", true}, {"audio_level", 0}, {"audio_flat_s", 600.0}}, {}, {}},
        {"in-ear with its own time", {{"online", true}, {"iem", true}, {"audio_level", 0}, {"audio_flat_s", 20.0}}, iem_on, {"afloss"}},
        {"in-ear muted", {{"online", true}, {"iem", true}, {"tx_muted", true}, {"audio_flat_s", 20.0}}, iem_on, {}},
        {"charger bay", {{"online", true}, {"charge_status", "FULL"}, {"audio_flat_s", 600.0}}, iem_on, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(_flags(c.ch, c.t), c.want) << c.what;
    // A unit that sends nothing is no data, not lost audio.
    ChannelVerdicts stale{.rf_risk = {}, .tv_occupied = false, .silent = true, .audio_flat_s = 60.0};
    // With good RF and 60 s of flat audio this would be "afloss"; silent replaces that with
    // "nodata" alone.
    EXPECT_EQ(flags_for(channel_from_json(good), Thresholds{}, stale), Flags{"nodata"});
}

// The "rf" flag has two wordings, picked from the reading: lost when rf_level is 0 or the dBm is
// at the floor, low otherwise. At level 5, -95 dBm reads as lost and -89 as low, so the dBm
// decides when the level is not 0.
TEST(AlertText, RfAtTheFloorIsLostNotLow) {
    struct Case {
        Json ch;
        const char* want;
    };
    const Case cases[] = {
        {{{"rf_level", 10}, {"battery", 4}}, "low RF"},
        {{{"rf_level", 0}, {"battery", 4}}, "RF lost"},
        {{{"rf_level", 5}, {"rf_dbm", -95}, {"battery", 4}}, "RF lost"},
        {{{"rf_level", 5}, {"rf_dbm", -89}, {"battery", 4}}, "low RF"},
        {{{"battery", 4}}, "low RF"},   // no reading to say it is gone
    };
    for (const auto& c : cases) EXPECT_EQ(alert_text("rf", channel_from_json(c.ch)), c.want) << c.ch.dump();
    // The other kinds keep their words whatever the reading says: an empty channel is enough for
    // "afloss", and rf_level 0 does not change "clip".
    EXPECT_EQ(alert_text("afloss", channel_from_json(Json::object())), "audio lost, RF fine");
    EXPECT_EQ(alert_text("clip", channel_from_json(Json{{"rf_level", 0}})), "audio clipping");
}

// Samples once a tick, as the live tick does.
TEST(AudioWatch, CountsHowLongTheLevelStands) {
    // One watch is carried through the whole test, so each expected value depends on the ticks
    // before it.
    AudioWatch w;
    // Calling with {} passes a null JSON value, and update() throws on anything but an object, so
    // null has to be skipped. The keys given replace the defaults of the same name.
    auto ch = [](Json more) {
        Json j = {{"online", true}, {"rf_level", 80}, {"audio_level", 0}};
        if (more.is_object()) j.update(more);
        return channel_from_json(j);
    };
    // One round of the live tick: observe the card, close the round, then ask. end_tick forgets
    // cards not observed in that round, so it must come after observe.
    auto tick = [&](double t, const Json& more, bool stale = false) {
        w.observe("a", ch(more), stale, t);
        w.end_tick();
        return w.flat_for("a", t);
    };
    // The first sample only starts the clock, so nothing has stood yet.
    EXPECT_EQ(tick(100, {}), 0.0);
    EXPECT_EQ(tick(110, {{"audio_level", 1}}), 10.0);    // one point of flicker still stands
    EXPECT_EQ(tick(120, {{"audio_level", 3}}), 0.0);     // a move starts it again
    // The level is now compared with the 3 seen at 120, one point away, so the time runs from
    // there: 125 - 120 = 5.
    EXPECT_EQ(tick(125, {{"audio_level", 2}}), 5.0);
    EXPECT_EQ(tick(130, {{"tx_muted", true}}), 0.0);     // a muted pack does not count
    EXPECT_EQ(tick(131, {}), 0.0);                       // and starts afresh when unmuted
    EXPECT_EQ(tick(141, {}), 10.0);
    EXPECT_EQ(tick(142, {}, true), 0.0);                 // a unit that sends nothing
    EXPECT_EQ(tick(143, {}), 0.0);
    // A null level is no reading, so it ends the run just as muting, silence and going offline do.
    EXPECT_EQ(tick(150, {{"audio_level", nullptr}}), 0.0);
    EXPECT_EQ(tick(151, {{"online", false}}), 0.0);
    EXPECT_EQ(tick(152, {}), 0.0);
    EXPECT_EQ(tick(160, {}), 8.0);
    // flat_since gives the moment the level began to stand, not how long: the run began at 152,
    // which made 8 s at 160.
    EXPECT_EQ(w.flat_since(), (std::unordered_map<std::string, double>{{"a", 152.0}}));
    w.end_tick();   // a tick that no longer lists the card forgets it
    EXPECT_TRUE(w.flat_since().empty());
    // A forgotten card reads as 0, not as 170 - 152 = 18 s.
    EXPECT_EQ(w.flat_for("a", 170), 0.0);
}

// A whole number out of range is accepted and pulled to the nearest end, so the call still returns
// true; text that is no whole number, or an unknown name, is refused and changes nothing.
TEST(Thresholds, SetClampsToRangesAndIgnoresNonIntegers) {
    Thresholds t;
    EXPECT_TRUE(set_threshold(t, "rf", "140"));
    EXPECT_TRUE(set_threshold(t, "clip", "-5"));
    EXPECT_TRUE(set_threshold(t, "batt", " 3 "));
    EXPECT_TRUE(set_threshold(t, "backup_dbm", "-200"));
    // Both refused values leave rf at the 100 that "140" was clamped to, which is checked below.
    EXPECT_FALSE(set_threshold(t, "rf", "12.5"));
    EXPECT_FALSE(set_threshold(t, "rf", "abc"));
    EXPECT_FALSE(set_threshold(t, "volume", "3"));
    EXPECT_EQ(t.rf, 100);
    EXPECT_EQ(t.clip, 0);
    EXPECT_EQ(t.batt, 3);
    EXPECT_EQ(t.backup_dbm, -120);
    // backup_dbm runs from -120 to -10, so here 0 is too high and not a way to switch it off.
    EXPECT_TRUE(set_threshold(t, "backup_dbm", "0"));
    EXPECT_EQ(t.backup_dbm, -10);
}

TEST(Thresholds, SaveMarksTheShowAndReloads) {
    support::TempDir dir;
    Thresholds t;
    t.rf = 40;
    int marked = 0;
    // The callback is how a save marks the show as changed; it must run once per successful save.
    ASSERT_TRUE(save_thresholds(dir.path(), t, [&] { ++marked; }));
    EXPECT_EQ(marked, 1);
    Thresholds back = load_thresholds(dir.path());
    EXPECT_EQ(back.rf, 40);
    Json ch = {{"online", true}, {"rf_level", 35}, {"battery", 4}};
    // A level of 35 is below the saved 40 but above the default 25, so the flag appears only if
    // the loaded value is in use.
    EXPECT_EQ(_flags(ch, back), Flags{"rf"});
    // A key that cannot be read keeps its value; the others still load.
    support::write_text(dir.path() / "thresholds.json", R"({"rf": "x", "clip": 90.7, "backup_dbm": -500})");
    // The second argument supplies the values for keys that cannot be read: "x" leaves rf at t's
    // 40. A fraction is cut, so 90.7 becomes 90, and -500 is raised to -120.
    back = load_thresholds(dir.path(), t);
    EXPECT_EQ(back.rf, 40);
    EXPECT_EQ(back.clip, 90);
    EXPECT_EQ(back.backup_dbm, -120);
    // Every value is held to the range the page and a show file are held to.
    support::write_text(dir.path() / "thresholds.json", R"({"rf": 500, "clip": -5, "batt": 1000, "backup_dbm": 0})");
    back = load_thresholds(dir.path());
    EXPECT_EQ(back.rf, 100);
    EXPECT_EQ(back.clip, 0);
    EXPECT_EQ(back.batt, 100);
    EXPECT_EQ(back.backup_dbm, -10);
}

// Cuts the saved file at each length from 0 to one byte short, as a write broken off midway would
// leave it. Loading must cope with all of them.
TEST(Thresholds, EveryTruncationOfTheFileLoads) {
    support::TempDir dir;
    Thresholds t;
    t.clip = 80;
    ASSERT_TRUE(save_thresholds(dir.path(), t));
    std::string full = *common::read_file(dir.path() / "thresholds.json");
    for (size_t n = 0; n < full.size(); ++n) {
        support::write_text(dir.path() / "thresholds.json", full.substr(0, n));
        EXPECT_EQ(load_thresholds(dir.path()).rf, 25) << n;   // defaults, no crash
    }
}

// With nothing saved yet, notices are on. Turning them off therefore has to be written down, and
// both values must survive a reload.
TEST(NotifyPreference, SavesAndLoads) {
    support::TempDir dir;
    EXPECT_TRUE(load_notify(dir.path()));
    ASSERT_TRUE(save_notify(dir.path(), false));
    EXPECT_FALSE(load_notify(dir.path()));
    ASSERT_TRUE(save_notify(dir.path(), true));
    EXPECT_TRUE(load_notify(dir.path()));
}

// A notifier with the sends it made recorded, and switches for the label and the preference.
struct NotifierFixture : ::testing::Test {
    // Each send is kept as title|body, in the order sent.
    std::vector<std::string> sent;
    // Asked through the lambda below, so a test can flip it between two ticks.
    bool enabled = true;
    std::map<std::string, std::string> labels;
    // The lambdas use the members above through this, so those must be declared first: members are
    // built in order and destroyed in reverse. An empty label means none is set, and the notifier
    // then falls back to the channel's name.
    Notifier notifier{[this](const std::string& title, const std::string& body) { sent.push_back(title + "|" + body); },
                      [this](const std::string& key) { return labels.count(key) ? labels[key] : std::string(); },
                      [this] { return enabled; }};

    // Carries no rf_level, which is why "rf" is worded as low RF in these tests and not as RF
    // lost.
    static Json ch(bool online = true) { return {{"online", online}, {"name", "Vox 1"}}; }
    // Flags are handed in directly instead of being worked out from the channel, so a test
    // controls exactly what is new on each tick.
    void tick(const Flags& flags, double now, bool online = true, const std::string& key = "10.0.0.1:1") {
        notifier.maybe_notify(key, channel_from_json(ch(online)), flags, now);
    }
};

// The first tick of a card only records its state, so starting up in the middle of a fault does
// not set off a burst of notices. This holds per card and also for one first seen offline.
TEST_F(NotifierFixture, FirstTickOnlySeeds) {
    tick({"rf", "clip"}, 0);
    tick({}, 2, false, "10.0.0.2:1");
    EXPECT_TRUE(sent.empty());
    tick({"rf", "clip"}, 2);
    EXPECT_TRUE(sent.empty());   // nothing new
}

// Order follows the flag names (batt, clip, rf), not the order given nor the words shown. "tv" is
// new as well but sends no notice.
TEST_F(NotifierFixture, NewKindsGoOutAlphabeticallyWithTheLabel) {
    tick({}, 0);
    tick({"rf", "clip", "batt", "tv"}, 2);
    EXPECT_EQ(sent, (std::vector<std::string>{"Cuelark|Vox 1: low battery", "Cuelark|Vox 1: audio clipping",
                                              "Cuelark|Vox 1: low RF"}));
    labels["10.0.0.1:1"] = "Anna";
    sent.clear();
    tick({"rfint"}, 4);
    EXPECT_EQ(sent, (std::vector<std::string>{"Cuelark|Anna: RF interference"}));
}

// A notice needs a flag that was absent on the tick before, so the empty ticks make "rf" new each
// time and leave only the 120 s to hold it back.
TEST_F(NotifierFixture, RepeatsOnlyAfter120Seconds) {
    tick({}, 0);
    tick({"rf"}, 10);      // sent at 10
    tick({}, 20);
    tick({"rf"}, 40);      // 30 s later: held back
    tick({}, 50);
    tick({"rf"}, 129.9);   // just inside the 120 s
    tick({}, 130);
    // The wait is over at exactly 120 s. The tries at 40 and 129.9 were held back and did not
    // restart it; had they done so, this one would be held back too.
    tick({"rf"}, 130);     // 120 s after the first notice
    EXPECT_EQ(sent.size(), 2u);
    tick({}, 140);
    tick({"rf"}, 200);     // counted from 130, not from 200's held-back try
    EXPECT_EQ(sent.size(), 2u);
}

// Only a change from online to offline is told, so the online tick at 2 is needed before the one
// at 4 can notify, and the one at 6 adds nothing.
TEST_F(NotifierFixture, OfflineOnceAndNeverOnTheFirstTick) {
    tick({}, 0, false);    // first seen offline: no notice
    tick({}, 2, true);
    tick({}, 4, false);
    tick({}, 6, false);
    EXPECT_EQ(sent, (std::vector<std::string>{"Cuelark|Vox 1: went OFFLINE"}));
}

// Flags are still remembered while the switch is off. Otherwise turning it back on would announce
// everything that began in the meantime.
TEST_F(NotifierFixture, OffSwitchDoesNotReplayLater) {
    tick({}, 0);
    enabled = false;
    tick({"rf"}, 2);
    enabled = true;
    tick({"rf"}, 4);       // still on: not new
    EXPECT_TRUE(sent.empty());
}

// The words come from the reading: rf_level 0 makes "rf" say RF lost. flags_for would not give
// these two flags together, so they are passed by hand; "afloss" sorts first.
TEST_F(NotifierFixture, RfLostAndAudioLostHaveTheirWords) {
    const auto lost = channel_from_json(Json{{"online", true}, {"name", "Vox 1"}, {"rf_level", 0}, {"battery", 4}});
    notifier.maybe_notify("k", lost, {}, 0);
    notifier.maybe_notify("k", lost, {"rf", "afloss"}, 2);
    EXPECT_EQ(sent, (std::vector<std::string>{"Cuelark|Vox 1: audio lost, RF fine", "Cuelark|Vox 1: RF lost"}));
}

// The last step of the fallback: no label and no name leaves the card key itself.
TEST_F(NotifierFixture, LabelFallsBackToTheCardKey) {
    notifier.maybe_notify("10.0.0.9:2", channel_from_json(Json{{"online", true}}), {}, 0);
    notifier.maybe_notify("10.0.0.9:2", channel_from_json(Json{{"online", false}}), {}, 2);
    EXPECT_EQ(sent, (std::vector<std::string>{"Cuelark|10.0.0.9:2: went OFFLINE"}));
}

Json mic(int rf, int af, bool online = true) { return {{"online", online}, {"rf_level", rf}, {"audio_level", af}}; }

// Only channel 1 of each unit is a microphone that is online; the others are a charger bay, an
// in-ear channel and an offline microphone, none of which a line check may wait for.
Json rig() {
    return {{"10.0.0.1",
             {{"ip", "10.0.0.1"},
              {"channels",
               {{"1", mic(80, 0)},
                {"2", {{"online", true}, {"charge_status", "Charging"}, {"battery", 3}}},
                {"3", {{"online", true}, {"iem", true}}},
                {"4", mic(80, 50, false)}}}}},
            {"10.0.0.2", {{"ip", "10.0.0.2"}, {"channels", {{"1", mic(80, 0)}}}}}};
}

// Text that is no number gives the default of 20, and numbers are held to 1 to 100, so "0" cannot
// make silence pass. Starting again while a check runs replaces it.
TEST(LineCheck, StartReadsMinAudioAndListsOnlyMicrophones) {
    support::TempDir dir;
    LineCheck lc(dir.path());
    lc.start("abc", 100);
    EXPECT_EQ(lc.record().min_audio, 20);
    lc.start("500", 100);
    EXPECT_EQ(lc.record().min_audio, 100);
    lc.start("0", 100);
    EXPECT_EQ(lc.record().min_audio, 1);
    lc.start("30", 100);
    Json st = lc.status(device_map_from_json(rig()), 101);
    EXPECT_EQ(st["active"], true);
    // Two plain strings in braces make a JSON array, not an object with a key and a value.
    EXPECT_EQ(st["pending"], Json({"10.0.0.1:1", "10.0.0.2:1"}));
    EXPECT_EQ(st["passed"], Json::array());
    EXPECT_EQ(st["min_audio"], 30);
    EXPECT_EQ(st["started"], 100);
}

// A channel passes when one sample has both enough RF and enough audio; meeting the limits exactly
// is enough, as 25 and 30 do at 103.
TEST(LineCheck, ObserveNeedsRfAndAudioThenEndsByItself) {
    support::TempDir dir;
    LineCheck lc(dir.path());
    lc.observe("10.0.0.1:1", channel_from_json(mic(80, 90)), 25, 99);   // no check running
    lc.start("30", 100);
    lc.observe("10.0.0.1:1", channel_from_json(mic(24, 90)), 25, 101);  // RF just below the threshold
    lc.observe("10.0.0.1:1", channel_from_json(mic(25, 29)), 25, 102);  // audio just below min_audio
    lc.observe("10.0.0.1:4", channel_from_json(mic(80, 90, false)), 25, 102);
    EXPECT_TRUE(lc.record().passed.empty());
    lc.observe("10.0.0.1:1", channel_from_json(mic(25, 30)), 25, 103);
    lc.observe("10.0.0.1:1", channel_from_json(mic(90, 90)), 25, 104);  // already passed: time kept
    // Inner pairs that begin with a string make a JSON object, here card key to the time of
    // passing. The second good sample at 104 leaves 103 in place.
    EXPECT_EQ(lc.record().passed, Json({{"10.0.0.1:1", 103}}));

    Json st = lc.status(device_map_from_json(rig()), 105);
    EXPECT_EQ(st["pending"], Json({"10.0.0.2:1"}));
    // This passes the last pending microphone, but the check ends only when status next compares
    // the rig with the passed list, so the end is stamped 107 and not 106.
    lc.observe("10.0.0.2:1", channel_from_json(mic(60, 60)), 25, 106);
    st = lc.status(device_map_from_json(rig()), 107);
    EXPECT_EQ(st["active"], false);
    EXPECT_EQ(st["ended"], Json({{"how", "auto"}, {"ts", 107}}));
    EXPECT_EQ(st["pending"], Json::array());
    // The inactive form, and the automatic end was saved.
    Json idle = lc.status(backends::DeviceMap{}, 108);
    // Compared as text to fix the exact form: once idle, only these three keys remain, and passed
    // shrinks to the card keys without their times.
    EXPECT_EQ(common::dump_json(idle),
              R"({"active": false, "ended": {"how": "auto", "ts": 107.0}, "passed": ["10.0.0.1:1", "10.0.0.2:1"]})");
    // No save is called anywhere in this test; the ending reaches a new object through the folder
    // alone.
    LineCheck again(dir.path());
    again.load();
    EXPECT_FALSE(again.record().active);
    EXPECT_EQ(again.record().ended["how"], "auto");
}

// An empty pending list counts as finished only if there were microphones to check. Without that,
// a check over an empty rig would end at its first status.
TEST(LineCheck, NoMicrophonesNeverEndsByItself) {
    support::TempDir dir;
    LineCheck lc(dir.path());
    lc.start("20", 1);
    EXPECT_EQ(lc.status(backends::DeviceMap{}, 2)["active"], true);
}

TEST(LineCheck, RunningCheckResumesAfterRestart) {
    support::TempDir dir;
    {
        // This object is gone before the next one loads, so the start and the pass must have been
        // stored without being asked for.
        LineCheck lc(dir.path());
        lc.start("40", 100);
        lc.observe("10.0.0.2:1", channel_from_json(mic(80, 50)), 25, 101);
    }
    LineCheck lc(dir.path());
    lc.load();
    LineCheckRecord rec = lc.record();
    EXPECT_TRUE(rec.active);
    EXPECT_EQ(rec.min_audio, 40);
    EXPECT_EQ(rec.started, 100);
    EXPECT_EQ(rec.passed, Json({{"10.0.0.2:1", 101}}));
    // Pending is worked out from the rig and the restored passes, so the microphone heard before
    // the restart is not asked for again.
    EXPECT_EQ(lc.status(device_map_from_json(rig()), 102)["pending"], Json({"10.0.0.1:1"}));
    lc.stop("manual", 103);
    // The later stop replaces the time of the first, so the file holds 104.
    lc.stop("manual", 104);   // a stop while idle still records the ending
    LineCheck after(dir.path());
    after.load();
    EXPECT_FALSE(after.record().active);
    EXPECT_EQ(after.record().ended, Json({{"how", "manual"}, {"ts", 104}}));
}

// The whole file describes a running check, so a cut one must not be taken for it: load leaves the
// record inactive at every length, the empty file included.
TEST(LineCheck, DamagedFileKeepsDefaults) {
    support::TempDir dir;
    LineCheck lc(dir.path());
    lc.start("40", 100);
    std::string full = *common::read_file(dir.path() / "linecheck.json");
    for (size_t n = 0; n < full.size(); ++n) {
        support::write_text(dir.path() / "linecheck.json", full.substr(0, n));
        LineCheck fresh(dir.path());
        fresh.load();
        EXPECT_FALSE(fresh.record().active) << n;
    }
}

// The demo rig depends on the time it is asked for, so the count below holds for 1000 s only.
TEST(LineCheck, DemoRigPendingSkipsInEarChannels) {
    support::TempDir dir;
    LineCheck lc(dir.path());
    lc.start("20", 1000);
    Json st = lc.status(backends::demo_status_at(1000.0), 1000);
    // rfind with start 0 can match only at the beginning, so a result of 0 would mean the key
    // belongs to the in-ear unit.
    for (const auto& key : st["pending"]) EXPECT_NE(key.get<std::string>().rfind("10.10.20.40:", 0), 0u) << key;
    // Also guards the loop above, which would pass on an empty list.
    EXPECT_EQ(st["pending"].size(), 6u);   // AD4D 2, ULXD4Q 3, SLXD4 1 (online at 1000 s)
}

}  // namespace
}  // namespace show
