/*
 * Checks the stored host settings and the choice of the network address shown to phones. The
 * settings tests feed good and bad values through the merge and load functions and check that bad
 * ones are dropped or replaced by a default. The network tests pass address lists and a lookup
 * function in by hand, so their results do not depend on the machine's own adapters.
 */
#include <gtest/gtest.h>

#include "server/host_settings.h"
#include "server/lan.h"
#include "support/temp_dir.h"

using namespace server;

TEST(ViewPatch, TakesOnlyAllowedValues) {
    Json view = default_view();
    // Values are judged key by key: the unknown size XL is dropped and m stays, while sortMode and
    // hidden from the same patch are taken. The result is true even so.
    EXPECT_TRUE(merge_view_patch(view, common::parse_json(R"({"size": "XL", "sortMode": "name", "hidden": ["10.0.0.9:1"]})")));
    EXPECT_EQ(view["size"], "m");
    EXPECT_EQ(view["sortMode"], "name");
    EXPECT_EQ(view["hidden"], Json::array({"10.0.0.9:1"}));

    merge_view_patch(view, Json{{"type", "all"}});
    EXPECT_EQ(view["type"], Json::array());
    // The unknown tv is left out and the rest keeps its order; the second mic stays, as duplicates
    // are not removed.
    merge_view_patch(view, common::parse_json(R"({"type": ["mic", "tv", "iem", "mic"]})"));
    EXPECT_EQ(view["type"], Json::array({"mic", "iem", "mic"}));
    merge_view_patch(view, Json{{"type", "batt"}});
    EXPECT_EQ(view["type"], Json::array({"batt"}));
    merge_view_patch(view, Json{{"type", 5}, {"size", "a"}, {"other", 1}});
    EXPECT_EQ(view["type"], Json::array({"batt"}));
    EXPECT_EQ(view["size"], "a");
    EXPECT_FALSE(view.contains("other"));

    Json before = view;
    // A patch that is not an object is refused as a whole and must leave the view untouched.
    EXPECT_FALSE(merge_view_patch(view, Json::array({1})));
    EXPECT_EQ(view, before);
}

TEST(ViewPatch, KeepsValidKeysUpTo512) {
    Json order = Json::array();
    for (int i = 0; i < 600; ++i) order.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1");
    Json view = default_view();
    merge_view_patch(view, Json{{"order", order}});
    EXPECT_EQ(view["order"].size(), 512u);
    EXPECT_EQ(view["order"][0], "10.0.0.0:1");

    // The length limit is inclusive: 64 passes, 65 does not. Blanks, slashes, empty texts and
    // numbers drop out, while letters beyond ASCII are kept.
    merge_view_patch(view, Json{{"hidden", Json::array({std::string(65, 'a'), std::string(64, 'a'), "a b", "a/b", "", 7,
                                                        "Zo\xc3\xab*_.-:1", "\xe6\xad\x8c"})}});
    EXPECT_EQ(view["hidden"], Json::array({std::string(64, 'a'), "Zo\xc3\xab*_.-:1", "\xe6\xad\x8c"}));
}

TEST(HostLabel, IsTrimmedCutAndFallsBack) {
    support::TempDir dir;
    // Trimming has to come before the cut: cutting the padded text to 40 first would leave three
    // blanks and 37 letters.
    support::write_text(dir.path() / "host_label.json", R"({"name": "   )" + std::string(50, 'x') + R"(   "})");
    EXPECT_EQ(load_host_label(dir.path()), std::string(40, 'x'));
    EXPECT_EQ(host_label("", true), "Host Name");
    EXPECT_EQ(host_label("", false), machine_host_name());
    EXPECT_EQ(host_label("FOH", false), "FOH");
}

TEST(Documents, AreReadByNameOnly) {
    support::TempDir dir;
    support::write_text(dir.path() / "USER_GUIDE.md", "# Guide\n");
    EXPECT_EQ(read_doc(dir.path(), "guide"), "# Guide\n");
    // The file's real name is no key, so a caller cannot reach files by naming them.
    EXPECT_FALSE(read_doc(dir.path(), "USER_GUIDE.md"));
    EXPECT_FALSE(read_doc(dir.path(), "privacy"));   // not there: unreadable
    EXPECT_FALSE(read_doc(dir.path(), "../guide"));
}

TEST(UpdatePref, DefaultsToOn) {
    support::TempDir dir;
    EXPECT_TRUE(load_update_pref(dir.path()));
    ASSERT_TRUE(save_update_pref(dir.path(), false));
    EXPECT_FALSE(load_update_pref(dir.path()));
}

TEST(PhoneNetwork, PicksTheAddressPhonesCanReach) {
    const std::vector<std::string> two = {"192.168.0.9", "10.10.11.9"};
    auto gear_side = [](const std::string& dev) -> std::optional<std::string> {
        if (dev.starts_with("10.10.11.")) return "10.10.11.9";
        return std::nullopt;
    };
    std::string preferred = preferred_ip({"10.10.11.20", "10.10.11.21"}, two, gear_side, "192.168.0.9");
    EXPECT_EQ(preferred, "10.10.11.9");
    EXPECT_TRUE(net_needs_choice(PhoneNet{}, two));
    EXPECT_EQ(qr_ip(PhoneNet{}, two, preferred), "10.10.11.9");

    PhoneNet device{"192.168.0.9", ""};
    EXPECT_FALSE(net_needs_choice(device, two));
    EXPECT_EQ(qr_ip(device, two, preferred), "192.168.0.9");

    PhoneNet split{"10.10.11.9", "192.168.0.9"};
    // When the second address is set, it decides the code even though the first is valid too.
    EXPECT_EQ(qr_ip(split, two, preferred), "192.168.0.9");

    const std::vector<std::string> one = {"10.10.11.9"};
    // Stored addresses the host no longer has are ignored, and a single address leaves nothing to
    // choose.
    EXPECT_FALSE(net_needs_choice(PhoneNet{"192.168.0.9", "172.16.0.2"}, one));
    EXPECT_EQ(qr_ip(PhoneNet{"192.168.0.9", "172.16.0.2"}, one, "10.10.11.9"), "10.10.11.9");

    // Without any votes the route address wins, then the first address.
    EXPECT_EQ(preferred_ip({}, two, gear_side, "10.10.11.9"), "10.10.11.9");
    EXPECT_EQ(preferred_ip({}, two, gear_side, std::nullopt), "192.168.0.9");
}

// Wireless words outrank the USB hint, so USB Wi-Fi gets 2. LAN counts as a word of its own:
// Planet and VLAN stay at 1.
TEST(PhoneNetwork, RanksAdapterNamesWiredFirst) {
    struct Case { const char* name; int rank; };
    const Case cases[] = {
        {"Wi-Fi (wlan0)", 2}, {"USB Wi-Fi", 2}, {"AirPort", 2}, {"Ethernet (enp3s0)", 0}, {"Thunderbolt Bridge", 0},
        {"USB 10/100 LAN", 0}, {"Planet adapter", 1}, {"Network (10.0.0.5)", 1}, {"VLAN 5", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(adapter_rank(c.name), c.rank) << c.name;
}
