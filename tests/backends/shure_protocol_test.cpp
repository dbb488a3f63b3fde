/*
 * Checks how the raw text stream of a Shure unit becomes device state, and which commands go back
 * at what time. Received text is added to a caller-owned buffer by append_capped, cut_messages
 * takes the finished messages out of it, and apply_message changes a ShureUnit with one message at
 * a given time. The helpers turn a Json device into such a unit and back, so most tests feed
 * messages and compare Json. SessionTimer is driven with made-up clock values, so its polls and
 * refreshes are tested without waiting.
 */
#include "backends/shure_protocol.h"

#include <gtest/gtest.h>

#include "backends/record_json.h"

namespace backends {
namespace {

// Several tests expect _feed to hand this record back unchanged. It must therefore hold just what
// device_json writes for a unit without channels; an extra key that the record does not carry
// would break those comparisons.
Json _device(const std::string& model = "ULXD4Q") {
    Json d = Json::object();
    d["ip"] = "10.0.0.2";
    d["model"] = model;
    d["device_id"] = "Shure Device";
    d["online"] = true;
    d["channels"] = Json::object();
    return d;
}

// The unit as these tests read it: its published record with the bay count beside it.
ShureUnit _unit(const Json& d) {
    ShureUnit u;
    u.rec = device_from_json(d["ip"].get<std::string>(), d);
    // The bay count is optional: without the key it stays unset, which _json tells apart from a
    // number.
    if (d.contains("num_bays")) u.num_bays = d["num_bays"].get<int>();
    u.num_bays_locked = d.value("num_bays_locked", false);
    return u;
}

// The reverse of _unit. The bay keys are written only when set, so a unit without them still
// equals _device(), and a result can be fed in again as the next starting state, as the charger
// checks do.
Json _json(const ShureUnit& u) {
    Json d = device_json(u.rec);
    if (u.num_bays) d["num_bays"] = *u.num_bays;
    if (u.num_bays_locked) d["num_bays_locked"] = true;
    return d;
}

// Applies the messages in order, all at the same time t, so no held audio peak decays between
// them. Messages come without their angle brackets, the form in which cut_messages delivers them.
Json _feed(const Json& d, const std::vector<std::string>& messages, double t = 100.0) {
    ShureUnit u = _unit(d);
    for (const auto& m : messages) apply_message(u, m, t);
    return _json(u);
}

// The stream mixes what a read can hold: noise before a message, brackets with and without inner
// spaces, line ends between messages, text after a closing bracket and an unfinished message at
// the end.
TEST(ShureFraming, CutsMessagesAtEverySplitOfTheStream) {
    const std::string stream =
        "noise< REP 1 CHAN_NAME {Vox 1          } >\r\n<SAMPLE 1 ALL AX 070 040>\r\n"
        "< REP 2 FREQUENCY 0578350 >trailing< REP 3 CHAN";
    const std::vector<std::string> want = {"REP 1 CHAN_NAME {Vox 1          }", "SAMPLE 1 ALL AX 070 040",
                                           "REP 2 FREQUENCY 0578350"};
    // The first and last splits make one of the two reads empty, which must not disturb the result
    // either.
    for (size_t split = 0; split <= stream.size(); ++split) {
        std::string buffer;
        std::vector<std::string> got;
        for (auto part : {stream.substr(0, split), stream.substr(split)}) {
            append_capped(buffer, part);
            for (auto& m : cut_messages(buffer)) got.push_back(m);
        }
        EXPECT_EQ(got, want) << "split at " << split;
        // The unfinished message stays from its opening bracket on, so a later read can complete
        // it, while the noise and "trailing" are gone.
        EXPECT_EQ(buffer, "< REP 3 CHAN") << "split at " << split;
    }
}

// Here the messages touch each other with no line end between them, so the brackets alone must
// separate them.
TEST(ShureFraming, SplitMessageIsHandledOnceAfterTheSecondRead) {
    const std::string stream = "< REP 1 CHAN_NAME {Lead Vox   } >< SAMPLE 1 ALL AX 070 040 >< REP 1 FREQUENCY 0507150 >";
    const Json whole = _feed(_device(), {"REP 1 CHAN_NAME {Lead Vox   }", "SAMPLE 1 ALL AX 070 040", "REP 1 FREQUENCY 0507150"});
    for (size_t split = 0; split <= stream.size(); ++split) {
        ShureUnit d = _unit(_device());
        std::string buffer;
        // The count is needed beside the state comparison: applying the same message twice at the
        // same time could leave the same state and go unnoticed.
        int handled = 0;
        for (auto part : {stream.substr(0, split), stream.substr(split)}) {
            append_capped(buffer, part);
            for (auto& m : cut_messages(buffer)) {
                apply_message(d, m, 100.0);
                ++handled;
            }
        }
        EXPECT_EQ(handled, 3) << split;
        EXPECT_EQ(_json(d), whole) << split;
    }
}

// A stream that never closes its bracket must not grow the buffer without limit, and reading must
// recover once a proper message arrives.
TEST(ShureFraming, BufferWithoutClosingBracketIsCapped) {
    std::string buffer;
    // One bracket plus BUFFER_MAX_CHARS - 1 letters fills the buffer exactly to the limit.
    append_capped(buffer, "<" + std::string(BUFFER_MAX_CHARS - 1, 'x'));
    EXPECT_EQ(buffer.size(), BUFFER_MAX_CHARS);   // at the cap: kept whole
    EXPECT_TRUE(cut_messages(buffer).empty());
    append_capped(buffer, "y");
    ASSERT_EQ(buffer.size(), BUFFER_KEEP_CHARS);   // one past it: only the tail stays
    EXPECT_EQ(buffer.back(), 'y');
    // The cut dropped the opening bracket at the front, so the kept tail is only noise. The next
    // bracket starts a fresh message and the noise before it is discarded.
    append_capped(buffer, "<REP 1 QUAL 3>");
    EXPECT_EQ(cut_messages(buffer), std::vector<std::string>{"REP 1 QUAL 3"});
}

TEST(ShureFraming, DropsNonAsciiBytesAndEncodesCommands) {
    // The literal is split before B because B is a hex digit and would otherwise be read as part
    // of the \xA9 escape.
    EXPECT_EQ(ascii_only("A\xC3\xA9" "B\xFF"), "AB");
    // The opening write is three identity queries followed by the same two commands that
    // refresh_write sends.
    EXPECT_EQ(opening_write(),
              "< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n< GET 0 ALL >\r\n< SET 0 METER_RATE 100 >\r\n");
    EXPECT_EQ(refresh_write(), "< GET 0 ALL >\r\n< SET 0 METER_RATE 100 >\r\n");
    // A numbered channel gets its own command and then one for channel 0. With no channel, or with
    // 0 itself, only the channel 0 command is sent, not a duplicate.
    EXPECT_EQ(flash_write(2, true), "< SET 2 FLASH ON >\r\n< SET 0 FLASH ON >\r\n");
    EXPECT_EQ(flash_write(2, false), "< SET 2 FLASH OFF >\r\n< SET 0 FLASH OFF >\r\n");
    EXPECT_EQ(flash_write(std::nullopt, true), "< SET 0 FLASH ON >\r\n");
    EXPECT_EQ(flash_write(0, true), "< SET 0 FLASH ON >\r\n");
}

// The field count and the antenna text select the layout. With an antenna, RF is the raw value
// minus 128, so 070 gives -58; in the numeric layouts it is minus 120, so 020 gives -100. The long
// layout reports the stronger of its two RF values: 040 and 045 give -75, 050 and 010 give -70.
TEST(ShureSamples, EachFamilyLayoutScalesItsFields) {
    struct Case {
        std::string message;
        std::string channel;
        Json want;   // keys that must hold these values
    };
    // XX forces the RF level to 0, though the same raw 040 gives 28 with AX. For that 28, 0.28 *
    // 100 lands slightly above 28 in doubles, so simply rounding up would show 29.
    const Case cases[] = {
        {"SAMPLE 1 ALL AX 070 040", "1",
         {{"antenna", "AX"}, {"rf_dbm", -58}, {"rf_level", 100}, {"audio_level", 80}, {"q_level", "N/A"}, {"online", true}}},
        {"SAMPLE 1 ALL xb 090 050", "1", {{"antenna", "XB"}, {"rf_dbm", -38}, {"rf_level", 100}, {"audio_level", 100}}},
        {"SAMPLE 1 ALL XX 040 030", "1", {{"antenna", "XX"}, {"rf_level", 0}, {"rf_dbm", -88}, {"audio_level", 60}}},
        {"SAMPLE 1 ALL AX 040 030", "1", {{"rf_level", 28}, {"rf_dbm", -88}}},   // 7/25: 28, not 29
        {"SAMPLE 2 ALL 04 000 100 000 000 000 040 000 045", "2",
         {{"q_level", 4}, {"rf_dbm", -75}, {"rf_level", 80}, {"audio_level", 60}, {"online", true}}},
        {"SAMPLE 2 ALL 07 000 100 000 000 000 050 000 010", "2", {{"q_level", "N/A"}, {"rf_dbm", -70}, {"rf_level", 100}}},
        {"SAMPLE 1 ALL 100 090 050", "1", {{"rf_dbm", -70}, {"rf_level", 100}, {"audio_level", 60}, {"q_level", "N/A"}}},
        {"SAMPLE 1 ALL 060 000 020", "1", {{"rf_dbm", -100}, {"rf_level", 0}, {"audio_level", 0}}},
    };
    for (const auto& c : cases) {
        Json d = _feed(_device(), {c.message});
        // d is not const, so indexing a missing channel would insert a null one. The ASSERT stops
        // with the message text before that happens.
        ASSERT_TRUE(d["channels"].contains(c.channel)) << c.message;
        const Json& ch = d["channels"][c.channel];
        for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(ch[it.key()], it.value()) << c.message << " " << it.key();
        // A sample carries neither name nor frequency, so a channel first seen through one keeps
        // the default for both.
        EXPECT_EQ(ch["name"], "Ch " + c.channel);
        EXPECT_EQ(ch["frequency"], "---.--- MHz");
    }
}

// A sample is checked as a whole before anything is stored: one bad digit, even in the middle of
// the long layout, must not create the channel. Replies differ, since a bad value there still
// creates it.
TEST(ShureSamples, MalformedSamplesChangeNothing) {
    for (const std::string m : {"SAMPLE 1 ALL AX 07x 040", "SAMPLE 1 XYZ AX 070 040", "SAMPLE 1 ALL 10 20",
                                "SAMPLE x ALL AX 070 040", "SAMPLE 1 ALL 100 000 05x", "SAMPLE",
                                "SAMPLE 2 ALL 04 000 1z0 000 000 000 040 000 045"}) {
        EXPECT_EQ(_feed(_device(), {m}), _device()) << m;
    }
}

// The held level falls by 65 per second: half a second takes 32.5 off 80, and 47.5 is cut down to
// 47. Two seconds later the held value has fallen below the new reading, so the reading of 10
// shows.
TEST(ShureSamples, AudioPeakIsHeldAndDecays) {
    ShureUnit d = _unit(_device());
    apply_message(d, "SAMPLE 1 ALL AX 070 040", 100.0);   // 80
    apply_message(d, "SAMPLE 1 ALL AX 070 005", 100.5);   // instantaneous 10, held 80 - 32.5
    EXPECT_EQ(_json(d)["channels"]["1"]["audio_level"], 47);
    apply_message(d, "SAMPLE 1 ALL AX 070 005", 102.5);
    EXPECT_EQ(_json(d)["channels"]["1"]["audio_level"], 10);
}

// Each case starts from a fresh device, so fields cannot leak from one message into the next. Only
// the listed keys are compared.
TEST(ShureReplies, ChannelPropertiesSetTheirFields) {
    struct Case {
        std::string message;
        std::string channel;
        Json want;
    };
    // The limits are tested from both sides: 5 bars is a reading and 6 is not, 65532 minutes is
    // kept and 65533 is not, and a charge of 101 becomes null. A frequency puts its last three
    // digits after the point, so 0578350 reads 578.350, while text that is no number passes
    // through as it came.
    const Case cases[] = {
        {"REP 1 CHAN_NAME {Vox 1                          }", "1", {{"name", "Vox 1"}}},
        {"REP 1 CHAN_NAME Lead  Vox ", "1", {{"name", "Lead  Vox"}}},
        {"REP 1 FREQUENCY 0578350", "1", {{"frequency", "578.350 MHz"}}},
        {"REP 1 FREQUENCY 0000000", "1", {{"frequency", "---.--- MHz"}}},
        {"REP 1 FREQUENCY ABCDEF", "1", {{"frequency", "ABCDEF"}}},
        {"REP 1 BATT_BARS 005", "1", {{"battery", 5}}},
        {"REP 1 BATT_BARS 006", "1", {{"battery", "N/A"}}},
        {"REP 1 TX_BATT_BARS 255", "1", {{"battery", "N/A"}}},
        {"REP 1 BATT_RUN_TIME 65535", "1", {{"battery_runtime", "N/A"}}},
        {"REP 1 BATT_RUN_TIME 65533", "1", {{"battery_runtime", "N/A"}}},
        {"REP 1 BATT_RUN_TIME 65532", "1", {{"battery_runtime", 65532}}},
        {"REP 1 TX_BATT_MINS 00123", "1", {{"battery_runtime", 123}}},
        {"REP 1 TX_BATT_RUN_TIME abc", "1", {{"battery_runtime", "N/A"}}},
        {"REP 2 QUAL 004", "2", {{"q_level", 4}}},
        {"REP 2 CHAN_QUALITY 6", "2", {{"q_level", "N/A"}}},
        {"REP 1 INT_DET detected", "1", {{"interference", true}}},
        {"REP 1 INT_DET NONE", "1", {{"interference", false}}},
        {"REP 1 RF_MUTE ON", "1", {{"iem", true}, {"on_air", false}, {"rf_level", 0}}},
        {"REP 1 RF_MUTE OFF", "1", {{"iem", true}, {"on_air", true}, {"rf_level", 100}}},
        {"REP 2 RF_TX_LVL 100", "2", {{"iem", true}, {"tx_power", "100 mW"}, {"battery", "N/A"}, {"q_level", "N/A"}, {"online", true}}},
        {"REP 3 BATT_DETECTED NO", "3",
         {{"detected", "NO"}, {"name", "Bay 3 (Empty)"}, {"battery", "N/A"}, {"charge_percent", 0},
          {"charge_status", "Empty"}, {"online", false}}},
        {"REP 3 BATT_DETECTED yes", "3", {{"detected", "YES"}, {"name", "Bay 3"}, {"online", true}}},
        {"REP 1 BATT_CHARGE 050", "1", {{"charge_percent", 50}}},
        {"REP 1 BATT_CHARGE 101", "1", {{"charge_percent", nullptr}}},
        {"REP 1 BATT_STATE Charging", "1", {{"charge_status", "Charging"}}},
        {"REP 1 BATT_TIME_TO_FULL 00045", "1", {{"time_to_full", 45}}},
        {"REP 01 BATT_BARS 3", "1", {{"battery", 3}}},   // leading zeros in the channel too
    };
    for (const auto& c : cases) {
        Json d = _feed(_device(), {c.message});
        ASSERT_TRUE(d["channels"].contains(c.channel)) << c.message;
        const Json& ch = d["channels"][c.channel];
        for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(ch[it.key()], it.value()) << c.message << " " << it.key();
    }
}

TEST(ShureReplies, BadValuesOnlyCreateTheChannel) {
    // The channel and property are readable here, so the channel comes into being, but an
    // unusable, unknown or missing value leaves it at its defaults.
    for (const std::string m : {"REP 1 BATT_BARS x", "REP 1 QUAL ?", "REP 1 BATT_CHARGE n", "REP 1 BATT_TIME_TO_FULL -",
                                "REP 1 SLOT_SHOWLINK_STATUS 1 x", "REP 1 SOMETHING_NEW 5", "REP 1 FREQUENCY"}) {
        Json d = _feed(_device(), {m});
        ASSERT_TRUE(d["channels"].contains("1")) << m;
        // Comparing the whole channel shows that no field was touched, which checking a single key
        // would not.
        EXPECT_EQ(d["channels"]["1"], channel_json(default_channel(1))) << m;
    }
    // Without a positive channel number and a property name, not even the channel is created.
    // Channel 0 addresses the unit, so it must not show up as a channel of its own.
    for (const std::string m : {"", "REP", "REP X CHAN_NAME {A}", "ERR 1 CHAN_NAME {A}", "REP 1", "GARBAGE",
                                "REP 0 FLASH ON", "REP 0 METER_RATE 00100", "REP -1 CHAN_NAME {A}",
                                "SAMPLE 0 ALL AX 070 040"}) {
        EXPECT_EQ(_feed(_device(), {m}), _device()) << "'" << m << "'";
    }
}

TEST(ShureReplies, UnitIdentityAndModel) {
    Json d = _feed(_device("Shure Receiver (Configured)"), {"REP MODEL {AD4D                     }", "REP DEVICE_ID {Stage Left   }"});
    EXPECT_EQ(d["model"], "AD4D");
    EXPECT_EQ(d["device_id"], "Stage Left");
    // An error or blank reply must not wipe out a model that is already known. Both checks start
    // from the same d.
    EXPECT_EQ(_feed(d, {"REP MODEL {ERROR}"})["model"], "AD4D");
    EXPECT_EQ(_feed(d, {"REP MODEL {   }"})["model"], "AD4D");
    // A value without braces loses only its outer spaces; the double space inside stays.
    EXPECT_EQ(_feed(d, {"REP DEVICE_NAME Rack  B "})["device_id"], "Rack  B");

    // Name, id and model replies recompute a charger's bays unless discovery locked them.
    Json charger = _feed(_device("Shure Device"), {"REP MODEL {SBC220}", "REP DEVICE_ID {Charger 3UP}"});
    EXPECT_EQ(charger["num_bays"], 6);
    // The count of 6 from the previous step is fed in again, so this shows that a new id
    // recomputes the bays instead of keeping the old number.
    charger = _feed(charger, {"REP DEVICE_ID {Charger}"});
    EXPECT_EQ(charger["num_bays"], 4);
    // With the lock set, even an id containing 4UP leaves the count at 2.
    charger["num_bays"] = 2;
    charger["num_bays_locked"] = true;
    EXPECT_EQ(_feed(charger, {"REP DEVICE_ID {Charger 4UP}"})["num_bays"], 2);
}

// Strength and slot status arrive as separate replies in either order, so the result must be
// worked out again after each. The active slot decides; if it has no strength yet, or no slot is
// active, a strength counts only when exactly one slot has a usable one.
TEST(ShureReplies, ShowLinkFollowsTheActiveSlot) {
    struct Case {
        std::vector<std::string> messages;
        Json want;
    };
    // In the last case 6 is out of range, so slot 1 with 5 is the only candidate left. With 3 and
    // 5 both usable and no active slot the choice is open, and the result is null.
    const Case cases[] = {
        {{"REP 1 SLOT_STATUS 1 linked.active", "REP 1 SLOT_SHOWLINK_STATUS 1 4"}, 4},
        {{"REP 1 SLOT_SHOWLINK_STATUS 1 4", "REP 1 SLOT_STATUS 1 LINKED.ACTIVE"}, 4},
        // Active slot without a strength yet: the only slot that has one.
        {{"REP 1 SLOT_STATUS 2 LINKED.ACTIVE", "REP 1 SLOT_SHOWLINK_STATUS 1 3"}, 3},
        // Active slot with an unusable strength: no fallback.
        {{"REP 1 SLOT_STATUS 1 LINKED.ACTIVE", "REP 1 SLOT_SHOWLINK_STATUS 1 255", "REP 1 SLOT_SHOWLINK_STATUS 2 3"}, nullptr},
        {{"REP 1 SLOT_SHOWLINK_STATUS 1 3", "REP 1 SLOT_SHOWLINK_STATUS 2 5"}, nullptr},   // two candidates
        {{"REP 1 SLOT_SHOWLINK_STATUS 1 0"}, nullptr},
        {{"REP 1 SLOT_SHOWLINK_STATUS 1 5", "REP 1 SLOT_SHOWLINK_STATUS 2 6"}, 5},
    };
    for (const auto& c : cases) {
        Json d = _feed(_device("AD4D"), c.messages);
        EXPECT_EQ(d["channels"]["1"]["showlink"], c.want) << c.messages.back();
    }
    Json d = _feed(_device("AD4D"), {"REP 1 SLOT_STATUS 1"});   // too short
    // Asked with contains, because indexing would insert the key as null and hide whether it was
    // absent.
    EXPECT_FALSE(d["channels"]["1"].contains("showlink"));
}

// AD4D and ADTD differ by one letter yet belong to different families, so the shared start of a
// name decides nothing. A model that matches no rule, including an empty one, counts as a
// receiver.
TEST(ShureFamily, ToldByTheModel) {
    struct Case {
        const char* model;
        ShureFamily want;
    };
    const Case cases[] = {
        {"SBC220", ShureFamily::charger},   {"SBRC", ShureFamily::charger},     {"Battery charger", ShureFamily::charger},
        {"P10T", ShureFamily::iem},         {"PSM1000", ShureFamily::iem},      {"ADTQ", ShureFamily::iem},
        {"ADTD", ShureFamily::iem},         {"AD4D", ShureFamily::receiver},    {"ULXD4Q", ShureFamily::receiver},
        {"", ShureFamily::receiver},        {"sbc220", ShureFamily::receiver},   // the charger test is case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(family_of(c.model), c.want) << c.model;
}

// Intervals must be exceeded, not just reached, and each is measured from the last time its action
// was due. All commands of one poll are joined into a single write, which is why the sizes are 1.
TEST(ShureSession, RefreshAndFamilyPollsFollowTheirCadence) {
    SessionTimer timer(1000.0);
    PollInputs receiver{ShureFamily::receiver, 8, {}};
    EXPECT_TRUE(timer.due_writes(1000.0, receiver).empty());   // no channel yet: nothing, but the poll counts
    receiver.channels = {"1", "2"};
    // Had the empty poll at 1000.0 not counted, this call would already send, since the channels
    // are known by now.
    EXPECT_TRUE(timer.due_writes(1008.0, receiver).empty());   // not more than 8 s yet
    EXPECT_EQ(timer.due_writes(1008.1, receiver),
              std::vector<std::string>{"< GET 1 BATT_RUN_TIME >\r\n< GET 1 TX_BATT_MINS >\r\n"
                                       "< GET 2 BATT_RUN_TIME >\r\n< GET 2 TX_BATT_MINS >\r\n"});
    // The last poll was at 1008.1, so this one is long due, while the refresh stands at exactly 60
    // s since the timer's start. The poll is thereby used up, leaving only the refresh at 1060.1.
    auto at_60 = timer.due_writes(1060.0, receiver);
    ASSERT_EQ(at_60.size(), 1u);
    EXPECT_NE(at_60[0], refresh_write());   // the poll only: the refresh waits for more than 60 s
    auto writes = timer.due_writes(1060.1, receiver);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], refresh_write());   // refresh only after more than 60 s

