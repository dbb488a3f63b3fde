// The SSC wire forms: the v1 tree folding, the messages, the mDNS query and answer test, and
// the reading of v2 resources into cards.
#include <gtest/gtest.h>

#include "backends/record_json.h"
#include "backends/sennheiser_protocol.h"
#include "backends/sennheiser_settings.h"
#include "common/settings_file.h"
#include "support/temp_dir.h"

namespace {

using namespace backends;

// The device must already hold channel n, since the pointer is used unchecked. Numbers are channel
// numbers, not positions in the list.
Json ch(const Device& d, int n) { return channel_json(*d.channel(n)); }

// The figures of the full tree: gauge 80 at 20 per bar gives 4 bars, -60 dBm in the window from
// -100 to -50 gives 80, and a peak of -12 dB in a window of 50 gives 76. Each case also checks
// that channel 2, which the tree does not mention, stays offline.
TEST(SscFold, TheLeadVocalTreeAndItsVariants) {
    const Json tree = Json::parse(R"({"m": {"rx1": {"name": "Lead Vox", "freq": 512345, "rf_level": -60, "rf_quality": 92,
                                                    "af_peak": -12, "mute": false, "warnings": []}},
                                      "mates": {"tx1": {"bat_gauge": 80, "bat_lifetime": 240, "bat_type": "BA 61"}}})");
    // A null ch1 means the whole card is not compared; the muted case has its own checks in the
    // loop.
    struct Case {
        const char* what;
        Json tree;
        Json ch1;
    } cases[] = {
        {"full tree", tree,
         Json::parse(R"({"name": "Lead Vox", "frequency": "512.345 MHz", "battery": 4, "rf_level": 80, "audio_level": 76,
                         "q_level": 92, "online": true, "rf_dbm": -60, "on_air": true, "battery_runtime": 240,
                         "battery_type": "BA 61", "battery_percent": 80, "rx_muted": false})")},
        {"muted", [&] { Json t = tree; t["m"]["rx1"]["mute"] = true; return t; }(), Json()},
        {"quality without level", Json::parse(R"({"m": {"rx1": {"rf_quality": 130, "rf_level": null}}})"),
         Json::parse(R"({"name": "Ch 1", "frequency": "---.--- MHz", "battery": "N/A", "rf_level": 100, "audio_level": 0,
                         "q_level": 100, "online": true})")},
        {"lifetime 65535 and warnings", Json::parse(R"({"m": {"rx1": {"warnings": ["RF"]}}, "mates": {"tx1": {"bat_lifetime": 65535}}})"),
         Json::parse(R"({"name": "Ch 1", "frequency": "---.--- MHz", "battery": "N/A", "rf_level": 0, "audio_level": 0,
                         "q_level": "N/A", "online": false, "warnings": ["RF"]})")},
    };
    for (const auto& c : cases) {
        // A new device and new audio state for each case, so a peak held from one tree cannot show
        // in the next.
        Device d;
        std::map<int, std::optional<double>> audio;
        fold_ssc1_tree(d, c.tree, ssc1_known_addresses(), audio, 100.0);
        ASSERT_EQ(d.channels.size(), 2u) << c.what;
        if (!c.ch1.is_null()) {
            EXPECT_EQ(ch(d, 1), c.ch1) << c.what;
        }
        if (std::string(c.what) == "muted") {
            EXPECT_EQ(ch(d, 1)["on_air"], false);
            EXPECT_EQ(ch(d, 1)["rx_muted"], true);
        }
        EXPECT_EQ(ch(d, 2)["online"], false) << c.what;
    }
}

TEST(SscFold, EmptyTreeLeavesDefaultsAndAFoldNeverTakesAChannelOffline) {
    Device d;
    std::map<int, std::optional<double>> audio;
    fold_ssc1_tree(d, Json::object(), ssc1_known_addresses(), audio, 1.0);
    EXPECT_FALSE(d.online);
    EXPECT_EQ(ch(d, 2), Json::parse(R"({"name": "Ch 2", "frequency": "---.--- MHz", "battery": "N/A", "rf_level": 0,
                                         "audio_level": 0, "q_level": "N/A", "online": false})"));
    // A level for channel 2 alone puts both that channel and the device online. The empty tree
    // after it says nothing, so it must change neither.
    fold_ssc1_tree(d, Json::parse(R"({"m": {"rx2": {"rf_level": -75}}})"), ssc1_known_addresses(), audio, 2.0);
    fold_ssc1_tree(d, Json::object(), ssc1_known_addresses(), audio, 3.0);
    EXPECT_TRUE(d.online);
    EXPECT_EQ(ch(d, 2)["online"], true);
}

