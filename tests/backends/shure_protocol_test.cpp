/*
 * Checks the Shure text protocol in both directions without a connection. Incoming bytes go
 * through append_capped and cut_messages, which leave an unfinished message in the buffer, and
 * apply_message then changes one ShureUnit. Outgoing commands depend on the unit's family and on
 * the times passed to SessionTimer, so the tests choose the clock themselves. Most expectations
 * are JSON records, with _unit and _json converting to and from the working unit. A timer must be
 * given connect_write before its due_writes, as a session would do.
 */
#include "backends/shure_protocol.h"

#include <gtest/gtest.h>

#include "backends/record_json.h"

namespace backends {
namespace {

// The starting record: an online unit with no channels, so that a channel seen later was made by a
// message.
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
    // An absent count stays unset, as for a unit whose size is not known yet.
    if (d.contains("num_bays")) u.num_bays = d["num_bays"].get<int>();
    u.num_bays_locked = d.value("num_bays_locked", false);
    return u;
}

// The count and the lock are written only when they are set, so a unit that no message has changed
// compares equal to the record it was made from.
Json _json(const ShureUnit& u) {
    Json d = device_json(u.rec);
    if (u.num_bays) d["num_bays"] = *u.num_bays;
    if (u.num_bays_locked) d["num_bays_locked"] = true;
    return d;
}

// Builds a new unit from the record, so only what the JSON carries passes from one call to the
// next. Tests that depend on other state, such as the held audio peak, keep one ShureUnit over
// their messages.
Json _feed(const Json& d, const std::vector<std::string>& messages, double t = 100.0) {
    ShureUnit u = _unit(d);
    for (const auto& m : messages) apply_message(u, m, t);
    return _json(u);
}

TEST(ShureFraming, CutsMessagesAtEverySplitOfTheStream) {
    const std::string stream =
        "noise< REP 1 CHAN_NAME {Vox 1          } >\r\n<SAMPLE 1 ALL AX 070 040>\r\n"
        "< REP 2 FREQUENCY 0578350 >trailing< REP 3 CHAN";
    // Text outside the brackets is dropped, and so are the spaces just inside them, while the
    // padding between braces stays. The fourth message has no end yet and must not appear.
    const std::vector<std::string> want = {"REP 1 CHAN_NAME {Vox 1          }", "SAMPLE 1 ALL AX 070 040",
                                           "REP 2 FREQUENCY 0578350"};
    // Both ends are included, so one of the two reads may be empty.
    for (size_t split = 0; split <= stream.size(); ++split) {
        std::string buffer;
        std::vector<std::string> got;
        for (auto part : {stream.substr(0, split), stream.substr(split)}) {
            append_capped(buffer, part);
            for (auto& m : cut_messages(buffer)) got.push_back(m);
        }
        EXPECT_EQ(got, want) << "split at " << split;
        // The unfinished message stays, but the noise before it is gone.
        EXPECT_EQ(buffer, "< REP 3 CHAN") << "split at " << split;
    }
}

TEST(ShureFraming, SplitMessageIsHandledOnceAfterTheSecondRead) {
    const std::string stream = "< REP 1 CHAN_NAME {Lead Vox   } >< SAMPLE 1 ALL AX 070 040 >< REP 1 FREQUENCY 0507150 >";
    // The result of applying the three messages directly is the reference for each split.
    const Json whole = _feed(_device(), {"REP 1 CHAN_NAME {Lead Vox   }", "SAMPLE 1 ALL AX 070 040", "REP 1 FREQUENCY 0507150"});
    for (size_t split = 0; split <= stream.size(); ++split) {
        ShureUnit d = _unit(_device());
        std::string buffer;
        int handled = 0;
        for (auto part : {stream.substr(0, split), stream.substr(split)}) {
            append_capped(buffer, part);
            for (auto& m : cut_messages(buffer)) {
                apply_message(d, m, 100.0);
                ++handled;
            }
        }
        // The count catches a message applied twice, which the comparison of records below could
        // miss because repeating a reply leaves the same values.
        EXPECT_EQ(handled, 3) << split;
        EXPECT_EQ(_json(d), whole) << split;
    }
}

TEST(ShureFraming, BufferWithoutClosingBracketIsCapped) {
    std::string buffer;
    // One bracket and one less than the cap of x gives exactly the cap.
    append_capped(buffer, "<" + std::string(BUFFER_MAX_CHARS - 1, 'x'));
    EXPECT_EQ(buffer.size(), BUFFER_MAX_CHARS);   // at the cap: kept whole
    EXPECT_TRUE(cut_messages(buffer).empty());
    append_capped(buffer, "y");
    ASSERT_EQ(buffer.size(), BUFFER_KEEP_CHARS);   // one past it: only the tail stays
    EXPECT_EQ(buffer.back(), 'y');
    // The opening bracket went with the dropped front, so the leftover tail is plain noise and the
    // next whole message is still found.
    append_capped(buffer, "<REP 1 QUAL 3>");
    EXPECT_EQ(cut_messages(buffer), std::vector<std::string>{"REP 1 QUAL 3"});
}

TEST(ShureFraming, BracedValuesMayHoldBracketsAndTheRestIsKept) {
    // A name holding ">" and "<" ends at the ">" after its closing brace, at every split.
    const std::string stream = "< REP 1 CHAN_NAME {Vox>1 <B>     } >< REP 1 FREQUENCY 0507150 >< REP 2 CHAN_NAME {a>";
    // Includes splits inside the braces, where the ">" of the name arrives before the "}" and must
    // not end the message.
    for (size_t split = 0; split <= stream.size(); ++split) {
        std::string buffer;
        std::vector<std::string> got;
        for (auto part : {stream.substr(0, split), stream.substr(split)}) {
            append_capped(buffer, part);
            for (auto& m : cut_messages(buffer)) got.push_back(m);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"REP 1 CHAN_NAME {Vox>1 <B>     }", "REP 1 FREQUENCY 0507150"})) << split;
        EXPECT_EQ(buffer, "< REP 2 CHAN_NAME {a>") << "an open brace waits for its end: " << split;
    }
    // The padding is trimmed from the name, but the brackets within it are kept.
    EXPECT_EQ(_feed(_device(), {"REP 1 CHAN_NAME {Vox>1 <B>     }"})["channels"]["1"]["name"], "Vox>1 <B>");

    // A "{" that no "}" follows within a value's length is text, so the stream goes on.
    std::string buffer = "< REP 1 CHAN_NAME {broken >" + std::string(BRACE_MAX_CHARS, ' ') + "< REP 1 QUAL 3 >";
    // With the brace taken as text, the first message ends at its own ">" and the second is cut as
    // usual; the spaces between them are discarded.
    EXPECT_EQ(cut_messages(buffer), (std::vector<std::string>{"REP 1 CHAN_NAME {broken", "REP 1 QUAL 3"}));
    EXPECT_EQ(buffer, "");
}

