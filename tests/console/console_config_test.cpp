/*
 * Tests the console settings from entry to answer: key and text pairs cleaned by
 * apply_console_config, the trip through the osc_ members of the remote record, the values derived
 * from the settings, and the JSON sent back. The two ways in treat bad values differently: an
 * entered port 0 is raised to 1, while a stored 0 falls back to the default. Times are passed in
 * as plain numbers and no socket is opened, so the results do not depend on clock or network.
 */
#include "console/console_config.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace console {
namespace {

using namespace std::string_literals;

TEST(ConsoleConfig, EachKeyIsCleanedAsItEnters) {
    struct Case {
        const char* key;
        std::string value;
        std::function<bool(const ConsoleSettings&)> check;
    };
    // Text loses the characters its key does not allow and is cut to a length: 64 for addr, 40 for
    // name, 80 for scene_addr, 24 for subscribe. Numbers are clamped, so port 70000 becomes 65535
    // and offset -5000 becomes -999. Case matters for mode, where "LISTEN" ends as poll, but not
    // for family or bank.
    const Case cases[] = {
        {"osc", "1", [](auto& s) { return s.osc; }},
        {"osc", "true", [](auto& s) { return !s.osc; }},
        {"addr", " 10.0.0.5:10023; rm -rf", [](auto& s) { return s.addr == "10.0.0.5:10023rm-rf"; }},
        {"addr", std::string(70, 'a'), [](auto& s) { return s.addr == std::string(64, 'a'); }},
        {"name", "FOH <X32> v1.2", [](auto& s) { return s.name == "FOH X32 v1.2"; }},
        {"name", "Bühne", [](auto& s) { return s.name == "Bühne"; }},   // letters of any script
        {"name", std::string(50, 'n'), [](auto& s) { return s.name == std::string(40, 'n'); }},
        {"mode", "listen", [](auto& s) { return s.mode == "listen"; }},
        {"mode", "LISTEN", [](auto& s) { return s.mode == "poll"; }},
        {"port", "70000", [](auto& s) { return s.listen_port == 65535; }},
        {"port", "0", [](auto& s) { return s.listen_port == 1; }},
        {"port", " 9000 ", [](auto& s) { return s.listen_port == 9000; }},
        {"scene_addr", "/-show/prepos/current?x=1", [](auto& s) { return s.scene_addr == "/-show/prepos/currentx1"; }},
        {"scene_addr", std::string(90, '/'), [](auto& s) { return s.scene_addr == std::string(80, '/'); }},
        {"store", "1", [](auto& s) { return s.store; }},
        {"offset", "-5000", [](auto& s) { return s.offset == -999; }},
        {"offset", "1000", [](auto& s) { return s.offset == 999; }},
        {"offset", "0", [](auto& s) { return s.offset == 0; }},
        {"family", "YAMAHA", [](auto& s) { return s.family == "yamaha"; }},
        {"family", "mixmaster", [](auto& s) { return s.family.empty(); }},
        {"subscribe", "!!", [](auto& s) { return s.subscribe == "/xremote"; }},
        {"subscribe", "/*subscribe now", [](auto& s) { return s.subscribe == "/*subscribenow"; }},
        {"subscribe", std::string(30, 'x'), [](auto& s) { return s.subscribe == std::string(24, 'x'); }},
        {"bank", "b", [](auto& s) { return s.bank == 'B'; }},
        {"bank", " c ", [](auto& s) { return s.bank == 'C'; }},
    };
    for (const auto& c : cases) {
        ConsoleSettings s;
        // Starts from a known family so that the "mixmaster" row has something to clear.
        s.family = "wing";
        auto outcome = apply_console_config(s, {{c.key, c.value}});
        EXPECT_TRUE(c.check(s)) << c.key << "=" << c.value;
        // changed says that a usable key came in, not that the field now differs: "!!" leaves
        // subscribe at /xremote, the value it already had.
        EXPECT_TRUE(outcome.changed) << c.key;
        EXPECT_FALSE(outcome.forget) << c.key;
    }
}

TEST(ConsoleConfig, UnreadableNumbersAndForgetAreNoChange) {
    ConsoleSettings s;
    // Set away from the defaults, so a bad value that reset the field would show as well as one
    // that was stored.
    s.listen_port = 9000;
    s.offset = 3;
    const ConsoleSettings before = s;
    // None of these may touch the settings: "abc" is no number, "1.5" is not whole, "AB" is more
    // than one letter and "other" is not a known key.
    auto outcome = apply_console_config(
        s, {{"port", "abc"}, {"offset", "1.5"}, {"bank", "AB"}, {"forget", ""}, {"other", "1"}});
    EXPECT_FALSE(outcome.changed);
    // forget counts by being present, even with an empty value, and is reported apart from
    // changed.
    EXPECT_TRUE(outcome.forget);
    EXPECT_EQ(s, before);
    EXPECT_FALSE(apply_console_config(s, {}).changed);
}

TEST(ConsoleConfig, OffsetDefaultsByTransportAndAStoredOneStands) {
    struct Case {
        std::string family, mode;
        // Optional, because a stored 0 must differ from none: x32 with 0 stored gives 0, while
        // with nothing stored it gives 1.
        std::optional<int64_t> stored;
        int64_t want;
    };
    const Case cases[] = {
        {"", "poll", std::nullopt, 1},   // x32
        {"", "listen", std::nullopt, 1},   // digico
        {"wing", "poll", std::nullopt, 1},
        {"yamaha", "poll", std::nullopt, 0},
        {"ah", "poll", std::nullopt, 0},
        {"yamaha", "poll", 1, 1},
        {"x32", "poll", 0, 0},
        {"ah", "poll", -2, -2},
    };
    for (const auto& c : cases) {
        ConsoleSettings s;
        s.family = c.family;
        s.mode = c.mode;
        s.offset = c.stored;
        EXPECT_EQ(scene_offset(s), c.want) << c.family << " " << c.mode;
    }
    // Console scene 1 is scene 1 with the defaults: OSC counts from 0, the TCP reports from 1.
    ConsoleSettings osc, ah;
    ah.family = "ah";
    EXPECT_EQ(scene_number(0, scene_offset(osc)), 1);
    EXPECT_EQ(scene_number(1, scene_offset(ah)), 1);
    // Adding 1 to the largest value would overflow, which is undefined for signed integers, so the
    // sum stops at the limit.
    EXPECT_EQ(scene_number(INT64_MAX, 1), INT64_MAX);
}

TEST(ConsoleConfig, SettingsRoundTripThroughTheRemoteRecord) {
    Json remote = common::parse_json(
        R"({"allow": true, "osc": true, "osc_addr": "10.0.0.5", "osc_mode": "listen", "osc_listen_port": 9000,
            "osc_scene_addr": "/scene", "osc_store": true, "osc_name": "FOH", "osc_offset": 2,
            "osc_family": "wing", "osc_subscribe": "/sub", "osc_bank": "B"})");
    ConsoleSettings s = console_settings_from(remote);
    EXPECT_TRUE(s.osc);
    EXPECT_EQ(s.listen_port, 9000);
    EXPECT_EQ(s.offset, 2);
    EXPECT_EQ(s.family, "wing");
    EXPECT_EQ(s.bank, 'B');
    Json back = Json::object();
    // A member that is not a console setting. Storing must leave it in place, and the comparison
    // with remote fails if it is lost or if any osc_ member is missing or altered.
    back["allow"] = true;
    store_console_settings(s, back);
    EXPECT_EQ(back, remote);