TEST(SscMessages, WireForms) {
    EXPECT_EQ(ssc1_ping(), "{\"osc\":{\"ping\":null}}\r\n");
    // Line ends are removed and the blank line at the end gives no message.
    EXPECT_EQ(ssc1_lines("{\"a\": 1}\r\n{\"b\": 2}\r\n\r\n"), (std::vector<std::string>{"{\"a\": 1}", "{\"b\": 2}"}));
    EXPECT_EQ(ssc1_identify(2), "{\"m\": {\"rx2\": {\"identify\": true}}}\r\n");
    // The last field marks an address as a meter: it goes into the subscription as well as the
    // poll. Where it is left out, the address is only polled.
    const std::vector<Ssc1Address> asked = {{{"m", "rx1", "rssi"}, 1, Ssc1Value::rf_dbm, true},
                                            {{"rx1", "name"}, 1, Ssc1Value::name},
                                            {{"rx1", "skx", "battery", "percent"}, 1, Ssc1Value::bat_gauge},
                                            {{"mm", "rx1"}, 1, Ssc1Value::rf_antennas, true}};
    // Addresses with a common start share one branch, as name and skx do under rx1, and the roots
    // keep the order in which they were first listed. The rx1 inside m is a different branch from
    // the rx1 at the root.
    EXPECT_EQ(ssc1_poll(asked), "{\"m\": {\"rx1\": {\"rssi\": null}}, \"rx1\": {\"name\": null, \"skx\": {\"battery\": {\"percent\": null}}}, "
                                "\"mm\": {\"rx1\": null}}\r\n");
    // The meters go inside the element, beside the options.
    EXPECT_EQ(ssc1_subscribe(asked), "{\"osc\": {\"state\": {\"subscribe\": [{\"#\": {\"min\": 100, \"max\": 1000}, "
                                     "\"m\": {\"rx1\": {\"rssi\": null}}, \"mm\": {\"rx1\": null}}]}}}\r\n");
    // The first poll asks every known tree, the older one first in its own order.
    const std::string first = ssc1_poll(ssc1_known_addresses());
    EXPECT_TRUE(first.starts_with("{\"m\": {\"rx1\": {\"rf_quality\": null, \"rf_level\": null, \"af_peak\": null, \"mute\": null, "
                                  "\"name\": null, \"freq\": null, \"warnings\": null, \"rssi\": null"))
        << first;
    // Looks for single pieces of the other trees, so the whole text need not be repeated here.
    for (const char* part : {"\"mates\": {\"tx1\": {\"bat_gauge\": null, \"bat_state\": null, \"bat_type\": null, \"bat_lifetime\": null, ",
                             "\"rx4\": {\"name\": null", "\"carrier\": null", "\"mm\": {\"rx1\": null, \"rx2\": null}"})
        EXPECT_NE(first.find(part), std::string::npos) << part;
    EXPECT_LT(first.size(), 4000u) << "one datagram, well inside what receivers read";
}

TEST(SscMessages, TcpReadsCutAnywhereGiveTheSameMessages) {
    // Two whole messages with a blank line between them, then the start of a third that never ends
    // and so must not be given.
    const std::string stream = "{\"rx1\": {\"name\": \"Lead Vox\"}}\r\n\r\n{\"m\": {\"rx1\": {\"rssi\": -62}}}\r\n{\"m\":";
    const std::vector<std::string> want = {"{\"rx1\": {\"name\": \"Lead Vox\"}}", "{\"m\": {\"rx1\": {\"rssi\": -62}}}"};
    // Tries every cut, both ends included, so one falls between the carriage return and the line
    // feed and one leaves the second read empty.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // One framer takes both parts, because it is the framer that keeps the unfinished tail
        // between reads.
        Ssc1Framer framer;
        std::vector<std::string> got = framer.feed(stream.substr(0, cut));
        for (auto& m : framer.feed(stream.substr(cut))) got.push_back(std::move(m));
        EXPECT_EQ(got, want) << cut;
    }
    Ssc1Framer framer;
    // One byte over the limit with no line end: nothing is given, and the flag lets the caller
    // tell this from a message still on its way.
    EXPECT_TRUE(framer.feed(std::string(Ssc1Framer::max_bytes + 1, 'x')).empty());
    EXPECT_TRUE(framer.overflowed()) << "a message past the limit is dropped, not kept growing";
}