TEST(ShureFraming, DropsNonAsciiBytesAndEncodesCommands) {
    // The literal is split because "B" is a hex digit and would join the escape before it. Both
    // bytes of the accented letter go, not just the first.
    EXPECT_EQ(ascii_only("A\xC3\xA9" "B\xFF"), "AB");
    // A flash on a channel is followed by the same command for channel 0, the whole unit. With no
    // channel, or with channel 0, that command is sent once and not twice.
    EXPECT_EQ(flash_write(2, true), "< SET 2 FLASH ON >\r\n< SET 0 FLASH ON >\r\n");
    EXPECT_EQ(flash_write(2, false), "< SET 2 FLASH OFF >\r\n< SET 0 FLASH OFF >\r\n");
    EXPECT_EQ(flash_write(std::nullopt, true), "< SET 0 FLASH ON >\r\n");
    EXPECT_EQ(flash_write(0, true), "< SET 0 FLASH ON >\r\n");
}

TEST(ShureSamples, EachFamilyLayoutScalesItsFields) {
    struct Case {
        std::string message;
        std::string channel;
        Json want;   // keys that must hold these values
    };
    // In the AX layout RF is the field less 128: 070 is -58 dBm. In the longer and the
    // three-number layouts it is less 120: 045 is -75. The RF level runs from -95 dBm at 0 to -70
    // at 100, so -75 gives 20/25, or 80, and stronger signals stay at 100. Audio doubles the AX
    // field, 040 to 80; elsewhere 100 less 120 is -20 dB, which gives 60. Antenna XX sets the RF
    // level to 0 whatever the RSSI.
    const Case cases[] = {
        {"SAMPLE 1 ALL AX 070 040", "1",
         {{"antenna", "AX"}, {"rf_dbm", -58}, {"rf_level", 100}, {"audio_level", 80}, {"q_level", "N/A"}, {"online", true}}},
        {"SAMPLE 1 ALL xb 090 050", "1", {{"antenna", "XB"}, {"rf_dbm", -38}, {"rf_level", 100}, {"audio_level", 100}}},
        {"SAMPLE 1 ALL XX 040 030", "1", {{"antenna", "XX"}, {"rf_level", 0}, {"rf_dbm", -88}, {"audio_level", 60}}},
        {"SAMPLE 1 ALL AX 040 030", "1", {{"rf_level", 28}, {"rf_dbm", -88}}},   // 7/25: 28, not 29
        {"SAMPLE 2 ALL 04 000 100 000 000 000 040 000 045", "2",
         {{"q_level", 4}, {"rf_dbm", -75}, {"rf_level", 80}, {"audio_level", 60}, {"online", true}}},
        {"SAMPLE 2 ALL 255 000 100 000 000 000 050 000 010", "2", {{"q_level", "N/A"}, {"rf_dbm", -70}, {"rf_level", 100}}},
        // Quadversity: antennas C and D count too; the strongest of the four is the RF.
        {"SAMPLE 1 ALL 005 031 102 102 BBBB 31 040 31 041 31 045 31 050", "1", {{"rf_dbm", -70}, {"rf_level", 100}, {"q_level", 5}}},
        {"SAMPLE 1 ALL 005 031 102 102 BB 31 040 31 041 31 045 31 050", "1", {{"rf_dbm", -79}}},   // two antennas: A and B
        // No transmitter: quality 255, antennas XX, levels 000.
        {"SAMPLE 1 ALL 255 000 000 000 XX 00 000 00 000", "1", {{"q_level", "N/A"}, {"rf_level", 0}, {"audio_level", 0}}},
        {"SAMPLE 1 ALL 255 000 000 000 XX 00 040 00 040", "1", {{"rf_level", 0}, {"rf_dbm", -80}}},
        {"SAMPLE 1 ALL 100 090 050", "1", {{"rf_dbm", -70}, {"rf_level", 100}, {"audio_level", 60}, {"q_level", "N/A"}}},
        {"SAMPLE 1 ALL 060 000 020", "1", {{"rf_dbm", -100}, {"rf_level", 0}, {"audio_level", 0}}},
    };
    for (const auto& c : cases) {
        Json d = _feed(_device(), {c.message});
        ASSERT_TRUE(d["channels"].contains(c.channel)) << c.message;
        const Json& ch = d["channels"][c.channel];
        for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(ch[it.key()], it.value()) << c.message << " " << it.key();
        // A sample may be the first thing heard from a channel, which then gets its default name
        // and frequency.
        EXPECT_EQ(ch["name"], "Ch " + c.channel);
        EXPECT_EQ(ch["frequency"], "---.--- MHz");
    }
}