    // Missing, null or unreadable offsets are not stored; mistyped members keep defaults.
    for (const char* text : {R"({})", R"({"osc_offset": null})", R"({"osc_offset": "x"})", R"({"osc_offset": [1]})"}) {
        auto t = console_settings_from(common::parse_json(text));
        EXPECT_EQ(t.offset, std::nullopt) << text;
    }
    // A number written as text is accepted, and a fraction is cut towards zero: 2.7 gives 2.
    EXPECT_EQ(console_settings_from(common::parse_json(R"({"osc_offset": "4"})")).offset, 4);
    EXPECT_EQ(console_settings_from(common::parse_json(R"({"osc_offset": 2.7})")).offset, 2);
    // Each member here is wrong in type, range or wording: 1 is not true, 5 is not a string and
    // "scene_b" is not a single letter. The result must equal untouched settings, so one bad
    // member cannot leak through.
    auto odd = console_settings_from(common::parse_json(
        R"({"osc": 1, "osc_listen_port": 0, "osc_addr": 5, "osc_mode": "LISTEN", "osc_family": "mixmaster",
            "osc_bank": "scene_b"})"));
    EXPECT_EQ(odd, ConsoleSettings{});
    // A null record, as when nothing was ever saved, also gives the defaults.
    EXPECT_EQ(console_settings_from(Json()), ConsoleSettings{});
    Json unset = Json::object();
    store_console_settings(ConsoleSettings{}, unset);
    // No offset is written as null, which reads back as none, so the default by transport goes on
    // applying after a save.
    EXPECT_TRUE(unset["osc_offset"].is_null());
}

