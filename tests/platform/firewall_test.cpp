/*
 * Checks how Windows Firewall rules and the current network profiles are judged, and how that
 * judgement is cached and shown to the user. Query output is split into rule lines and profiles,
 * then classified as blocked or missing. The cache tests replace the command runner, the elevation
 * prompt and the clock with a fake, so no Windows is needed and time moves only when a test moves
 * it.
 */
#include "platform/firewall.h"

#include <gtest/gtest.h>

using platform::classify_firewall;
using platform::parse_firewall_output;
using Names = std::vector<std::string>;

TEST(Firewall, ClassifiesRulesAgainstTheCurrentProfiles) {
    struct Case {
        const char* what;
        Names rules, profiles;
        bool ok;
        Names blocked, missing;
    };
    // The fields of a rule are enabled, action, profiles and direction. A profile with a matching
    // block rule is blocked; one without a matching allow rule is missing. The state is ok when
    // both lists are empty.
    const Case cases[] = {
        {"an allow rule for another profile leaves this one missing",
         {"True|Allow|Private|Inbound"}, {"Public"}, false, {}, {"Public"}},
        {"a block rule wins over an allow rule",
         {"True|Allow|Any|Inbound", "True|Block|Public|Inbound"}, {"Public"}, false, {"Public"}, {}},
        {"a disabled block rule is ignored",
         {"True|Allow|Any|Inbound", "False|Block|Any|Inbound"}, {"Public"}, true, {}, {}},
        {"DomainAuthenticated is Domain, covered by a list naming it",
         {"True|Allow|Domain, Private|Inbound"}, {"DomainAuthenticated"}, true, {}, {}},
        {"outbound and short lines do not count",
         {"True|Allow|Any|Outbound", "True|Allow|Any"}, {"Private"}, false, {}, {"Private"}},
        {"no current profile is fine", {"True|Block|Any|Inbound"}, {" ", ""}, true, {}, {}},
        {"profile names match whole and in any case",
         {"True|Allow|privateX|Inbound", "True|Allow| ANY |Inbound"}, {"Private"}, true, {}, {}},
    };
    for (const auto& c : cases) {
        auto s = classify_firewall(c.rules, c.profiles);
        EXPECT_EQ(s.ok, c.ok) << c.what;
        EXPECT_EQ(s.blocked, c.blocked) << c.what;
        EXPECT_EQ(s.missing, c.missing) << c.what;
        // The count takes in every line given, even those that had no effect: the case with an
        // outbound and a short line still reports 2.
        EXPECT_EQ(s.rules, static_cast<int>(c.rules.size())) << c.what;
    }
}

TEST(Firewall, ParsesTheQueryOutput) {
    // The "--" line parts rules from profiles; blank lines and carriage returns are dropped.
    auto s = parse_firewall_output("True|Allow|Private|Inbound\r\n\r\nTrue|Block|Public|Inbound\r\n--\r\nPublic\r\nDomainAuthenticated\r\n");
    EXPECT_EQ(s.rules, 2);
    EXPECT_EQ(s.profiles, (Names{"Public", "Domain"}));
    EXPECT_EQ(s.blocked, (Names{"Public"}));
    // Public is in both lists: a rule blocks it, and the one allow rule covers Private alone.
    // Domain is missing for the same lack of an allow rule.
    EXPECT_EQ(s.missing, (Names{"Public", "Domain"}));
    EXPECT_FALSE(s.ok);
    // No output means no current profile, and so nothing that could be blocked.
    EXPECT_TRUE(parse_firewall_output("").ok);
}

TEST(Firewall, CommandsQuoteTheProgramPath) {
    auto q = platform::firewall_query_command("C:\\Program Files\\Bob's \u2019Cuelark\\Cuelark.exe");
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0], "powershell");
    EXPECT_NE(q[3].find("-Program 'C:\\Program Files\\Bob''s \u2019\u2019Cuelark\\Cuelark.exe'"), std::string::npos);
    // The path tries to end its literal early. Each quote is doubled, so the text stays one value;
    // the three quotes at the end are the doubled last one and the literal's own.
    auto a = platform::firewall_allow_command("C:\\x'; Remove-Item C:\\ -Recurse; '");
    EXPECT_NE(a[3].find("-Program 'C:\\x''; Remove-Item C:\\ -Recurse; '''"), std::string::npos);
    EXPECT_NE(a[3].find("-DisplayName 'Cuelark'"), std::string::npos);
}