    SessionTimer iem(0.0);
    PollInputs rack{ShureFamily::iem, 8, {}};
    // The first poll needs no waiting time. It asks for channels 1 and 2 although the channel list
    // is empty and the bay count is 8, so neither input shapes this poll.
    EXPECT_EQ(iem.due_writes(0.5, rack),
              std::vector<std::string>{"< GET 1 RF_MUTE >\r\n< GET 2 RF_MUTE >\r\n< GET 1 RF_TX_LVL >\r\n< GET 2 RF_TX_LVL >\r\n"});
    EXPECT_TRUE(iem.due_writes(1.5, rack).empty());
    EXPECT_EQ(iem.due_writes(1.6, rack).size(), 1u);

    SessionTimer charger(0.0);
    // For a charger the bay count drives the poll: 2 bays with five queries each, with no channel
    // needing to be known first.
    PollInputs bays{ShureFamily::charger, 2, {}};
    auto first = charger.due_writes(0.0, bays);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0],
              "< GET 1 BATT_DETECTED >\r\n< GET 1 BATT_CHARGE >\r\n< GET 1 BATT_BARS >\r\n< GET 1 BATT_STATE >\r\n"
              "< GET 1 BATT_TIME_TO_FULL >\r\n< GET 2 BATT_DETECTED >\r\n< GET 2 BATT_CHARGE >\r\n< GET 2 BATT_BARS >\r\n"
              "< GET 2 BATT_STATE >\r\n< GET 2 BATT_TIME_TO_FULL >\r\n");
    // Chargers wait for more than 4 s between polls.
    EXPECT_TRUE(charger.due_writes(4.0, bays).empty());
    EXPECT_EQ(charger.due_writes(4.1, bays).size(), 1u);
}

}  // namespace
}  // namespace backends