TEST(SscErrors, TheAddressesAnErrorTreeMarksUnknown) {
    using Paths = std::vector<std::vector<std::string>>;
    // An address is the path down to the list that starts with the error code. Inside a
    // subscription error the osc, state and subscribe steps are left out, so the path matches the
    // one that was asked.
    struct Case {
        const char* what;
        const char* tree;
        Paths want;
    } cases[] = {
        {"a tree of leaves", R"({"osc": {"error": {"rx1": {"carrier": [404, {"desc": "address not found"}]}}}})", {{"rx1", "carrier"}}},
        {"a list of trees, a whole branch", R"({"osc": {"error": [{"mm": [404, {}]}, {"rx3": {"name": [404, {}]}}]}})",
         {{"mm"}, {"rx3", "name"}}},
        {"inside a subscription", R"({"osc": {"error": [{"osc": {"state": {"subscribe": [{"m": {"rx1": {"rf_level": [404, {}]}}}]}}}]}})",
         {{"m", "rx1", "rf_level"}}},
        {"one key per address", R"({"osc": {"error": {"/rx3/name": [404, {}]}}})", {{"rx3", "name"}}},
        {"an error of the whole message", R"({"osc": {"error": [400, {"desc": "bad request"}]}})", {}},
        {"no error", R"({"m": {"rx1": {"rssi": [404, 1]}}})", {}},
    };
    // An error of the whole message names no address and gives an empty list, so one bad request
    // does not make the connection forget everything. The same list outside osc.error is ordinary
    // data.
    for (const auto& c : cases) EXPECT_EQ(ssc1_error_paths(Json::parse(c.tree)), c.want) << c.what;

    std::vector<Ssc1Address> asked = ssc1_known_addresses();
    // Forgetting works by prefix and returns whether anything was dropped, which is why the same
    // call is false the second time.
    EXPECT_TRUE(ssc1_forget(asked, {{"rx3"}, {"m", "rx4"}}));
    EXPECT_FALSE(ssc1_forget(asked, {{"rx3"}})) << "nothing more to drop";
    for (const auto& a : asked) {
        EXPECT_NE(a.path[0], "rx3");
        EXPECT_FALSE(a.path.size() > 1 && a.path[0] == "m" && a.path[1] == "rx4");
    }
    // The prefix is compared from the root: dropping rx4 under m leaves the separate address rx4,
    // name in place.
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& a) { return a.path == std::vector<std::string>{"rx4", "name"}; }));
}

// One device goes through the whole test, so each step rests on the one before. A card appears
// once a channel answers with a real value, and goes once no address for it is left.
TEST(SscFold, ChannelsFollowWhatIsAsked) {
    std::map<int, std::optional<double>> audio;
    std::vector<Ssc1Address> asked = ssc1_known_addresses();
    Device d;
    fold_ssc1_tree(d, Json::object(), asked, audio, 1.0);
    ASSERT_EQ(d.channels.size(), 2u) << "two cards before anything answers, as ever";
    fold_ssc1_tree(d, Json::parse(R"({"rx3": {"name": null}, "m": {"rx4": {"rssi": null}}})"), asked, audio, 1.5);
    ASSERT_EQ(d.channels.size(), 2u) << "null leaves of a receiver that fills only what it knows are no answer";
    fold_ssc1_tree(d, Json::parse(R"({"rx4": {"name": "Host"}})"), asked, audio, 2.0);
    ASSERT_EQ(d.channels.size(), 3u);
    // Channel 4 is the third card: numbers may have gaps, so a card must be found by its number
    // and not by its position.
    EXPECT_EQ(d.channels.back().first, 4);
    EXPECT_EQ(ch(d, 4)["name"], "Host");
    // A one-channel receiver: once nothing of channel 2 is asked, its card goes.
    ssc1_forget(asked, {{"m", "rx2"}, {"mates", "tx2"}, {"rx2"}, {"mm", "rx2"}});
    // The tree is empty; the fold drops the card because of the shortened list alone. Every root
    // that names channel 2 had to be forgotten for that.
    fold_ssc1_tree(d, Json::object(), asked, audio, 3.0);
    EXPECT_FALSE(d.channel(2));
    EXPECT_TRUE(d.channel(4));
    // Both mutes count; a transmitter mute alone takes the channel off air.
    fold_ssc1_tree(d, Json::parse(R"({"rx1": {"mute": false}, "mates": {"tx1": {"mute": true}}})"), asked, audio, 4.0);
    // The receiver says it is not muted, yet the transmitter mute is enough.
    EXPECT_EQ(ch(d, 1)["on_air"], false);
    fold_ssc1_tree(d, Json::parse(R"({"rx1": {"mute": 0}, "mates": {"tx1": {"mute": false}}})"), asked, audio, 5.0);
    EXPECT_EQ(ch(d, 1)["on_air"], true);
    // RF per antenna: the better antenna; samples in a list give their latest.
    fold_ssc1_tree(d, Json::parse(R"({"mm": {"rx1": [[-90, -80], -85, [70, 65]]}})"), asked, audio, 6.0);
    // The first antenna lists -90 then -80, so its latest is -80; the second gives -85, and the
    // stronger of the two is -80.
    EXPECT_EQ(ch(d, 1)["rf_dbm"], -80);
    // The third entry is the quality, again the latest of its samples: 65, not 70.
    EXPECT_EQ(ch(d, 1)["q_level"], 65);
}

