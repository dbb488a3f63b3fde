/*
 * Checks the two encodings that feed a live page: JSON deltas between status snapshots, and binary
 * meter frames with their base64 form. Each delta case runs advance_state on one copy of the old
 * status, applies the result to a second copy as a page would, and requires both copies to match.
 * Frames are written, read back and compared entry by entry.
 */
#include "server/stream_codec.h"

#include <gtest/gtest.h>

using namespace server;

namespace {

// What a page holds after it applied a delta, as the page's own code does it.
void apply_delta(Json& page, const Json& delta) {
    // Objects merge member by member, while arrays, numbers and null replace what was there. Null
    // is stored as a value here, so a removal cannot travel in "s" and needs the paths in "d".
    std::function<void(Json&, const Json&)> merge = [&](Json& into, const Json& patch) {
        for (const auto& [k, v] : patch.items()) {
            if (v.is_object() && into.contains(k) && into[k].is_object()) merge(into[k], v);
            else into[k] = v;
        }
    };
    if (delta.contains("s")) merge(page, delta["s"]);
    for (const auto& path : delta.value("d", Json::array())) {
        Json* at = &page;
        for (size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i].get<std::string>()];
        at->erase(path.back().get<std::string>());
    }
}

Json channel(int rf, bool online = true) {
    return Json{{"name", "Vox"}, {"online", online}, {"rf_level", rf}, {"audio_level", 40}, {"rf_dbm", -60},
                {"battery", 4}, {"flags", Json::array()}, {"last_seen", 100.0}};
}

Json status_with(Json channels, Json rest = Json::object()) {
    Json s{{"devices", {{"10.0.0.5", {{"model", "AD4D"}, {"channels", std::move(channels)}}}}}, {"now", 100.0}};
    for (const auto& [k, v] : rest.items()) s[k] = v;
    return s;
}

struct DeltaCase {
    const char* what;
    Json before, after;
    Json want;   // the delta
};

TEST(StreamDelta, CarriesOnlyWhatChangedAndLeavesTheMetersAndClockOut) {
    Json offline = channel(0, false);
    offline["last_seen"] = 130.0;
    // The delta must carry battery and flags, but not audio_level or last_seen, which change here
    // too while the card stays online.
    Json moved = channel(80);
    moved["battery"] = 2;
    moved["flags"] = Json::array({"batt"});
    moved["audio_level"] = 99;
    moved["last_seen"] = 131.0;
    const DeltaCase cases[] = {
        {"nothing but the clock and the meters", status_with({{"1", channel(80)}}),
         [] { Json a = status_with({{"1", channel(12)}}); a["now"] = 101.0; a["devices"]["10.0.0.5"]["channels"]["1"]["last_seen"] = 101.0; return a; }(),
         Json::object()},
        {"one member of one card", status_with({{"1", channel(80)}, {"2", channel(80)}}), status_with({{"1", channel(80)}, {"2", moved}}),
         Json{{"s", {{"devices", {{"10.0.0.5", {{"channels", {{"2", {{"battery", 2}, {"flags", {"batt"}}}}}}}}}}}}}},
        {"a card that went offline brings its last_seen", status_with({{"1", channel(80)}}), status_with({{"1", offline}}),
         Json{{"s", {{"devices", {{"10.0.0.5", {{"channels", {{"1", {{"online", false}, {"last_seen", 130.0}}}}}}}}}}}}},
        {"a new card goes whole", status_with({{"1", channel(80)}}), status_with({{"1", channel(80)}, {"2", channel(50)}}),
         Json{{"s", {{"devices", {{"10.0.0.5", {{"channels", {{"2", channel(50)}}}}}}}}}}},
        {"a device that went, and a top key set to null", status_with({{"1", channel(80)}}, {{"current_file", "a.lrk"}}),
         Json{{"devices", Json::object()}, {"now", 100.0}, {"current_file", nullptr}},
         Json{{"s", {{"current_file", nullptr}}}, {"d", Json::array({Json::array({"devices", "10.0.0.5"})})}}},
        {"a value that becomes an object goes whole", status_with({{"1", channel(80)}}, {{"scene", 3}}),
         status_with({{"1", channel(80)}}, {{"scene", {{"name", "Act 2"}}}}), Json{{"s", {{"scene", {{"name", "Act 2"}}}}}}},
    };
    for (const auto& c : cases) {
        // held is what the writer believes the page has, and advance_state moves it on; page gets
        // nothing but the delta, so a change that held took without sending it shows up as a
        // difference.
        Json held = c.before;
        Json page = c.before;
        Json delta = advance_state(held, c.after);
        EXPECT_EQ(delta, c.want) << c.what << ": " << delta.dump();
        apply_delta(page, delta);
        // The page and what the writer thinks it holds agree, and hold every member that is
        // not left out as the new state has it.
        EXPECT_EQ(page, held) << c.what;
        // A page keeps its old rf_level of 80 when the new state says 12, so the meter members are
        // dropped from both sides. last_seen is dropped for online cards only: an offline one must
        // have received it, as with the 130 above.
        Json expect = c.after, got = page;
        expect.erase("now");
        got.erase("now");
        for (auto* s : {&expect, &got})
            for (auto& [ip, d] : (*s)["devices"].items())
                for (auto& [n, ch] : d["channels"].items())
                    for (const char* k : {"audio_level", "rf_level", "rf_dbm", "last_seen"})
                        if (ch.value("online", false) || std::string_view(k) != "last_seen") ch.erase(k);
        EXPECT_EQ(got, expect) << c.what;
    }
}