// One bad field rejects the whole sample, even where the rest is readable: "07x" also loses the
// audio 040 beside it. Nor is the channel created.
TEST(ShureSamples, MalformedSamplesChangeNothing) {
    for (const std::string m : {"SAMPLE 1 ALL AX 07x 040", "SAMPLE 1 XYZ AX 070 040", "SAMPLE 1 ALL 10 20",
                                "SAMPLE x ALL AX 070 040", "SAMPLE 1 ALL 100 000 05x", "SAMPLE",
                                "SAMPLE 2 ALL 04 000 1z0 000 000 000 040 000 045"}) {
        EXPECT_EQ(_feed(_device(), {m}), _device()) << m;
    }
}

TEST(ShureSamples, AudioPeakIsHeldAndDecays) {
    // One unit takes the three samples, since the decay depends on the peak and time of the one
    // before.
    ShureUnit d = _unit(_device());
    apply_message(d, "SAMPLE 1 ALL AX 070 040", 100.0);   // 80
    apply_message(d, "SAMPLE 1 ALL AX 070 005", 100.5);   // instantaneous 10, held 80 - 32.5
    // The peak falls by 65 a second, so half a second takes 32.5 from 80. The held 47.5 is above
    // the new 10 and is shown as 47.
    EXPECT_EQ(_json(d)["channels"]["1"]["audio_level"], 47);
    apply_message(d, "SAMPLE 1 ALL AX 070 005", 102.5);
    // Two seconds later the peak would have fallen by 130, below the level just measured, so the
    // measured 10 is shown.
    EXPECT_EQ(_json(d)["channels"]["1"]["audio_level"], 10);
}

