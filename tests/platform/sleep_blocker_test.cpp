/*
 * Checks that a SleepBlocker passes on one hold when it starts and one release when it stops,
 * however often either is repeated. Each blocker is built from a kind, and the tests give the
 * Windows and Mac kinds recording functions in place of the system calls, then compare the record.
 */
#include "platform/sleep_blocker.h"

#include <gtest/gtest.h>

#include <vector>

using namespace platform;

TEST(SleepBlocker, WindowsHoldsDisplayAndSystemAndLetsGoWithContinuousAlone) {
    std::vector<uint32_t> calls;
    {
        // The recorder refers to calls, so calls must outlive the blocker, whose destructor still
        // adds an entry.
        SleepBlocker b(windows_sleep_kind([&](uint32_t f) { calls.push_back(f); return true; }));
        EXPECT_TRUE(b.stop()) << "stopping a blocker that never started";
        EXPECT_TRUE(b.start());
        EXPECT_TRUE(b.start()) << "a second start changes nothing";
        EXPECT_TRUE(b.stop());
        EXPECT_FALSE(b.active());
        EXPECT_TRUE(b.start());
    }   // the destructor lets go
    // Two holds, each followed by its release; the early stop and the second start add nothing.
    EXPECT_EQ(calls, (std::vector<uint32_t>{0x80000003, 0x80000000, 0x80000003, 0x80000000}));

    SleepBlocker failing(windows_sleep_kind([](uint32_t) { return false; }));
    EXPECT_FALSE(failing.start());
}

TEST(SleepBlocker, MacHoldsOneNamedAssertionAndReleasesItsId) {
    std::vector<std::string> log;
    PowerAssertionCalls calls;
    calls.create = [&](const std::string& type, int level, const std::string& name) -> std::optional<uint32_t> {
        log.push_back(type + " " + std::to_string(level) + " " + name);
        return 42;
    };
    calls.release = [&](uint32_t id) { log.push_back("release " + std::to_string(id)); };
    SleepBlocker b(mac_sleep_kind(calls));
    EXPECT_TRUE(b.start());
    EXPECT_TRUE(b.start());
    EXPECT_TRUE(b.stop());
    EXPECT_TRUE(b.stop());
    EXPECT_EQ(log, (std::vector<std::string>{"PreventUserIdleDisplaySleep 255 Vantleworks is monitoring wireless",
                                             "release 42"}));

    // With neither call set, start has to fail quietly.
    SleepBlocker unloaded(mac_sleep_kind({}));
    EXPECT_FALSE(unloaded.start()) << "without the system libraries nothing is held";
}

TEST(SleepBlocker, TheKindThatHoldsNothingReportsFalse) {
    SleepBlocker b(no_sleep_kind());
    EXPECT_FALSE(b.start());
    // Unlike the Windows kind above, stopping while idle gives false here.
    EXPECT_FALSE(b.stop());
}