TEST(StreamDelta, SlowMembersGoOnlyWhenAsked) {
    Json before = status_with({{"1", channel(80)}});
    before["devices"]["10.0.0.5"]["channels"]["1"]["antenna_levels"] = {40, 50};
    Json after = before;
    after["devices"]["10.0.0.5"]["channels"]["1"]["antenna_levels"] = {41, 52};
    Json held = before;
    // The change left out must not enter held either: the next call uses the same held and still
    // has to find 40, 50 against 41, 52.
    EXPECT_EQ(advance_state(held, after, false), Json::object());
    EXPECT_EQ(advance_state(held, after, true),
              Json::parse(R"({"s": {"devices": {"10.0.0.5": {"channels": {"1": {"antenna_levels": [41, 52]}}}}}})"));
}

TEST(StreamDelta, AMissedMeterMemberNeverReadsAsGone) {
    Json held = status_with({{"1", channel(80)}});
    // The new card lacks battery, last_seen and the three meter members, yet only battery may be
    // reported as removed, and held keeps its old rf_level.
    Json after = status_with({{"1", Json{{"name", "Vox"}, {"online", false}, {"flags", Json::array()}}}});
    Json delta = advance_state(held, after);
    EXPECT_EQ(delta.value("d", Json::array()), Json::array({{"devices", "10.0.0.5", "channels", "1", "battery"}}));
    EXPECT_TRUE(held["devices"]["10.0.0.5"]["channels"]["1"].contains("rf_level"));
}

TEST(MeterFrame, KeepsRangesAndReadsBack) {
    struct Case {
        std::optional<double> audio, rf, dbm;
        MeterValues want;
    } cases[] = {
        {40, 80, -61.4, {40, 80, -61}},
        {std::nullopt, std::nullopt, std::nullopt, {0, 0, std::nullopt}},
        {130, -5, 7, {100, 0, 0}},
        {99.6, 0.4, -300, {100, 0, -254}},
    };
    std::vector<MeterEntry> entries;
    uint16_t place = 0;
    for (const auto& c : cases) {
        // Values are rounded and clamped: 99.6 gives 100, -61.4 gives -61 and -300 gives -254. A
        // missing level becomes 0, while a missing dBm stays missing.
        EXPECT_EQ(meter_values(c.audio, c.rf, c.dbm), c.want);
        entries.push_back({place, c.want});
        place = static_cast<uint16_t>(place * 7 + 300);   // past one byte
    }
    const std::string frame = meter_frame(1234, 65000, entries);
    // Four bytes plus five for each entry, so 24 for these four cases.
    EXPECT_EQ(frame.size(), 4 + 5 * entries.size());
    auto back = read_meter_frame(frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->oldest_ms, 1234);
    EXPECT_EQ(back->made_ms, 65000);
    ASSERT_EQ(back->entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(back->entries[i].index, entries[i].index);
        EXPECT_EQ(back->entries[i].values, entries[i].values);
    }
    // A frame cut inside its last entry is refused as a whole, not read up to the cut.
    EXPECT_FALSE(read_meter_frame(frame.substr(0, frame.size() - 1)));
    EXPECT_FALSE(read_meter_frame(""));
}

TEST(MeterFrame, Base64AsTheBrowserReadsIt) {
    // The last input needs its explicit length because a zero byte would end a C string. Its bits
    // 000000 001111 111110 000000 give A, P, + and A.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\x00\xff\x80", 3), "AP+A"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(base64(in), want) << want;
}

}  // namespace