TEST(ShureReplies, ChannelPropertiesSetTheirFields) {
    struct Case {
        std::string message;
        std::string channel;
        Json want;
    };
    // The reserved values start at a different point for each key: BATT_RUN_TIME at 65532,
    // TX_BATT_MINS at 65533, BATT_TIME_TO_FULL at 65529. The value just below each is an ordinary
    // number, and one shared limit would lose it. A frequency is in kHz, 0578350 giving 578.350
    // MHz, and zero means none is set. RF_MUTE tells the opposite of on_air: ON or 1 gives false
    // and an RF level of 0.
    const Case cases[] = {
        {"REP 1 CHAN_NAME {Vox 1                          }", "1", {{"name", "Vox 1"}}},
        {"REP 1 CHAN_NAME Lead  Vox ", "1", {{"name", "Lead  Vox"}}},
        {"REP 1 FREQUENCY 0578350", "1", {{"frequency", "578.350 MHz"}}},
        {"REP 1 FREQUENCY 0000000", "1", {{"frequency", "---.--- MHz"}}},
        {"REP 1 FREQUENCY ABCDEF", "1", {{"frequency", "ABCDEF"}}},
        {"REP 1 BATT_BARS 005", "1", {{"battery", 5}}},
        {"REP 1 TX_BATT_BARS 255", "1", {{"battery", "N/A"}}},
        {"REP 1 BATT_RUN_TIME 65535", "1", {{"battery_runtime", "N/A"}}},
        {"REP 1 BATT_RUN_TIME 65532", "1", {{"battery_runtime", "N/A"}}},   // unknown: the first reserved value
        {"REP 1 BATT_RUN_TIME 65531", "1", {{"battery_runtime", 65531}}},
        {"REP 1 TX_BATT_MINS 00123", "1", {{"battery_runtime", 123}}},
        {"REP 1 TX_BATT_MINS 65533", "1", {{"battery_runtime", "N/A"}}},
        {"REP 1 TX_BATT_MINS 65532", "1", {{"battery_runtime", 65532}}},
        {"REP 1 BATT_BARS 252", "1", {{"battery", "N/A"}}},
        {"REP 1 TX_BATT_RUN_TIME abc", "1", {{"battery_runtime", "N/A"}}},
        {"REP 2 QUAL 004", "2", {{"q_level", 4}}},
        {"REP 2 CHAN_QUALITY 255", "2", {{"q_level", "N/A"}}},
        {"REP 1 INT_DET detected", "1", {{"interference", true}}},
        {"REP 1 INT_DET NONE", "1", {{"interference", false}}},
        {"REP 1 RF_INT_DET CRITICAL", "1", {{"interference", true}}},
        {"REP 1 RF_INT_DET NONE", "1", {{"interference", false}}},
        {"REP 1 INTERFERENCE_STATUS DETECTED", "1", {{"interference", true}}},
        {"REP 1 INTERFERENCE_STATUS2 DETECTED", "1", {{"interference", true}}},
        {"REP 1 RF_MUTE ON", "1", {{"iem", true}, {"on_air", false}, {"rf_level", 0}}},
        {"REP 1 RF_MUTE OFF", "1", {{"iem", true}, {"on_air", true}, {"rf_level", 100}}},
        {"REP 1 RF_MUTE 1", "1", {{"iem", true}, {"on_air", false}, {"rf_level", 0}}},
        {"REP 1 RF_MUTE 0", "1", {{"iem", true}, {"on_air", true}, {"rf_level", 100}}},
        {"REP 2 RF_TX_LVL 100", "2", {{"iem", true}, {"tx_power", "100 mW"}, {"battery", "N/A"}, {"q_level", "N/A"}, {"online", true}}},
        {"REP 2 RF_TX_LVL 050", "2", {{"tx_power", "50 mW"}}},
        {"REP 2 RF_TX_LVL HIGH", "2", {{"tx_power", "HIGH mW"}}},   // not a number: as sent
        {"REP 3 BATT_DETECTED NO", "3",
         {{"detected", "NO"}, {"name", "Bay 3 (Empty)"}, {"battery", "N/A"}, {"charge_percent", 0},
          {"charge_status", "Empty"}, {"online", false}}},
        {"REP 3 BATT_DETECTED yes", "3", {{"detected", "YES"}, {"name", "Bay 3"}, {"online", true}}},
        {"REP 1 BATT_STATE Charging", "1", {{"charge_status", "Charging"}}},
        {"REP 1 BATT_TIME_TO_FULL 00045", "1", {{"time_to_full", 45}}},
        {"REP 1 BATT_TIME_TO_FULL 65528", "1", {{"time_to_full", 65528}}},
        {"REP 1 BATT_TIME_TO_FULL 65529", "1", {{"time_to_full", "N/A"}}},   // full
        {"REP 1 BATT_TIME_TO_FULL 65534", "1", {{"time_to_full", "N/A"}}},   // error
        {"REP 01 BATT_BARS 3", "1", {{"battery", 3}}},   // leading zeros in the channel too
        // A receiver's charge is its transmitter's battery percent, never a bay's charge.
        {"REP 1 BATT_CHARGE 050", "1", {{"battery_percent", 50}}},
        {"REP 1 TX_BATT_CHARGE_PERCENT 080", "1", {{"battery_percent", 80}}},
        {"REP 1 TX_MUTE_STATUS 1", "1", {{"tx_muted", true}}},
        {"REP 1 TX_RF_PWR HIGH", "1", {{"tx_rf_power", "HIGH"}}},
    };
    for (const auto& c : cases) {
        Json d = _feed(_device(), {c.message});
        ASSERT_TRUE(d["channels"].contains(c.channel)) << c.message;
        const Json& ch = d["channels"][c.channel];
        // Compares just the keys a row names, so a row says nothing about the rest of its channel.
        for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(ch[it.key()], it.value()) << c.message << " " << it.key();
    }
}