namespace {

// Counts calls and lets a test change the answers midway. The callbacks hold a pointer to this
// object, so it must outlive the cache and stay where it is.
struct FakeWindows {
    int queries = 0;
    int elevations = 0;
    std::optional<int> elevation_result = 42;
    // Allows Private while the machine is on Public, which leaves Public missing.
    std::optional<std::string> output = std::string("True|Allow|Private|Inbound\r\n--\r\nPublic\r\n");
    std::chrono::steady_clock::time_point now{};

    platform::FirewallHost host() {
        platform::FirewallHost h;
        h.program_path = "C:\\Program Files\\Cuelark\\Cuelark.exe";
        h.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
            ++queries;
            return output;
        };
        h.run_elevated = [this](const std::string& program, const std::string& arg) {
            ++elevations;
            EXPECT_EQ(arg, "--allow-firewall");
            return elevation_result;
        };
        h.now = [this] { return now; };
        return h;
    }
};

}  // namespace

TEST(FirewallCache, ReusesAStateForTwentySecondsUnlessForcedOrFixed) {
    FakeWindows win;
    platform::FirewallCache cache(win.host());
    auto first = cache.state();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->missing, (Names{"Public"}));
    // 19 seconds is still fresh, so the next call runs no query.
    win.now += std::chrono::seconds{19};
    cache.state();
    EXPECT_EQ(win.queries, 1);
    // Forcing replaces the stored state and restarts its age at this moment, so the 20 seconds
    // added next are counted from here.
    cache.state(/*force=*/true);
    EXPECT_EQ(win.queries, 2);
    win.now += std::chrono::seconds{20};
    cache.state();
    EXPECT_EQ(win.queries, 3) << "20 seconds old is stale";

    // 42 is above 32, so the elevation counts as started. The clock stands still until the next
    // check, so only the fix can explain the fourth query.
    EXPECT_TRUE(cache.fix());
    cache.state();
    EXPECT_EQ(win.queries, 4) << "a fix makes the next check read afresh";
    win.elevation_result = 5;   // the user declined: a code of 32 or less
    EXPECT_FALSE(cache.fix());
    // No result at all counts as a failure, like a low code.
    win.elevation_result.reset();
    EXPECT_FALSE(cache.fix());
}

TEST(FirewallCache, AFailedQueryIsNoStateAndIsNotReused) {
    FakeWindows win;
    win.output.reset();
    platform::FirewallCache cache(win.host());
    EXPECT_FALSE(cache.state());
    EXPECT_FALSE(cache.state());
    // Both calls happen at the same clock time, so a stored failure would have kept this at 1.
    EXPECT_EQ(win.queries, 2) << "a cached null counts as no cache";
    EXPECT_EQ(cache.allow_now(), 1);
}

TEST(FirewallCache, WithoutAProgramPathEverythingIsInactive) {
    // This host has neither a path nor callbacks, so each method must give its answer before it
    // would call one.
    platform::FirewallCache cache(platform::FirewallHost{});
    EXPECT_FALSE(cache.state(true));
    EXPECT_FALSE(cache.fix());
    EXPECT_EQ(cache.allow_now(), 1);
}

TEST(FirewallCache, ThePromptNamesTheBlockedNetworksFirst) {
    platform::FirewallState s;
    s.ok = false;
    s.blocked = {"Public", "Domain"};
    s.missing = {"Private"};
    EXPECT_EQ(platform::firewall_prompt_text(s),
              "Windows Firewall is blocking phones from reaching Cuelark on Public + Domain networks, so the Pair a "
              "phone QR will not connect.\n\nAllow Cuelark through the firewall now? Windows will ask for admin approval.");
    // With nothing blocked the text turns to the missing networks; with both lists empty it falls
    // back to the word "this".
    s.blocked.clear();
    EXPECT_NE(platform::firewall_prompt_text(s).find("on Private networks"), std::string::npos);
    s.missing.clear();
    EXPECT_NE(platform::firewall_prompt_text(s).find("on this networks"), std::string::npos);
}
