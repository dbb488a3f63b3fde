/*
 * Asks rf::suggest_answer for frequencies on a fixed device map and checks the JSON that comes
 * back. The suggest helper builds the device map afresh for each call, so the tests share nothing
 * but constant input and can run in any order. The cases follow the answer from its refusals
 * (unknown channel, no TV data, no location) through the licensed-country note to the full answer
 * with suggestions and disclaimer. Where the answer is compared as dumped text, the order of the
 * keys counts as well as their values.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "backends/record_json.h"
#include "rf/backups.h"
#include "rf/location.h"

namespace {

// Each receiver covers a different path: a profiled model with one usable channel and one whose
// frequency has no digits, a model without a profile whose only channel is offline, and a receiver
// with no channels at all.
const Json DEVICES = Json::parse(R"({
  "10.0.0.5": {"model": "ULXD4", "channels": {
      "1": {"frequency": "500.000 MHz", "online": true},
      "2": {"frequency": "---.--- MHz", "online": true}}},
  "10.0.0.6": {"model": "MysteryMic", "channels": {
      "1": {"frequency": "550.000 MHz", "online": false}}},
  "10.0.0.7": {"channels": {}}
})");

// Both coordinates are set because the US answer refuses with need_location without them. Tests
// that need another field, such as hd, add it to the returned copy.
Json located(const char* country = "US") {
    Json loc = rf::default_location();
    loc["lat"] = 40.7;
    loc["lon"] = -74.0;
    loc["country"] = country;
    return loc;
}

// No venue location stored.
Json in_country(const char* country) {
    Json loc = rf::default_location();
    loc["country"] = country;
    return loc;
}

// The defaults describe a US venue with TV data and channel 22 occupied, no backups and no
// measured levels. A test passes only what it changes.
Json suggest(std::string_view key, const Json& location, bool tv_available = true, const std::vector<int>& occupied = {22},
             const rf::BackupList& backups = {}, const rf::ScanFn& scan = nullptr) {
    return rf::suggest_answer(backends::device_map_from_json(DEVICES), key, location, tv_available, occupied, backups, scan);
}

TEST(SuggestAnswer, RefusesWhatItCannotAnswer) {
    const std::string no_freq = R"({"ok": false, "reason": "no frequency for this channel"})";
    Json unlocated = rf::default_location();
    struct Case {
        const char* key;
        Json location;
        bool tv_available;
        std::string want;
    };
    // The last three cases fix the order of the checks. Without TV data the answer carries both
    // flags even for a located venue, and no_tvdata goes away only once the data is there.
    const Case cases[] = {
        {"10.0.0.5", located(), true, no_freq},       // no colon
        {"10.0.0.9:1", located(), true, no_freq},     // receiver not in the map
        {"10.0.0.5:3", located(), true, no_freq},     // channel not on the receiver
        {"10.0.0.5:2", located(), true, no_freq},     // channel without a frequency
        {"10.0.0.7:1", located(), true, no_freq},     // receiver without channels
        {"", located(), true, no_freq},
        // US: TV data first, then the venue location.
        {"10.0.0.5:1", located(), false, R"({"ok": false, "need_location": true, "no_tvdata": true})"},
        {"10.0.0.5:1", unlocated, false, R"({"ok": false, "need_location": true, "no_tvdata": true})"},
        {"10.0.0.5:1", unlocated, true, R"({"ok": false, "need_location": true})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::dump_json(suggest(c.key, c.location, c.tv_available)), c.want) << c.key;
}

TEST(SuggestAnswer, LicensedCountryGetsTheNoteAndNoSuggestions) {
    // Neither TV data nor a location is needed where the regulator coordinates.
    Json got = suggest("10.0.0.5:1", in_country("GB"), false);
    EXPECT_EQ(common::dump_json(got),
              "{\"ok\": true, \"model\": \"ULXD4\", \"current_mhz\": 500.0, \"suggestions\": [], \"country\": \"GB\", "
              "\"coordinate\": false, \"licensed_note\": \"In United Kingdom, wireless-mic frequencies are licensed and "
              "coordinated by the regulator per event. Enter your assigned frequencies \\u2014 Cuelark monitors and "
              "cross-checks them. (Autonomous use is limited to the licence-exempt band.)\"}");
}

TEST(SuggestAnswer, ProfiledUsAnswerAvoidsTvBackupsAndOtherChannels) {
    // One backup at 501.000 MHz, close enough to the current 500.000 MHz to be suggested if
    // backups were ignored.
    rf::BackupList backups{{501.0}};
    Json got = suggest("10.0.0.5:1", located(), true, {22}, backups);
    std::vector<std::string> keys;
    // Iteration yields the keys in their stored order, so moving a field in the answer fails here
    // too.
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "model", "family", "current_mhz", "suggestions", "coordinate",
                                              "tv_channels", "country", "profiled", "disclaimer"}));
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["family"], "Shure/ULXD");
    EXPECT_EQ(got["current_mhz"], 500.0);
    EXPECT_EQ(got["tv_channels"], Json::array({22}));
    EXPECT_EQ(got["country"], "US");
    EXPECT_EQ(got["profiled"], true);
    EXPECT_EQ(got["disclaimer"], "Based on this system's Standard profile (US).");
    ASSERT_EQ(got["suggestions"].size(), 6u);
    for (const auto& s : got["suggestions"]) {
        int64_t hz = s["hz"].get<int64_t>();
        // The upper bound is open: 524.000 MHz already belongs to channel 23.
        EXPECT_FALSE(hz >= 518'000'000 && hz < 524'000'000) << hz;   // channel 22 occupied
        // 350 kHz is the Standard spacing of this family; a distance of exactly 350 kHz is
        // allowed.
        EXPECT_GE(std::llabs(hz - 501'000'000), 350'000) << hz;       // the backup counts as in use
        EXPECT_GE(std::llabs(hz - 550'000'000), 350'000) << hz;       // an offline channel too
        EXPECT_EQ(s["mhz"], rf::round_thousandth(static_cast<double>(hz) / 1e6));
    }
}

TEST(SuggestAnswer, DisclaimerNamesGenericPlanHighDensityAndMissingTvData) {
    Json generic = suggest("10.0.0.6:1", located());
    EXPECT_TRUE(generic["family"].is_null());
    EXPECT_EQ(generic["profiled"], false);
    EXPECT_EQ(generic["disclaimer"], "Generic estimate (US).");

    Json hd = located();
    // High Density is read from the location object, not passed as an argument.
    hd["hd"] = true;
    EXPECT_EQ(suggest("10.0.0.5:1", hd)["disclaimer"],
              "Based on this system's Standard profile (US). High Density: relaxed spacing, intermod guards off.");

    // Canada has no TV data: no refusal without it, and no TV channels used.
    Json ca = suggest("10.0.0.5:1", in_country("CA"), false, {22});
    EXPECT_EQ(ca["ok"], true);
    EXPECT_EQ(ca["tv_channels"], Json::array());
    EXPECT_EQ(ca["disclaimer"],
              "Based on this system's Standard profile (CA). No local-TV data for Canada yet \u2014 coordinated among "
              "your own systems only.");
    EXPECT_FALSE(ca["suggestions"].empty());
}

TEST(SuggestAnswer, ChannelNumberReadsAsWrittenOrAsItsNumber) {
    // The map holds "1", not "01", so the match comes from the number. "1x" is neither a stored
    // key nor a whole number and gets the refusal.
    EXPECT_EQ(suggest("10.0.0.5:01", located())["current_mhz"], 500.0);
    EXPECT_EQ(suggest("10.0.0.5:1x", located())["ok"], false);
}

TEST(SuggestAnswer, MeasuredQuietFrequencyRanksFirst) {
    // Quieter than the -120 dBm an unmeasured frequency counts as.
    rf::ScanFn scan = [](int64_t hz) -> std::optional<double> {
        // 505.250 MHz lies 5.25 MHz from the current frequency, so distance alone would not put it
        // first. At -130 dBm it beats the -120 dBm assumed for the others.
        if (hz == 505'250'000) return -130.0;
        return std::nullopt;
    };
    Json got = suggest("10.0.0.5:1", located(), true, {22}, {}, scan);
    ASSERT_FALSE(got["suggestions"].empty());
    EXPECT_EQ(got["suggestions"][0]["hz"], 505'250'000);
    // The same request without a scan is the control: it shows that the measurement moved the
    // frequency to the top.
    EXPECT_NE(suggest("10.0.0.5:1", located())["suggestions"][0]["hz"], 505'250'000);
}

}  // namespace