TEST(ShureReplies, BadValuesOnlyCreateTheChannel) {
    // These name a valid channel but bring no usable value, either because it cannot be read, is
    // reserved, or has an unknown key. The channel appears with its defaults and no half-set
    // field.
    for (const std::string m : {"REP 1 BATT_BARS x", "REP 1 QUAL ?", "REP 1 BATT_TIME_TO_FULL -",
                                "REP 1 SLOT_SHOWLINK_STATUS 1 x", "REP 1 SOMETHING_NEW 5", "REP 1 FREQUENCY",
                                "REP 1 BATT_CHARGE 255", "REP 1 TX_MUTE_STATUS MAYBE", "REP 1 RSSI 7 050",
                                "REP 1 BATT_HEALTH x", "REP 1 BATT_CYCLE 65534", "REP 1 BATT_ERROR 000"}) {
        Json d = _feed(_device(), {m});
        ASSERT_TRUE(d["channels"].contains("1")) << m;
        EXPECT_EQ(d["channels"]["1"], channel_json(default_channel(1))) << m;
    }
    // Here not even a channel is made. Number 0 means the whole unit and -1 is no channel, "REP 1"
    // names no property, and "ERR" is not a report.
    for (const std::string m : {"", "REP", "REP X CHAN_NAME {A}", "ERR 1 CHAN_NAME {A}", "REP 1", "GARBAGE",
                                "REP 0 FLASH ON", "REP 0 METER_RATE 00100", "REP -1 CHAN_NAME {A}",
                                "SAMPLE 0 ALL AX 070 040"}) {
        EXPECT_EQ(_feed(_device(), {m}), _device()) << "'" << m << "'";
    }
}

TEST(ShureReplies, ValuesNoUnitCanMeanAreDroppedAndLoggedOncePerUnit) {
    // Gives the fields a value first, so that a bad message which overwrote or cleared one would
    // show in the comparison.
    const Json known = _feed(_device(), {"REP 1 FREQUENCY 0507150", "REP 1 BATT_BARS 004", "REP 1 BATT_RUN_TIME 00125",
                                         "REP 1 QUAL 004", "REP 1 RF_MUTE 0", "REP 1 RF_TX_LVL 50",
                                         "REP 1 BATT_TIME_TO_FULL 00045", "SAMPLE 1 ALL 060 000 050"});
    // The values lie just past a limit where there is one. BATT_BARS 251 falls short of the
    // reserved values and 256 lies beyond them; 149 less 128 and 141 less 120 both make +21 dBm;
    // 121 is one above the 120 that stands for full scale.
    for (const std::string m : {
             "REP 1 FREQUENCY 100000000000000000000",   // 10^20 kHz
             "REP 1 FREQUENCY 10000000",                // just past seven digits of kHz
             "REP 1 BATT_BARS 006", "REP 1 BATT_BARS 251", "REP 1 BATT_BARS 256", "REP 1 BATT_BARS -1",
             "REP 1 BATT_RUN_TIME 65536", "REP 1 TX_BATT_MINS -5", "REP 1 BATT_TIME_TO_FULL 99999",
             "REP 1 QUAL 006", "REP 1 RF_MUTE 2", "REP 1 RF_MUTE MAYBE", "REP 1 RF_TX_LVL 1001",
             "SAMPLE 1 ALL AX 149 040",                          // +21 dBm at the input
             "SAMPLE 1 ALL AX 070 051",                          // above full scale
             "SAMPLE 1 ALL 121 000 050",                         // SLX-D audio above full scale
             "SAMPLE 1 ALL 004 031 102 102 BB 31 141 31 065",    // Axient RSSI of +21 dBm
             "SAMPLE 1 ALL 006 031 102 102 BB 31 086 31 065",    // quality 6
         }) {
        // A new unit for each message, since the mark that a drop has been reported belongs to the
        // unit and would silence the next one.
        ShureUnit u = _unit(known);
        const Json before = _json(u);
        MessageEffect first = apply_message(u, m, 200.0);
        EXPECT_EQ(first.dropped, m) << "the first drop is the unit's one log line";
        Json after = _json(u);
        EXPECT_EQ(after, before) << m;
        EXPECT_TRUE(apply_message(u, m, 201.0).dropped.empty()) << "no second line for " << m;
        // The mark covers the unit and not the message: a different bad value on another channel
        // is also dropped without a report.
        EXPECT_TRUE(apply_message(u, "REP 2 BATT_BARS 900", 202.0).dropped.empty());
    }
    // Reserved values are no drop: they say "unknown".
    ShureUnit u = _unit(_device());
    EXPECT_TRUE(apply_message(u, "REP 1 BATT_RUN_TIME 65535", 1).dropped.empty());
    EXPECT_FALSE(u.dropped_logged);
}