TEST(SscMdns, QueryBytesAndAnswerTest) {
    // The length is given because the text is full of zero bytes, and a string built without it
    // would stop at the first. In the DNS header the 1 is the count of questions.
    const std::string header_out("\0\0\0\0\0\x01\0\0\0\0\0\0", 12);
    // Each label is led by its length, 10 for _ssc-https, and a zero byte ends the name. Then come
    // type 12, a PTR record, and class 1 with the top bit set, which in mDNS asks for a reply sent
    // straight to the asker.
    EXPECT_EQ(mdns_query("_ssc-https._tcp"), header_out + "\x0a_ssc-https" + "\x04_tcp" + "\x05local" + std::string("\0\x00\x0c\x80\x01", 5));
    EXPECT_EQ(mdns_query("_ssc._udp"), header_out + "\x04_ssc" + "\x04_udp" + "\x05local" + std::string("\0\x00\x0c\x80\x01", 5));

    // The byte 84 holds the bit that makes this a response, and the count of answers is 1.
    std::string header("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12);
    // Two labels after the header are enough: the test looks for the service name and does not
    // need a complete record.
    EXPECT_TRUE(is_ssc_mdns_answer(header + "\x04_ssc\x04_tcp"));
    EXPECT_FALSE(is_ssc_mdns_answer(mdns_query("_ssc._udp")));      // a query, not an answer
    EXPECT_FALSE(is_ssc_mdns_answer(header + "\x04_osc\x04_udp"));  // another service
    EXPECT_FALSE(is_ssc_mdns_answer(header));                       // nothing after the header
}

// A resource may be a bare number or an object holding it under one of several keys. A boolean is
// not taken for 1: in the object with value true, the search goes on and finds level 3. Text is
// not converted, even when it holds digits.
TEST(SscV2, NumbersOutOfResources) {
    struct Case {
        const char* json;
        std::optional<double> want;
    } cases[] = {
        {"-18.5", -18.5}, {"true", std::nullopt}, {R"({"value": -62})", -62}, {R"({"value": true, "level": 3})", 3},
        {R"({"gauge": 80})", 80}, {R"({"frequency": 542900})", 542900}, {R"({"other": 1})", std::nullopt},
        {R"("12")", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(v2num(Json::parse(c.json)), c.want) << c.json;
}

// The result is the opposite of the mute. Words are read without regard to case or outer spaces,
// and a null mute gives way to the muted key. Whatever cannot be read gives no answer rather than
// a guess, so the card is not put on air by mistake.
TEST(SscV2, MuteForms) {
    struct Case {
        const char* json;
        std::optional<bool> on_air;
    } cases[] = {
        {R"({"mute": false})", true}, {R"({"muted": "on"})", false}, {R"({"audioMute": "false"})", true},
        {R"({"mute": " YES "})", false}, {R"({"mute": null, "muted": true})", false}, {R"({"mute": 1})", std::nullopt},
        {R"({"name": "Vox"})", std::nullopt}, {"[]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(v2_on_air(Json::parse(c.json)), c.on_air) << c.json;
}

// The resources arrive one by one and each fills only its own keys. Here -18 dB is scaled in a
// window of 60, so 42 of 60 gives 70, and -62 dBm is 38 of 50, so 76.
TEST(SscV2, ResourcesFillACard) {
    Channel card = ssc2_blank_card();
    apply_v2_channel(card, Json::parse(R"({"name": "Vox 1", "mute": false})"));
    apply_v2_battery(card, Json::parse(R"({"gauge": 80, "lifetime": 240})"));
    apply_v2_rf(card, Json::parse(R"({"frequency": 542900})"));
    apply_v2_meters(card, Json::parse(R"({"value": -18.0})"), Json::parse(R"({"value": -62})"), Json::parse(R"({"value": 88})"));
    EXPECT_EQ(channel_json(card), Json::parse(R"({"name": "Vox 1", "frequency": "542.900 MHz", "battery": 4, "rf_level": 76,
                                                  "audio_level": 70, "q_level": 88, "online": true, "on_air": true,
                                                  "battery_runtime": 240, "rf_dbm": -62})"));
    // The meters also come as bare numbers. They are the values that repeat, so the name and
    // battery set earlier must survive them.
    apply_v2_meters(card, Json(-6.0), Json(-70), Json(50));
    EXPECT_EQ(channel_json(card)["rf_dbm"], -70);
    EXPECT_EQ(channel_json(card)["name"], "Vox 1");   // meters keep the name and battery
    EXPECT_EQ(channel_json(card)["battery"], 4);

    // Values no receiver gives: the bars and levels at their ends, no dBm.
    struct Odd {
        const char* battery;
        const char* strength;
        int bars, rf_level;
    } odd[] = {{R"({"gauge": 2.5e41})", "1e300", 5, 100}, {R"({"gauge": -1e300})", "-1e300", 0, 0}};
    // Converting a double this large to an integer is undefined in C++, so the limits have to
    // apply before any conversion. The dBm key is left out, as there is no sensible number to
    // show.
    for (const auto& o : odd) {
        Channel c = ssc2_blank_card();
        apply_v2_battery(c, Json::parse(o.battery));
        apply_v2_meters(c, Json(nullptr), Json::parse(o.strength), Json(nullptr));
        EXPECT_EQ(channel_json(c)["battery"], o.bars) << o.battery;
        EXPECT_EQ(channel_json(c)["rf_level"], o.rf_level) << o.strength;
        EXPECT_FALSE(c.has(Key::rf_dbm)) << o.strength;
    }

    Channel named = ssc2_blank_card();
    apply_v2_channel(named, Json::parse(R"({"name": "Only"})"));
    // With no mute reported the key stays absent, which is different from being off air.
    EXPECT_FALSE(named.has(Key::on_air));
}

TEST(SennSettings, AddressLists) {
    // One text may hold several addresses, parted by commas, spaces or both.
    EXPECT_EQ(senn_ips_from(Json("10.0.0.5, 10.0.0.6 10.0.0.7")), (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));
    Json many = Json::array();
    for (int i = 0; i < 40; ++i) many.push_back("10.0.0." + std::to_string(i));
    // The list is cut at 32 addresses, so 40 lose the last 8.
    EXPECT_EQ(senn_ips_from(many).size(), 32u);
    EXPECT_EQ(senn_ips_from(Json::parse(R"([" 10.0.0.9 ", ""])")), std::vector<std::string>{"10.0.0.9"});
}

TEST(SennSettings, PasswordStaysOutOfTheFileAndAnOldOneMovesOut) {
    ::setenv("CUELARK_CREDENTIALS", "memory", 1);
    support::TempDir dir;
    const auto file = dir.path() / SENN_SETTINGS_FILE;
    // The older form of the file: the addresses as one text, an empty user, and the password in
    // the clear.
    ASSERT_TRUE(common::write_settings(file, Json::parse(R"({"ips": "10.0.0.5", "v2_user": "", "v2_pass": "old-secret"})")));
    SennSettings s = load_senn_cfg(dir.path());
    EXPECT_EQ(s.ips, std::vector<std::string>{"10.0.0.5"});
    // An empty user counts as not set and falls back to the default.
    EXPECT_EQ(s.v2_user, "api");
    EXPECT_EQ(s.password, "old-secret");
    // Loading still takes the password from the file; it is this save that writes the file without
    // it.
    ASSERT_TRUE(save_senn_cfg(dir.path(), s));
    EXPECT_EQ(common::read_file(file)->find("old-secret"), std::string::npos);
    // The key itself must go, not just its value.
    EXPECT_FALSE(common::read_settings(file).contains("v2_pass"));
    // The file no longer holds the password, so this second load shows that it was kept elsewhere.
    EXPECT_EQ(load_senn_cfg(dir.path()).password, "old-secret");
    // Saving an empty password must clear the kept one as well, or the old one would come back on
    // the next load.
    s.password.clear();
    ASSERT_TRUE(save_senn_cfg(dir.path(), s));
    EXPECT_EQ(load_senn_cfg(dir.path()).password, "");
}

}  // namespace
