/*
 * Checks the path of a backup frequency from pasted text to a stored list and then to a risk
 * entry. Parsing keeps what it can and says nothing of the rest, so the refusals are checked
 * separately on the same kind of text. The conversion tests tie the MHz doubles of a backup to the
 * whole hertz and the "518.400 MHz" keys by which monitor readings are looked up. The file tests
 * each work in a temporary directory of their own, and the status test feeds in hand-made
 * readings, so no analyzer is needed.
 */
#include "rf/backups.h"

#include <gtest/gtest.h>

#include "common/settings_file.h"
#include "support/temp_dir.h"

namespace {

// Keeps order and repeats, so a comparison also catches a wrong order or a lost duplicate. The
// doubles are compared exactly: a parsed value must be the very double its literal gives.
std::vector<double> mhz_of(const rf::BackupList& list) {
    std::vector<double> out;
    for (const auto& b : list) out.push_back(b.mhz);
    return out;
}

TEST(ParseBackups, TakesThreeDigitsPointUpToThreeDecimalsInRangeOnce) {
    struct Case {
        const char* text;
        std::vector<double> want;
    };
    // Digits before the wanted three do not block a match: 1518.400 reads as 518.400 and is then a
    // repeat. Reading resumes right after a match, which is how 525.125525.250 yields two values.
    const Case cases[] = {
        // the same frequency three ways, a channel number, one above the range
        {"518.400\n518.4\n1518.400\n22\n609.125\n470.1", {518.4, 470.1}},
        {"512.0505", {512.05}},                                     // stops after three decimals
        {"469.999 470.0 470.000 608.000 608.001", {470.0, 608.0}},   // both range ends kept
        {"518.", {}},                                               // no decimal after the point
        {"51.800 5.18", {}},                                        // fewer than three digits before it
        {"12.345.678", {}},                                         // 345.678: outside the range
        {"525.125525.250", {525.125, 525.25}},                      // runs straight on
        {"\xEF\xBB\xBF" "500.1\r\n\t501.2;502.300,", {500.1, 501.2, 502.3}},
        {"no frequencies here, just 22 and 7", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mhz_of(rf::parse_backups(c.text)), c.want) << c.text;
}

TEST(ParseBackups, ReadsACoordinationCsvExportWhole) {
    const char* csv =
        "Inventory,Zone,Channel Name,Manufacturer,Model,Band,Frequency,Group,Channel\n"
        "1,Stage,Lead Vox,Maker,ULXD4,G50,518.400,3,12\n"
        "2,Stage,Backup Vox,Maker,ULXD4,G50,\"520.125\",3,13\n"
        "3,Stage,IEM 1,Maker,P10T,G10,470.925,1,1\n"
        "4,Stage,Talkback,Maker,X,1G8,1880.500,,\n"          // 880.500: outside the range
        "5,Stage,Spare,Maker,ULXD4,G50,518.400,3,12\n";      // listed twice: kept once
    // The result follows first appearance, not size: 520.125 stays ahead of 470.925.
    EXPECT_EQ(mhz_of(rf::parse_backups(csv)), (std::vector<double>{518.4, 520.125, 470.925}));
}

// What a paste dropped is said: every word of a plain list, the frequency-like fields of an
// export (its names and channel numbers are not meant as frequencies).
TEST(PasteRefusals, SayWhatWasDroppedAndWhy) {
    using R = std::vector<std::pair<std::string, std::string>>;
    // The range is judged before the missing point: 700 is refused as out of band, while 518 would
    // fit and so gets the hint on how to write it.
    const std::string band = "outside 470.000-608.000 MHz", point = "write it in MHz with a decimal point, e.g. 518.400";
    struct Case {
        const char* text;
        // Empty stands for a paste that replaces the list, where repeats pass silently. Otherwise
        // a repeat is refused, even one of a value first seen in the same paste, as with 520.1 and
        // 520.100.
        rf::BackupList adding_to;
        R want;
    };
    const Case cases[] = {
        {"518.400 foo 700 518 609.125", {}, {{"foo", "not a frequency"}, {"700", band}, {"518", point}, {"609.125", band}}},
        {"518.400 518.4 520.1", {}, {}},                                  // a repeat in a replace is no refusal
        {"518.400 520.1", {{518.4}}, {{"518.400", "already in the list"}}},
        {"520.1 520.100", {{518.4}}, {{"520.100", "already in the list"}}},
        {"Name,Freq,Ch\nVox 1,530.250,22\nIEM,609.125,1\nGuest,\"52.5\",3", {}, {{"609.125", band}, {"52.5", band}}},
        {"530.250;\t1.5.2;x", {}, {}},                                   // a version number is no decimal number
        {"518,400\n520.125,530.250", {}, {{"518,400", "write it with a decimal point, e.g. 518.400"}}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        R got;
        for (const auto& r : rf::paste_refusals(c.text, c.adding_to)) got.emplace_back(r.text, r.why);
        EXPECT_EQ(got, c.want) << c.text;
    }
    // Eighty different words, none of them a frequency. The check can hold only while
    // MAX_PASTE_REFUSALS is at most 80; a higher cap needs more words here.
    std::string many;
    for (int i = 0; i < 80; ++i) many += "x" + std::to_string(i) + " ";
    EXPECT_EQ(rf::paste_refusals(many, {}).size(), rf::MAX_PASTE_REFUSALS);
    // A refused word is cut to 40 characters, so one long run of text cannot fill the answer.
    EXPECT_EQ(rf::paste_refusals(std::string(100, 'y'), {}).front().text.size(), 40u);
}

TEST(FrequencyConversions, ChannelTextAndBackupAgreeToTheHertz) {
    EXPECT_EQ(rf::freq_hz("507.150 MHz"), 507'150'000);
    EXPECT_EQ(rf::freq_hz("512.050 MHz"), 512'050'000);
    // Zero stands for "no frequency", both for a placeholder and for empty text.
    EXPECT_EQ(rf::freq_hz("---.--- MHz"), 0);
    EXPECT_EQ(rf::freq_hz(""), 0);
    // 512.05 has no exact double, so scaling to hertz has to round; cutting off the fraction could
    // land one hertz low and miss the channel's value.
    EXPECT_EQ(rf::backup_freqs_hz({{512.05}, {518.4}, {470.925}}),
              (std::vector<int64_t>{512'050'000, 518'400'000, 470'925'000}));
    EXPECT_EQ(rf::hz_key(518'400'000), "518.400 MHz");
    EXPECT_EQ(rf::mhz_key(518.4), "518.400 MHz");
}

TEST(BackupsFile, SavesAndLoadsTheListInOrder) {
    support::TempDir dir;
    EXPECT_TRUE(rf::load_backups(dir.path()).empty());   // no file yet
    // 518.4 is listed twice on purpose: saving and loading keep repeats, unlike parse_backups.
    rf::BackupList list{{518.4}, {470.1}, {518.4}, {607.999}};
    ASSERT_TRUE(rf::save_backups(dir.path(), list));
    EXPECT_EQ(mhz_of(rf::load_backups(dir.path())), mhz_of(list));
    EXPECT_EQ(common::dump_json(rf::backups_json(list)),
              "[{\"mhz\": 518.4}, {\"mhz\": 470.1}, {\"mhz\": 518.4}, {\"mhz\": 607.999}]");
}

TEST(BackupsFile, DropsOutOfRangeEntriesButAnUnreadableOneEmptiesTheList) {
    support::TempDir dir;
    auto load = [&](const std::string& text) {
        support::write_text(dir.path() / rf::BACKUPS_FILE, text);
        return mhz_of(rf::load_backups(dir.path()));
    };
    // Out-of-range entries are dropped one by one, and 500.12345 is rounded to three decimals.
    EXPECT_EQ(load(R"([{"mhz": 518.4}, {"mhz": 609.0}, {"mhz": 469.9}, {"mhz": 500.12345}])"),
              (std::vector<double>{518.4, 500.123}));
    // From here on the shape is wrong: a number held as a string, a bare number, an entry without
    // mhz, and an object in place of the array. The valid 518.4 is given up with it.
    EXPECT_EQ(load(R"([{"mhz": 518.4}, {"mhz": "520.0"}])"), std::vector<double>{});
    EXPECT_EQ(load(R"([{"mhz": 518.4}, 520.0])"), std::vector<double>{});
    EXPECT_EQ(load(R"([{"mhz": 518.4}, {}])"), std::vector<double>{});
    EXPECT_EQ(load(R"({"mhz": 518.4})"), std::vector<double>{});
}

TEST(BackupsFile, EveryTruncationLoadsAsDataOrDefaults) {
    support::TempDir dir;
    rf::BackupList list{{518.4}, {470.1}, {560.025}};
    const std::string full = common::dump_json(rf::backups_json(list));
    // Runs from an empty file to the full text. Each shorter cut lacks the closing bracket, so it
    // must load as empty and never as a shortened list.
    for (size_t n = 0; n <= full.size(); ++n) {
        support::write_text(dir.path() / rf::BACKUPS_FILE, full.substr(0, n));
        auto got = mhz_of(rf::load_backups(dir.path()));
        EXPECT_TRUE(got.empty() || got == mhz_of(list)) << n;
    }
}

// The backups of the live status: a monitor verdict, a hot measured level or an occupied TV
// channel each make a backup risky.
TEST(BackupStatus, VerdictLevelAndTvChannel) {
    rf::MonitorReading reading;
    reading.present = true;
    reading.channels["530.000 MHz"] = Json{{"risk", "intermod"}};
    reading.channels["531.000 MHz"] = Json{{"risk", "clear"}};
    // Against the limit of -80 passed below, -75.04 is hot and -85 is not. 518.4 gets the quiet
    // level too, so its risk can come only from TV channel 22, which spans 518 to 524 MHz.
    auto level = [](int64_t hz) -> std::optional<double> {
        if (hz == 540'000'000) return -75.04;
        if (hz == 541'000'000 || hz == 518'400'000) return -85.0;
        return std::nullopt;
    };
    const std::vector<int> occupied{22};
    Json got = rf::backup_status_entries({{530.0}, {531.0}, {540.0}, {541.0}, {518.4}}, reading, level, occupied, -80);
    EXPECT_EQ(common::dump_json(got),
              "[{\"mhz\": 530.0, \"risk\": true, \"why\": \"intermod\", \"dbm\": null, \"tv_channel\": null}, "
              "{\"mhz\": 531.0, \"risk\": false, \"why\": null, \"dbm\": null, \"tv_channel\": null}, "
              "{\"mhz\": 540.0, \"risk\": true, \"why\": \"rf_hot\", \"dbm\": -75.0, \"tv_channel\": null}, "
              "{\"mhz\": 541.0, \"risk\": false, \"why\": null, \"dbm\": -85.0, \"tv_channel\": null}, "
              "{\"mhz\": 518.4, \"risk\": true, \"why\": null, \"dbm\": -85.0, \"tv_channel\": 22}]");

    // No monitor present: no levels, so nothing is hot; a monitor record still gives why.
    Json none = rf::backup_status_entries({{530.0}, {540.0}}, reading, nullptr, occupied, -80);
    EXPECT_EQ(none[0]["why"], "intermod");
    // 540.0 was rated rf_hot above; without a level function it has no dbm and is no risk.
    EXPECT_TRUE(none[1]["dbm"].is_null());
    EXPECT_EQ(none[1]["risk"], false);
}

}  // namespace
