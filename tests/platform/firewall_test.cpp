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
        EXPECT_EQ(s.rules, static_cast<int>(c.rules.size())) << c.what;
    }
}

TEST(Firewall, ParsesTheQueryOutput) {
    auto s = parse_firewall_output("True|Allow|Private|Inbound\r\n\r\nTrue|Block|Public|Inbound\r\n--\r\nPublic\r\nDomainAuthenticated\r\n");
    EXPECT_EQ(s.rules, 2);
    EXPECT_EQ(s.profiles, (Names{"Public", "Domain"}));
    EXPECT_EQ(s.blocked, (Names{"Public"}));
    EXPECT_EQ(s.missing, (Names{"Public", "Domain"}));
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(parse_firewall_output("").ok);
}

TEST(Firewall, CommandsQuoteTheProgramPath) {
    auto q = platform::firewall_query_command("C:\\Program Files\\Bob's \u2019Cuelark\\Cuelark.exe");
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0], "powershell");
    EXPECT_NE(q[3].find("-Program 'C:\\Program Files\\Bob''s \u2019\u2019Cuelark\\Cuelark.exe'"), std::string::npos);
    auto a = platform::firewall_allow_command("C:\\x'; Remove-Item C:\\ -Recurse; '");
    EXPECT_NE(a[3].find("-Program 'C:\\x''; Remove-Item C:\\ -Recurse; '''"), std::string::npos);
    EXPECT_NE(a[3].find("-DisplayName 'Cuelark'"), std::string::npos);
}