TEST(ConsoleConfig, AddressesAndWhenTheFollowerRuns) {
    EXPECT_EQ(split_console_address("10.0.0.5", 10023), (HostPort{"10.0.0.5", 10023}));
    EXPECT_EQ(split_console_address("10.0.0.5:10024", 10023), (HostPort{"10.0.0.5", 10024}));
    // A port that does not parse, or is above 65535 as in the next line, gives way to the fallback
    // in the second argument; the text after the colon is dropped from the host either way.
    EXPECT_EQ(split_console_address("desk.local:abc", 49280), (HostPort{"desk.local", 49280}));
    EXPECT_EQ(split_console_address("10.0.0.5:70000", 51325), (HostPort{"10.0.0.5", 51325}));
    EXPECT_EQ(split_console_address(":9000", 10023), (HostPort{"", 9000}));
    EXPECT_EQ(split_console_address("", 10023), (HostPort{"", 10023}));

    struct Case {
        bool osc;
        std::string family, mode, addr, name;
        bool want;
    };
    // With osc off nothing runs. With it on, an OSC console that is polled needs an address or a
    // name, one that is listened to needs neither, and a TCP family needs an address whatever the
    // mode or name.
    const Case cases[] = {
        {false, "x32", "poll", "10.0.0.5", "", false},
        {true, "x32", "poll", "10.0.0.5", "", true},
        {true, "", "poll", "", "FOH", true},
        {true, "", "poll", "", "", false},
        {true, "", "listen", "", "", true},
        {true, "yamaha", "listen", "", "FOH", false},   // TCP families need an address
        {true, "ah", "poll", "10.0.0.9", "", true},
    };
    for (const auto& c : cases) {
        ConsoleSettings s;
        s.osc = c.osc;
        s.family = c.family;
        s.mode = c.mode;
        s.addr = c.addr;
        s.name = c.name;
        EXPECT_EQ(follower_wanted(s), c.want) << c.family << " " << c.mode << " " << c.addr << " " << c.name;
    }
    ConsoleSettings y;
    y.family = "yamaha";
    // The port follows from the family in steps: the settings give the family, the family its
    // transport, and the transport its default port.
    EXPECT_EQ(default_port(transport_of(resolved_family(y))), 49280);
    EXPECT_EQ(report_prefix(Transport::allen_heath), "a&h");
}

