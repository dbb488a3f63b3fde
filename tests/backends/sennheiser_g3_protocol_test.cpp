/*
 * Follows the line protocol from bytes to card. A datagram is split into lines, each line is
 * folded into a G3Raw that keeps the last known values, and g3_device turns that record into a
 * channel using a G3Calibration. The record must outlive a datagram, since later lines change only
 * what they name and the settings counter is compared with the one before. The calibration lives
 * longer still: it holds the full-scale points and the highest raw readings, and its points can be
 * saved to a file and applied again.
 */
#include "backends/sennheiser_g3_protocol.h"

#include <gtest/gtest.h>

#include "backends/g3_cal.h"
#include "backends/record_json.h"
#include "support/temp_dir.h"

namespace backends {
namespace {

// The published channel of a receiver that sent these lines, one datagram each.
Json finalised(const std::vector<std::string>& lines, G3Calibration& cal) {
    G3Raw raw;
    // The carriage return is what ends a line. The record is new for each call, but the
    // calibration belongs to the caller and keeps its peaks from one call to the next.
    for (const auto& l : lines) read_g3_datagram(raw, l + "\r");
    return channel_json(g3_device("10.0.0.9", raw, cal, 1.0).channels.at(0).second);
}

// A keyword alone, or with a value that cannot be read, must not count as data. Bat with a
// question mark does count, though it leaves the battery unknown.
TEST(G3Line, RecognisesOnlyLinesThatCarryData) {
    struct Case {
        const char* line;
        bool recognised;
    };
    const Case cases[] = {
        {"Name LAV 1   ", true},       {"Name", false},        {"Name    ", false},
        {"Frequency 542900 5 1", true}, {"Frequency", false},   {"Frequency abc", false},
        {"Squelch  5   dB", true},      {"Mute 0", true},       {"Mute", false},
        {"RF -3 2 0", true},            {"RF x 2 0", false},    {"RF", false},
        {"RF1 x 0 20", false},             {"RF2 a b", false},     {"AF 3 3 5", true},
        {"AF", false},                  {"Bat ?", true},        {"Bat", false},
        {"Msg RF_Mute", true},          {"Msg", false},         {"Push 40 100 1", false},
        {"States 5 0", false},          {"Config 10", false},   {"Invalid command", false},
    };
    for (const auto& c : cases) {
        // A new record per line, so an earlier line cannot influence the result.
        G3Raw raw;
        EXPECT_EQ(apply_g3_line(raw, c.line).has_value(), c.recognised) << c.line;
    }
}

TEST(G3Line, FoldsValuesIntoTheWorkingRecord) {
    G3Raw raw;
    for (const char* l : {"Name   LAV   1  ", "Frequency 542900 5 1", "Squelch  5   dB", "Mute 1", "RF -3 2 0", "RF1 20 65 0",
                          "RF2 4 9 1", "AF 3 30 5", "Bat 3x", "Msg Foo RF_Mute"})
        apply_g3_line(raw, l);
    EXPECT_EQ(raw.name, "LAV 1");
    EXPECT_EQ(raw.frequency, "542.900 MHz");
    EXPECT_EQ(raw.frequency_khz, 542900);
    EXPECT_EQ(raw.squelch, "5 dB");
    EXPECT_EQ(raw.mute, true);
    // Kept as sent, even below zero; the clamp to 0 comes later, in g3_percent.
    EXPECT_EQ(raw.rf, -3);
    EXPECT_EQ(raw.rf1, 20);   // the level is the first word, never the peak after it
    EXPECT_EQ(raw.rf2, 4);
    EXPECT_EQ(raw.af, 30);
    EXPECT_EQ(raw.af_bits, 5);
    EXPECT_EQ(raw.antenna, 2);
    EXPECT_FALSE(raw.battery.has_value());   // not all digits
    EXPECT_TRUE(raw.rf_mute);
    // Applied to the same record: a readable battery value fills the empty field, and a message
    // without RF_Mute clears the flag set before.
    apply_g3_line(raw, "Bat 4");
    apply_g3_line(raw, "Msg OK");
    EXPECT_EQ(raw.battery, 4);
    EXPECT_FALSE(raw.rf_mute);
}

// Any usable line sets got, but a name alone does not set hard; a frequency or an RF line does.
// Empty and blank pieces between carriage returns are skipped.
TEST(G3Datagram, SplitsAtCarriageReturnsAndTellsGotFromHard) {
    struct Case {
        std::string bytes;
        bool got, hard;
    };
    const Case cases[] = {
        {"Name HH 2\r", true, false},                       // a name alone registers nothing
        {"Frequency 500000 1 1\r", true, true},
        {"Name\rFrequency\r", false, false},                // another station's probes
        {"Push 40 100 1\r", false, false},
        {"Name A\rRF 5 0 0\r\r  \r", true, true},
        {"12 34\rName\r", false, false},                    // a token starting with a digit
        {"", false, false},
    };
    for (const auto& c : cases) {
        G3Raw raw;
        G3Read r = read_g3_datagram(raw, c.bytes);
        EXPECT_EQ(r.got, c.got) << c.bytes;
        EXPECT_EQ(r.hard, c.hard) << c.bytes;
    }
    G3Raw raw;
    // The byte E9 must come out as two bytes of UTF-8, or the name could not be written as valid
    // JSON. The escape ends before the u, which is no hex digit.
    read_g3_datagram(raw, "Name Ch\xe9ur\r");   // Latin-1
    EXPECT_EQ(raw.name, "Ch\u00e9ur");

    // The settings counter: its first value and a repeat are no change, a new one is.
    G3Raw unit;
    G3Read first = read_g3_datagram(unit, "Config 234\r");
    EXPECT_FALSE(first.got) << "a Config line alone registers nothing";
    EXPECT_FALSE(first.config_changed);
    // The counter is compared within the same record; a new G3Raw would take any value as its
    // first.
    EXPECT_FALSE(read_g3_datagram(unit, "RF 50 1 1\rConfig 234\r").config_changed);
    EXPECT_TRUE(read_g3_datagram(unit, "RF 50 1 1\rConfig 235\r").config_changed);
}

// The two states share one calibration, so the order matters: the peaks must still be 0 after the
// first and hold the raw readings after the second.
TEST(G3Commit, FinalisesTheExamplesOfBothTransmitterStates) {
    G3Calibration cal;
    Json off = finalised({"Name LAV 1   ", "Frequency 542900 5 1", "Msg RF_Mute", "RF 0 2 0", "AF 3 3 5", "Bat ?"}, cal);
    // Compared as text, so the order of the keys is fixed too. With RF at 0 there is no
    // transmitter: the levels are null rather than 0.
    EXPECT_EQ(off.dump(), R"({"name":"LAV 1","frequency":"542.900 MHz","online":true,"tx":false,"on_air":false,)"
                          R"("rf_level":null,"audio_level":null,"battery":"N/A","q_level":"N/A","warnings":["RF_Mute"],)"
                          R"("tx_muted":false,"rx_muted":true})");   // AF bits 5: muted, by the receiver
    EXPECT_EQ(cal.peaks().rf, 0) << "no transmitter, no peak";

    Json on = finalised({"Name HH 2", "Frequency 500000 1 1", "RF 60 2 0", "AF 40 40 0", "Bat 5", "Msg OK"}, cal);
    EXPECT_EQ(on["battery"], 5);
    // 60 of the default 80 is 75 percent; below, 40 of the default 50 is 80.
    EXPECT_EQ(on["rf_level"], 75);
    EXPECT_EQ(on["audio_level"], 80);
    EXPECT_EQ(on["tx"], true);
    EXPECT_EQ(on["on_air"], true);
    EXPECT_FALSE(on.contains("warnings"));
    // Peaks are raw steps, not percent: 60, where the card shows 75.
    EXPECT_EQ(cal.peaks().rf, 60);
    EXPECT_EQ(cal.peaks().af, 40);

    Json bare = finalised({"RF 10 0 0"}, cal);   // heard, nothing named yet
    EXPECT_EQ(bare["name"], "Sennheiser");
    EXPECT_EQ(bare["frequency"], "---.--- MHz");
    EXPECT_EQ(bare["battery"], "N/A");
    EXPECT_EQ(bare["tx"], true);
}

// The level is the larger of the first two numbers that can be read, and the third is only a mask:
// "AF 2 3 13" gives level 3 and bits 13.
TEST(G3Line, ReadsTheAudioLevelFromLevelAndPeakHoldNeverTheMuteBits) {
    struct Case {
        const char* line;
        int64_t af, bits;
    };
    const Case cases[] = {
        {"AF 2 3 13", 3, 13},   // a muted quiet channel is not 13 steps loud
        {"AF 40 65 3", 65, 3},  {"AF 40 40 0", 40, 0}, {"AF 25", 25, 0}, {"AF x 30 5", 30, 5},
        {"AF 7 x -1", 7, 0},    // a mask that is no mask mutes nothing
    };
    for (const auto& c : cases) {
        G3Raw raw;
        ASSERT_TRUE(apply_g3_line(raw, c.line)) << c.line;
        EXPECT_EQ(raw.af, c.af) << c.line;
        EXPECT_EQ(raw.af_bits, c.bits) << c.line;
    }
    G3Raw raw;
    EXPECT_FALSE(apply_g3_line(raw, "AF x y 13")) << "bits without a level are no audio line";
}

TEST(G3Line, BatteryBarsOrPercentAndTheActiveAntenna) {
    struct Bat {
        int64_t raw;
        std::optional<int> bars;
    };
    // Values up to 5 are bars already. From 6 to 100 they are percent at 20 per bar, halves to
    // even: 30 is 1.5 and gives 2, 90 is 4.5 and gives 4. Outside 0 to 100 there is no reading.
    const Bat bats[] = {{0, 0}, {3, 3}, {5, 5}, {6, 0}, {30, 2}, {70, 4}, {90, 4}, {100, 5}, {101, std::nullopt}, {-1, std::nullopt}};
    for (const auto& b : bats) EXPECT_EQ(g3_battery_bars(b.raw), b.bars) << b.raw;

    G3Raw raw;
    apply_g3_line(raw, "RF 50 1 1");
    EXPECT_EQ(raw.antenna, 1);
    apply_g3_line(raw, "RF 50 2 1");
    EXPECT_EQ(raw.antenna, 2);
    // The antenna 2 of the line before must be cleared, not kept.
    apply_g3_line(raw, "RF 50 0 0");
    EXPECT_FALSE(raw.antenna.has_value()) << "0 is neither antenna";
}

// The last case has a full scale of 0 and must give 0 instead of dividing by it.
TEST(G3Commit, ScalesMetersHalfToEvenAndClamps) {
    struct Case {
        int64_t raw;
        double full;
        int want;
    };
    const Case cases[] = {
        {2, 80, 2},      // 2.5 goes to the even 2
        {6, 80, 8},      // 7.5 goes to the even 8
        {1, 80, 1},      // 1.25
        {80, 80, 100},   {120, 80, 100},  {-5, 80, 0},  {25, 50, 50},  {1, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(g3_percent(c.raw, c.full), c.want) << c.raw << "/" << c.full;
}

// Zero, negative and absent values leave a point as it was, so one point can be set without
// knowing the other. At the end 30 of the new 60 gives 50 percent, where the default 80 would give
// 38.
TEST(G3Calibration, SetCalKeepsPointsForZeroOrAbsentValues) {
    G3Calibration cal;
    G3Cal now = cal.set_cal(std::nullopt, 0.0);
    EXPECT_EQ(now.rf_max, 80);
    EXPECT_EQ(now.af_max, 50);
    now = cal.set_cal(60.0, -3.0);
    EXPECT_EQ(now.rf_max, 60);
    EXPECT_EQ(now.af_max, 50);
    EXPECT_EQ(g3_cal_json(cal.cal()).dump(), R"({"rf_max":60,"af_max":50})");
    G3Raw raw;
    read_g3_datagram(raw, "RF 30 0 0\rAF 25\r");
    EXPECT_EQ(channel_json(g3_device("10.0.0.9", raw, cal, 0).channels[0].second)["rf_level"], 50);
}

TEST(G3CalFile, ReadsNumbersAndFallsBackToNotCalibrated) {
    support::TempDir dir;
    struct Case {
        const char* text;
        std::optional<double> rf, af;
    };
    // Zero and null mean not calibrated for that point alone, while text in place of a number
    // drops both, even where the other is good.
    const Case cases[] = {
        {R"({"rf_max": 60, "af_max": 42.5})", 60, 42.5},
        {R"({"rf_max": 0, "af_max": null})", std::nullopt, std::nullopt},
        {R"({"af_max": 30})", std::nullopt, 30},
        {R"({"rf_max": "abc", "af_max": 30})", std::nullopt, std::nullopt},   // not a number: neither
        {R"({"rf_max": 6)", std::nullopt, std::nullopt},                       // damaged
    };
    for (const auto& c : cases) {
        support::write_text(dir.path() / G3_CAL_FILE, c.text);
        SavedG3Cal got = load_g3_cal(dir.path());
        EXPECT_EQ(got.rf_max, c.rf) << c.text;
        EXPECT_EQ(got.af_max, c.af) << c.text;
    }
    // Only the audio point is saved, so applying the file to a new calibration leaves RF at its
    // default 80.
    ASSERT_TRUE(save_g3_cal(dir.path(), {std::nullopt, 44.0}));
    EXPECT_EQ(load_g3_cal(dir.path()).af_max, 44.0);
    G3Calibration cal;
    G3Cal now = apply_g3_cal(dir.path(), cal);
    EXPECT_EQ(now.rf_max, 80);
    EXPECT_EQ(now.af_max, 44);
}

}  // namespace
}  // namespace backends