TEST(ShureReplies, InterferenceOfEitherSlotAndChargeOnlyOnChargers) {
    // The second slot reporting NONE must not clear what the first slot detected; the two are kept
    // apart and the channel shows either.
    Json d = _feed(_device("AD4Q"), {"REP 1 INTERFERENCE_STATUS DETECTED", "REP 1 INTERFERENCE_STATUS2 NONE"});
    EXPECT_EQ(d["channels"]["1"]["interference"], true) << "the first slot still hears it";
    d = _feed(d, {"REP 1 INTERFERENCE_STATUS NONE"});
    EXPECT_EQ(d["channels"]["1"]["interference"], false);

    // A receiver's BATT_CHARGE is its transmitter's: the card stays a microphone's.
    d = _feed(_device("ULXD4Q"), {"REP 1 BATT_CHARGE 087"});
    EXPECT_FALSE(d["channels"]["1"].contains("charge_percent"));
    // Bay 1 takes its 50 percent. 101 is more than a full charge, so bay 2 has no percentage.
    d = _feed(_device("SBC220"), {"REP 1 BATT_CHARGE 050", "REP 2 BATT_CHARGE 101"});
    EXPECT_EQ(d["channels"]["1"]["charge_percent"], 50);
    EXPECT_EQ(d["channels"]["2"]["charge_percent"], nullptr);

    // An empty bay stays "Empty" whatever state the charger gives it.
    d = _feed(_device("SBC220"), {"REP 3 BATT_DETECTED NO", "REP 3 BATT_STATE NORMAL"});
    EXPECT_EQ(d["channels"]["3"]["charge_status"], "Empty");
    // Continues from the empty bay, so this also shows that a battery put back lets the state
    // through again.
    d = _feed(d, {"REP 3 BATT_DETECTED YES", "REP 3 BATT_STATE NORMAL"});
    EXPECT_EQ(d["channels"]["3"]["charge_status"], "NORMAL");
}

TEST(ShureReplies, UnitIdentityAndModel) {
    // These replies carry no channel number and change the unit's own record.
    Json d = _feed(_device("Shure Receiver (Configured)"), {"REP MODEL {AD4D                     }", "REP DEVICE_ID {Stage Left   }"});
    EXPECT_EQ(d["model"], "AD4D");
    EXPECT_EQ(d["device_id"], "Stage Left");
    // Neither the word ERROR nor a blank value counts as a model, so the known one is kept.
    EXPECT_EQ(_feed(d, {"REP MODEL {ERROR}"})["model"], "AD4D");
    EXPECT_EQ(_feed(d, {"REP MODEL {   }"})["model"], "AD4D");
    // DEVICE_NAME sets the same field as DEVICE_ID. The end is trimmed, but the two spaces inside
    // the name stay.
    EXPECT_EQ(_feed(d, {"REP DEVICE_NAME Rack  B "})["device_id"], "Rack  B");

    // Name, id and model replies recompute a charger's bays unless discovery locked them.
    Json charger = _feed(_device("Shure Device"), {"REP MODEL {SBC220}", "REP DEVICE_ID {Charger 3UP}"});
    EXPECT_EQ(charger["num_bays"], 6);
    // Without a size in the id the count falls back to 4, not to the 6 it had before.
    charger = _feed(charger, {"REP DEVICE_ID {Charger}"});
    EXPECT_EQ(charger["num_bays"], 4);
    charger["num_bays"] = 2;
    charger["num_bays_locked"] = true;
    // The new id would give 8 bays; the locked 2 stays.
    EXPECT_EQ(_feed(charger, {"REP DEVICE_ID {Charger 4UP}"})["num_bays"], 2);
}

TEST(ShureReplies, ShowLinkFollowsTheActiveSlot) {
    struct Case {
        std::vector<std::string> messages;
        Json want;
    };
    // The first two rows give the same messages in both orders, so neither reply may rely on the
    // other having come first. Usable strengths here are 3, 4 and 5, while 0, 6 and 255 are not.
    // In the last row the 6 is therefore no candidate, and slot 1 with its 5 is the only one left
    // although no slot is active.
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
    // The slot is named but its state is missing, so no strength is worked out.
    Json d = _feed(_device("AD4D"), {"REP 1 SLOT_STATUS 1"});   // too short
    EXPECT_FALSE(d["channels"]["1"].contains("showlink"));
}