TEST(ConsoleConfig, AnswerRecordCarriesSettingsReportAndHeardMessages) {
    ConsoleSettings s;
    s.osc = true;
    s.mode = "listen";
    FollowerReport r;
    r.idx = 4;
    r.n = 5;
    r.result = 404;
    r.ts = 100.0;
    r.heard = 98.76;
    SeenList seen;
    // Adds /m0 to /m44, and three more follow, 48 in all. The newest 14 are those three and the
    // eleven from /m34 to /m44.
    for (int i = 0; i < 45; ++i) seen.add({"/m" + std::to_string(i), static_cast<int64_t>(i), 50.0 + i});
    seen.add(seen_from_osc({"/s", {"scene"s}}, 99.5));
    // 0.5 is exact in binary, so widening the float adds no stray digits to the JSON. With no
    // arguments, as in the next entry, the value becomes null.
    seen.add(seen_from_osc({"/f", {0.5f}}, 99.6));
    seen.add(seen_from_osc({"/e", {}}, 99.7));
    auto newest = seen.newest(SEEN_ANSWERED);
    ASSERT_EQ(newest.size(), 14u);
    EXPECT_EQ(newest.front().addr, "/m34");   // oldest first
    // Asking for more than the list holds returns what it holds, which is capped at SEEN_MAX:
    // older entries have been dropped.
    EXPECT_EQ(seen.newest(100).size(), SEEN_MAX);

    // The time passed in is 100.0 and the last message was heard at 98.76, so the age of 1.24 is
    // answered as 1.2.
    Json answer = console_config_answer(s, r, {true, 100.0, newest, {"10.0.0.2"}});
    // Compared as text, so member order, spacing and number form are fixed too. The offset and
    // family were never set: listen mode resolves to digico, whose default offset is 1.
    EXPECT_EQ(common::dump_json(answer),
              R"({"ok": 1, "osc": true, "addr": "", "name": "", "mode": "listen", "port": 10023, "scene_addr": "", )"
              R"("store": false, "offset": 1, "family": "digico", "subscribe": "/xremote", "bank": "A", )"
              R"("last": {"idx": 4, "n": 5, "result": 404, "stored": null, "ts": 100.0, "heard": 98.76, "target": null, )"
              R"("unresolved": false}, "allow_remote": true, "heard_age": 1.2, "seen": [)"
              R"({"addr": "/m34", "val": 34, "ts": 84.0}, {"addr": "/m35", "val": 35, "ts": 85.0}, )"
              R"({"addr": "/m36", "val": 36, "ts": 86.0}, {"addr": "/m37", "val": 37, "ts": 87.0}, )"
              R"({"addr": "/m38", "val": 38, "ts": 88.0}, {"addr": "/m39", "val": 39, "ts": 89.0}, )"
              R"({"addr": "/m40", "val": 40, "ts": 90.0}, {"addr": "/m41", "val": 41, "ts": 91.0}, )"
              R"({"addr": "/m42", "val": 42, "ts": 92.0}, {"addr": "/m43", "val": 43, "ts": 93.0}, )"
              R"({"addr": "/m44", "val": 44, "ts": 94.0}, {"addr": "/s", "val": "scene", "ts": 99.5}, )"
              R"({"addr": "/f", "val": 0.5, "ts": 99.6}, {"addr": "/e", "val": null, "ts": 99.7}], "ips": ["10.0.0.2"]})");

    FollowerReport never;
    // Nothing heard yet gives no age at all, not an age counted from time 0.
    EXPECT_EQ(heard_age(never, 100.0), std::nullopt);
    // result holds either a number, like the 404 above, or a word; the s suffix makes it a
    // std::string and not a character pointer.
    never.result = "created"s;
    never.stored = 5;
    EXPECT_EQ(common::dump_json(follower_report_json(never)),
              R"({"idx": null, "n": null, "result": "created", "stored": 5, "ts": null, "heard": null, )"
              R"("target": null, "unresolved": false})");
}

}  // namespace
}  // namespace console
