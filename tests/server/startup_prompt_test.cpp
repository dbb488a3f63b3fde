/*
 * Checks the offer made at startup to reopen the last show: the text of the autosave time, the
 * payload built from a summary, and the object that holds the offer. The summary goes in as JSON,
 * show_worth_offering decides whether there is anything to offer, and startup_payload turns it
 * into named fields. StartupPrompt joins these with a saved on/off preference and an offer that is
 * given up once consumed.
 */
#include "server/startup_prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/temp_dir.h"

using namespace server;

namespace {

struct UtcClock {
    // tzset makes the C library take up the new TZ. Nothing puts the old zone back, so the process
    // stays on UTC after the object is gone.
    UtcClock() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

Json summary(Json file, int scenes, int labels, Json autosave, Json ts, bool dirty = false) {
    return Json{{"file", file}, {"dirty", dirty}, {"scenes", scenes}, {"labels", labels}, {"autosave", autosave},
                {"autosave_ts", ts}};
}

}  // namespace

TEST(StartupPrompt, AutosaveTimeIsTwelveHourWithoutTheLeadingZero) {
    UtcClock utc;
    struct Case { double t; const char* want; };
    const Case cases[] = {
        {1797368700, "9:05 PM, Dec 15"},
        {1767431220, "9:07 AM, Jan 03"},   // the day keeps its zero
        {1783125000, "12:30 AM, Jul 04"},  // midnight hour
        {1783166400, "12:00 PM, Jul 04"},
    };
    for (const auto& c : cases) EXPECT_EQ(autosave_time_text(c.t), c.want) << c.t;
}

TEST(StartupPrompt, PayloadNamesTheShowAndCountsItsParts) {
    UtcClock utc;
    // worth is used twice: as the expected verdict, and as the pending argument whose value must
    // come back in the payload. when is Json so that a row can expect null.
    struct Case { const char* what; Json summary; bool worth; const char* name; int scenes, labels; Json when; };
    const Case cases[] = {
        {"a saved show with an autosave", summary("/home/a/Cuelark Shows/Gala.lrk", 3, 8, "/x/Autosave.lrk", 1797368700.5),
         true, "Gala.lrk", 3, 8, "9:05 PM, Dec 15"},
        {"a Windows path", summary("C:\\Shows\\Tour.lrk", 0, 0, nullptr, nullptr), true, "Tour.lrk", 0, 0, nullptr},
        {"names only", summary(nullptr, 0, 2, nullptr, nullptr), true, "Untitled show", 0, 2, nullptr},
        {"an autosave only", summary(nullptr, 0, 0, "/x/Autosave.lrk", 1767431220), true, "Untitled show", 0, 0,
         "9:07 AM, Jan 03"},
        {"nothing at all", summary(nullptr, 0, 0, nullptr, nullptr), false, "Untitled show", 0, 0, nullptr},
        {"an unreadable summary", Json("x"), false, "Untitled show", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show_worth_offering(c.summary), c.worth) << c.what;
        Json p = startup_payload(c.summary, c.worth, true);
        EXPECT_EQ(p["name"], c.name) << c.what;
        EXPECT_EQ(p["scenes"], c.scenes) << c.what;
        EXPECT_EQ(p["labels"], c.labels) << c.what;
        EXPECT_EQ(p["when"], c.when) << c.what;
        EXPECT_EQ(p["pending"], c.worth) << c.what;
    }
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(common::dump_json(startup_payload(summary("/s/A.lrk", 1, 0, nullptr, nullptr, true), true, false)),
              R"({"pending": true, "enabled": false, "name": "A.lrk", "scenes": 1, "labels": 0, "dirty": true, "when": null})");
}

TEST(StartupPrompt, PreferenceDefaultsOnAndAFailingSummaryLeavesNothingPending) {
    support::TempDir dir;
    // The temporary stream closes at the end of this statement, so the broken text is on disk
    // before the prompt is built.
    std::ofstream(dir.path() / "startup.json") << "{not json";
    StartupPrompt prompt(dir.path());
    EXPECT_TRUE(prompt.enabled()) << "an unreadable file means on";
    prompt.compute([]() -> Json { throw std::runtime_error("no scenes store"); });
    EXPECT_EQ(prompt.payload(true)["pending"], false);

    prompt.compute([] { return summary("/s/A.lrk", 0, 0, nullptr, nullptr); });
    // payload(false) only looks, so the offer is still there for the next call; payload(true)
    // returns it as pending once more and then uses it up.
    EXPECT_EQ(prompt.payload(false)["pending"], true);
    EXPECT_EQ(prompt.payload(true)["pending"], true);
    EXPECT_EQ(prompt.payload(false)["pending"], false) << "consumed";

    EXPECT_TRUE(prompt.set_enabled(false));
    EXPECT_FALSE(StartupPrompt(dir.path()).enabled()) << "saved";
    prompt.compute([] { return summary("/s/A.lrk", 0, 0, nullptr, nullptr); });
    EXPECT_EQ(prompt.payload(false)["pending"], false) << "off";
}
