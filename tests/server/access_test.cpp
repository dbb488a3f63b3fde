/*
 * Checks who may talk to the server: which Host and Origin headers pass, which hosts count as this
 * machine, and how the pairing token is made, stored and compared. The header checks take
 * pointers, where null stands for an absent header and passes. Host names go through two levels, a
 * wide one for names and addresses of a local network and a narrow one for this machine alone.
 * Token tests work on a settings file in a temporary directory and load it twice, as two starts of
 * the server would.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "common/settings_file.h"
#include "server/access.h"
#include "server/host_settings.h"
#include "support/temp_dir.h"

using namespace server;

TEST(HostCheck, AcceptsThisServersNamesAndRefusesPublicOnes) {
    struct Case { const char* host; bool ok; };
    // Names without a dot, names ending in .local and the listed IP addresses pass. The last two
    // refused cases only begin like an address or like "local", so the whole name has to be
    // judged.
    const Case cases[] = {
        {"127.0.0.1:1176", true}, {"10.0.0.5", true}, {"localhost:1176", true}, {"[::1]:1176", true},
        {"[::1]", true}, {"Mac.local:1176", true}, {"", true}, {"studio-pc", true}, {"fe80::1", true},
        {"evil.example.com", false}, {"evil.example.com:1176", false}, {"10.0.0.5.nip.io", false},
        {"local.example.org", false},
    };
    for (const auto& c : cases) {
        std::string h = c.host;
        EXPECT_EQ(host_header_ok(&h), c.ok) << c.host;
    }
    EXPECT_TRUE(host_header_ok(nullptr));
    EXPECT_EQ(host_of("10.0.0.5:1176"), "10.0.0.5");
    EXPECT_EQ(host_of(" [::1]:1176 "), "::1");
    EXPECT_EQ(host_of("Name.local"), "name.local");
}

// A name that passes the Host check may still be a LAN name pointed at the host: only names of
// this machine carry the host's powers.
TEST(HostPowers, NeedAHostThatNamesThisMachine) {
    char buf[256] = {};
    // The buffer is zeroed and its last byte held back, because a name that is cut to fit need not
    // be terminated.
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    const std::string own = buf;
    // Without a dot in the name, find returns npos and substr yields the whole name, so both forms
    // of host name work here.
    const std::string first_label = own.substr(0, own.find('.'));
    struct Case { std::string host; bool ok; };
    // "evil", "evil.local" and the private addresses are of a kind that the wider check accepts,
    // yet they are refused here. Own names match as a whole: neither a longer domain behind them
    // nor a letter in front will do.
    const Case cases[] = {
        {"", true}, {"127.0.0.1:1176", true}, {"127.0.0.5", true}, {"localhost:1176", true}, {"LOCALHOST", true},
        {"[::1]:1176", true}, {"[::1]", true}, {own, true}, {own + ":1176", true}, {first_label + ".local:1176", true},
        {own + ".LOCAL", true},
        {"evil.local:1176", false}, {"evil.local", false}, {"evil", false}, {"10.99.99.99:1176", false},
        {"192.168.1.20", false}, {own + ".evil.example.com", false}, {"x" + first_label + ".local", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_names_this_machine(&c.host), c.ok) << c.host;
    EXPECT_TRUE(host_names_this_machine(nullptr));
}

TEST(OriginCheck, PassesTheHostsOwnPagesAndPrivateAddressesOnly) {
    struct Case { const char* origin; const char* host; bool ok; };
    // Private addresses pass whatever the Host says, and the 172 block ends at 172.31. Other names
    // pass only if they equal the Host, ignoring case, so Mac.local matches mac.local while
    // other.local does not.
    const Case cases[] = {
        {"null", "127.0.0.1:1176", true},
        {"", "127.0.0.1:1176", true},
        {"file://", "127.0.0.1:1176", true},
        {"FILE://", "127.0.0.1:1176", true},
        {"file://server/share", "127.0.0.1:1176", false},
        {"http://localhost:1176", "127.0.0.1:1176", true},
        {"http://192.168.1.20:1176", "127.0.0.1:1176", true},
        {"http://10.1.2.3", "127.0.0.1:1176", true},
        {"http://172.31.0.1", "127.0.0.1:1176", true},
        {"http://169.254.3.4", "127.0.0.1:1176", true},
        {"http://[::1]:1176", "127.0.0.1:1176", true},
        {"http://[fd00::5]", "127.0.0.1:1176", true},
        {"http://8.8.8.8", "127.0.0.1:1176", false},
        {"http://172.32.0.1", "127.0.0.1:1176", false},
        {"http://[2001:4860::1]", "127.0.0.1:1176", false},
        {"http://other.local:1176", "127.0.0.1:1176", false},
        {"http://Mac.local:1176", "mac.local:1176", true},
        {"https://evil.example.com", "127.0.0.1:1176", false},
        {"evil.example.com", "127.0.0.1:1176", false},
        {"http://", "127.0.0.1:1176", false},
        {"http://studio-pc:1176", "studio-pc:1176", true},
    };
    for (const auto& c : cases) {
        std::string o = c.origin, h = c.host;
        EXPECT_EQ(origin_ok(&o, &h), c.ok) << c.origin << " on " << c.host;
    }
    EXPECT_TRUE(origin_ok(nullptr, nullptr));
    // An address cut short by a zero byte is a name like any other.
    const std::string host = "127.0.0.1:1176";
    for (const std::string& cut : {std::string("10.1.2.3\0.evil.example.com", 26), std::string("[::1\0x]", 7)}) {
        const std::string origin = "http://" + cut;
        EXPECT_FALSE(origin_ok(&origin, &host)) << origin;
        EXPECT_FALSE(is_private_address(cut)) << cut;
    }
    const std::string cut_host("10.0.0.5\0.evil.example.com", 26);
    EXPECT_FALSE(host_header_ok(&cut_host));
}

TEST(PairingToken, IsTwentyFourUrlSafeCharactersFromTheRandomSource) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = new_token();
        EXPECT_EQ(t.size(), 24u);
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << t;
        seen.insert(t);
    }
    // A set drops repeats, so 50 entries mean that all 50 tokens differ.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(PairingToken, KeepsAStoredTokenOfSixteenCharactersAndReplacesShorterOnes) {
    struct Case { std::string file; bool kept; };
    const Case cases[] = {
        {R"({"token": "0123456789abcdef"})", true},     // 16: used as it is
        {R"({"token": "0123456789abcde"})", false},     // 15: replaced
        {R"({"token": 1234567890123456789})", false},   // not text
        {R"({"tok)", false},                            // damaged
        {"", false},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory, so a token saved by one cannot be found by the next.
        support::TempDir dir;
        support::write_text(dir.path() / "remote_token.json", c.file);
        std::string token = load_pairing_token(dir.path());
        if (c.kept) {
            EXPECT_EQ(token, "0123456789abcdef");
        } else {
            EXPECT_EQ(token.size(), 24u) << c.file;
            // The replacement has to be written back as well as returned. Otherwise every start
            // would make a new token and the one handed out before would stop working.
            EXPECT_EQ(common::read_settings(dir.path() / "remote_token.json")["token"], token);
        }
        EXPECT_EQ(load_pairing_token(dir.path()), token);   // the next start reads the same token
    }
}

TEST(PairingToken, ComparesWholeTexts) {
    EXPECT_TRUE(token_ok("0123456789abcdef", "0123456789abcdef"));
    EXPECT_FALSE(token_ok("0123456789abcdeF", "0123456789abcdef"));
    EXPECT_FALSE(token_ok("0123456789abcde", "0123456789abcdef"));
    // Two empty texts are equal but still refused, so a missing token never matches an unset one.
    // The next case holds bytes that are not valid UTF-8, which have to give a plain refusal.
    EXPECT_FALSE(token_ok("", ""));
    EXPECT_FALSE(token_ok("\xff\xfe", "0123456789abcdef"));
}