TEST(ShureFamily, ToldByTheModel) {
    struct Case {
        const char* model;
        ShureFamily want;
    };
    // A name that fits neither of the other two families is a receiver, even an empty one. The
    // lower case "sbc220" ends there too, although the bay count rules accept that spelling.
    const Case cases[] = {
        {"SBC220", ShureFamily::charger},   {"SBRC", ShureFamily::charger},     {"Battery charger", ShureFamily::charger},
        {"P10T", ShureFamily::iem},         {"PSM1000", ShureFamily::iem},      {"ADTQ", ShureFamily::iem},
        {"ADTD", ShureFamily::iem},         {"AD4D", ShureFamily::receiver},    {"ULXD4Q", ShureFamily::receiver},
        {"", ShureFamily::receiver},        {"sbc220", ShureFamily::receiver},   // the charger test is case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(family_of(c.model), c.want) << c.model;
}

PollInputs _inputs(const std::string& model, std::vector<std::string> channels = {}, bool reported = false) {
    ShureUnit u = _unit(_device(model));
    // Tells whether the model came from the unit itself, which decides if a generic name such as
    // ULXD4 can be relied on.
    u.model_reported = reported;
    // The channel names must be numbers, as stoi throws on other text.
    for (const auto& c : channels) u.rec.channel_or_add(std::stoi(c), [&] { return default_channel(std::stoi(c)); });
    // A charger is polled by its bay count and not by its known channels, so it needs one here; 2
    // keeps the expected text short.
    if (family_of(model) == ShureFamily::charger) u.num_bays = 2;
    return poll_inputs(u);
}

TEST(ShureSession, EachFamilyIsAskedOnlyItsOwnKeys) {
    struct Case {
        std::string model;
        std::string connect;     // the write right after connecting
        std::string poll;        // the first poll, with channels 1 and 2 known
        std::string refresh;     // every 60 s
    };
    // A receiver is asked for its identity and then for all channels at once through channel 0.
    // The refresh repeats the second half without the identity.
    const std::string receiver_open = "< GET DEVICE_ID >\r\n< GET MODEL >\r\n< GET 0 ALL >\r\n< SET 0 METER_RATE 00100 >\r\n";
    const std::string receiver_refresh = "< GET 0 ALL >\r\n< SET 0 METER_RATE 00100 >\r\n";
    // The battery key depends on the line: AD4 and SLX-D use TX_BATT_MINS, ULX-D and QLX-D use
    // BATT_RUN_TIME. P10T is not sent "GET 0 ALL" but is asked channel by channel. Commands for
    // one purpose are joined into a single write.
    const Case cases[] = {
        {"AD4Q", receiver_open, "< GET 1 TX_BATT_MINS >\r\n< GET 2 TX_BATT_MINS >\r\n", receiver_refresh},
        {"ULXD4D", receiver_open, "< GET 1 BATT_RUN_TIME >\r\n< GET 2 BATT_RUN_TIME >\r\n", receiver_refresh},
        {"QLXD4", receiver_open, "< GET 1 BATT_RUN_TIME >\r\n< GET 2 BATT_RUN_TIME >\r\n", receiver_refresh},
        {"SLXD4", receiver_open, "< GET 1 TX_BATT_MINS >\r\n< GET 2 TX_BATT_MINS >\r\n", receiver_refresh},
        {"UR4D", receiver_open, "", receiver_refresh},   // a receiver of no known line: no battery key to guess
        {"P10T",
         "< GET 1 CHAN_NAME >\r\n< GET 1 FREQUENCY >\r\n< GET 2 CHAN_NAME >\r\n< GET 2 FREQUENCY >\r\n",
         "< GET 1 RF_MUTE >\r\n< GET 2 RF_MUTE >\r\n< GET 1 RF_TX_LVL >\r\n< GET 2 RF_TX_LVL >\r\n",
         "< GET 1 CHAN_NAME >\r\n< GET 1 FREQUENCY >\r\n< GET 2 CHAN_NAME >\r\n< GET 2 FREQUENCY >\r\n"},
        {"SBC220", "< GET DEVICE_ID >\r\n< GET MODEL >\r\n",
         "< GET 1 BATT_DETECTED >\r\n< GET 1 BATT_CHARGE >\r\n< GET 1 BATT_BARS >\r\n< GET 1 BATT_STATE >\r\n"
         "< GET 1 BATT_TIME_TO_FULL >\r\n< GET 1 BATT_HEALTH >\r\n< GET 1 BATT_CYCLE >\r\n< GET 1 BATT_ERROR >\r\n"
         "< GET 2 BATT_DETECTED >\r\n< GET 2 BATT_CHARGE >\r\n< GET 2 BATT_BARS >\r\n"
         "< GET 2 BATT_STATE >\r\n< GET 2 BATT_TIME_TO_FULL >\r\n< GET 2 BATT_HEALTH >\r\n< GET 2 BATT_CYCLE >\r\n"
         "< GET 2 BATT_ERROR >\r\n",
         ""},
    };
    for (const auto& c : cases) {
        const PollInputs in = _inputs(c.model, {"1", "2"});
        SessionTimer timer(1000.0);
        EXPECT_EQ(timer.connect_write(in), c.connect) << c.model;
        // A family with nothing to poll yields no write at all, and not an empty string.
        std::vector<std::string> want_poll;
        if (!c.poll.empty()) want_poll.push_back(c.poll);
        // The time equals the timer's start: the first poll is due at once and does not wait for
        // an interval.
        EXPECT_EQ(timer.due_writes(1000.0, in), want_poll) << c.model;
        EXPECT_EQ(refresh_write(in), c.refresh) << c.model;
    }
}

TEST(ShureSession, APlaceholderIsAskedItsModelBeforeAnythingElse) {
    SessionTimer timer(1000.0);
    PollInputs unknown = _inputs("Shure Receiver (Configured)", {"1"});
    EXPECT_FALSE(unknown.identified);
    EXPECT_EQ(timer.connect_write(unknown), "< GET DEVICE_ID >\r\n< GET MODEL >\r\n");
    EXPECT_TRUE(timer.due_writes(1001.0, unknown).empty()) << "waiting for the model";

    // The model names a P10T: it gets its own opening, never GET 0 ALL.
    const PollInputs p10t = _inputs("P10T", {"1"}, true);
    auto writes = timer.due_writes(1001.5, p10t);
    // The opening that was held back comes first and the poll follows in the same call, so the
    // unit loses no time after naming itself.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], refresh_write(p10t));
    EXPECT_EQ(writes[1], "< GET 1 RF_MUTE >\r\n< GET 2 RF_MUTE >\r\n< GET 1 RF_TX_LVL >\r\n< GET 2 RF_TX_LVL >\r\n");

    // A unit that reports the placeholder-like "ULXD4" has named its family.
    EXPECT_TRUE(_inputs("ULXD4", {}, true).identified);
    // No model within the wait: taken for a receiver of no known line.
    SessionTimer quiet(0.0);
    quiet.connect_write(unknown);
    // The wait is counted from the timer's start and ends exactly at IDENTIFY_WAIT_S: a tenth of a
    // second before it nothing is sent.
    EXPECT_TRUE(quiet.due_writes(IDENTIFY_WAIT_S - 0.1, unknown).empty());
    // There is one write and no poll, because a receiver of no known line has no battery key to
    // ask for.
    EXPECT_EQ(quiet.due_writes(IDENTIFY_WAIT_S, unknown), std::vector<std::string>{refresh_write(unknown)});
}

TEST(ShureSession, RefreshAndFamilyPollsFollowTheirCadence) {
    SessionTimer timer(1000.0);
    PollInputs receiver = _inputs("ULXD4Q");
    timer.connect_write(receiver);
    // The empty result still sets the time of the last poll to 1000.0, which is why 1008.0 below
    // is too early.
    EXPECT_TRUE(timer.due_writes(1000.0, receiver).empty());   // no channel yet: nothing, but the poll counts
    receiver = _inputs("ULXD4Q", {"1", "2"});
    EXPECT_TRUE(timer.due_writes(1008.0, receiver).empty());   // not more than 8 s yet
    EXPECT_EQ(timer.due_writes(1008.1, receiver),
              std::vector<std::string>{"< GET 1 BATT_RUN_TIME >\r\n< GET 2 BATT_RUN_TIME >\r\n"});
    // The last poll was at 1008.1, so another is due, while the refresh stands at exactly 60 s and
    // is not.
    auto at_60 = timer.due_writes(1060.0, receiver);
    ASSERT_EQ(at_60.size(), 1u);
    EXPECT_NE(at_60[0], refresh_write(receiver));   // the poll only: the refresh waits for more than 60 s
    // A tenth of a second later the refresh is due, and the poll just sent at 1060.0 is not, so
    // the two do not come together here.
    auto writes = timer.due_writes(1060.1, receiver);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], refresh_write(receiver));   // refresh only after more than 60 s

    SessionTimer iem(0.0);
    const PollInputs rack = _inputs("P10T");
    iem.connect_write(rack);
    // No channel is known, but unlike the receiver above a P10T is polled all the same.
    EXPECT_EQ(iem.due_writes(0.5, rack).size(), 1u);
    // Exactly one second after the last poll is not enough; the interval must be exceeded, as for
    // the receiver.
    EXPECT_TRUE(iem.due_writes(1.5, rack).empty());
    EXPECT_EQ(iem.due_writes(1.6, rack).size(), 1u);

    SessionTimer charger(0.0);
    const PollInputs bays = _inputs("SBC220");
    charger.connect_write(bays);
    EXPECT_EQ(charger.due_writes(0.0, bays).size(), 1u);
    // A charger's interval is 4 s, with the same strict limit: 4.0 sends nothing and 4.1 sends the
    // poll.
    EXPECT_TRUE(charger.due_writes(4.0, bays).empty());
    EXPECT_EQ(charger.due_writes(4.1, bays).size(), 1u);
    // At 61.0 the poll is long due, and a refresh would show up as a second write beside it.
    EXPECT_TRUE(charger.due_writes(61.0, bays).size() <= 1u) << "a charger has no refresh of its own";
}

}  // namespace
}  // namespace backends
