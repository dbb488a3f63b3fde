/*
 * Checks the texts a host gives about itself: the one-line gear summary, the full diagnostic
 * report and the show summary. The report test plants a token and a performer's name in the input,
 * then checks fixed line positions and that neither string comes out. A second report from the
 * same facts has a failing device source and must still be complete.
 */
#include "show/diagnostics.h"

#include <gtest/gtest.h>

#include "backends/record_json.h"
#include "support/temp_dir.h"

namespace show {
namespace {

// Keeps empty lines, and gives an empty last entry when the text ends in a newline, so an index
// here is the exact line position in the report.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

TEST(Diagnostics, GearIsSummarisedByModel) {
    EXPECT_EQ(gear_line(backends::DeviceMap{}), "gear: 0 receivers, 0 channels (0 online)");
    Json devices = {
        {"10.0.0.1", {{"model", "AD4Q"}, {"channels", {{"1", {{"online", true}}}, {"2", {{"online", false}}}}}}},
        {"10.0.0.2", {{"model", "ULXD4Q"}, {"channels", {{"1", {{"online", true}}}}}}},
        {"10.0.0.3", {{"model", "AD4Q"}}},
        {"10.0.0.4", {{"channels", Json::object()}}},
    };
    // Channels add up as 2 + 1 + 0 + 0 = 3. A receiver without a channel list still counts, and
    // one without a model is listed as "?".
    EXPECT_EQ(gear_line(backends::device_map_from_json(devices)), "gear: 4 receivers, 3 channels (2 online): ? x1, AD4Q x2, ULXD4Q x1");
}

TEST(Diagnostics, ReportDescribesTheHostWithoutSecretsOrNames) {
    support::TempDir data, home;
    std::string crash;
    for (int i = 1; i <= 1000; ++i) crash += "line " + std::to_string(i) + (i == 999 ? " /status?k=SECRET-TOKEN" : "") + "\n";
    support::write_text(data.path() / "crash.log", crash);
    support::write_text(home.path() / "Vantleworks" / "trace.log", "one\r\ntwo\n");

    DiagFacts f;
    f.version = "0.9.15";
    f.codename = "ALTO";
    f.demo = true;
    f.data_dir = data.path();
    f.home_dir = home.path();
    f.devices = [] {
        Json map = {{"10.0.0.1", {{"model", "AD4Q"}, {"channels", {{"1", {{"online", true}, {"name", "Lead Vox Ana"}}}}}}}};
        return std::make_shared<const backends::DeviceMap>(backends::device_map_from_json(map));
    };
    f.scenes = 3;
    f.active_scene = "Act 1";
    f.dirty = true;
    f.remote = Json{{"allow", true}, {"osc", true}, {"osc_addr", ""}, {"osc_mode", "listen"}, {"osc_listen_port", 10023},
                    {"osc_store", false}, {"osc_family", ""}};
    // A line check that throws must cost only its own line, so the LAN addresses follow straight
    // after the remote line.
    f.linecheck = [](const backends::DeviceMap&) -> Json { throw std::runtime_error("no line check"); };
    f.lan_ips = {"10.0.0.20", "192.168.1.4"};
    f.token = "SECRET-TOKEN";

    std::string text = diag_report(f);
    auto lines = split_lines(text);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Cuelark 0.9.15 (ALTO) \u00b7 " + platform_text() + " \u00b7 " + runtime_text() + " \u00b7 source \u00b7 demo on");
    EXPECT_NE(lines[0].find("Linux"), std::string::npos);
    EXPECT_NE(lines[0].find("C++20"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("time ", 0), 0u);
    EXPECT_NE(lines[1].find(" \u00b7 data dir " + data.path().string()), std::string::npos);
    EXPECT_EQ(lines[2], "gear: 1 receivers, 1 channels (1 online): AD4Q x1");
    EXPECT_EQ(lines[3], "show: (unsaved) \u00b7 scenes 3 \u00b7 active Act 1 \u00b7 unsaved changes yes");
    EXPECT_EQ(lines[4], "remote recall on \u00b7 console follow on (listen, listen :10023) \u00b7 lockstep off \u00b7 console last ");
    EXPECT_EQ(lines[5], "lan ips 10.0.0.20, 192.168.1.4");   // the failed line check is left out
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "--- " + (data.path() / "crash.log").string() + " (last 40 lines) ---");
    EXPECT_EQ(lines[8], "line 961");
    EXPECT_EQ(lines[47], "line 1000");
    EXPECT_EQ(lines[49], "--- " + (home.path() / "Vantleworks" / "trace.log").string() + " (last 2 lines) ---");
    EXPECT_EQ(lines[50], "one");
    EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
    EXPECT_EQ(text.find("Ana"), std::string::npos);

    // The error gets a line of its own at index 2, so the gear, show and remote lines each move
    // down by one, and the gear is counted as empty.
    f.devices = []() -> backends::Snapshot { throw std::runtime_error("backend down"); };
    f.remote = Json{{"osc_addr", "10.0.0.50:10023"}, {"osc_family", "wing"}};
    f.dirty = false;
    lines = split_lines(diag_report(f));
    EXPECT_EQ(lines[2], "status: error backend down");
    EXPECT_EQ(lines[3], "gear: 0 receivers, 0 channels (0 online)");
    EXPECT_EQ(lines[4], "show: (unsaved) \u00b7 scenes 3 \u00b7 active Act 1 \u00b7 unsaved changes no");
    EXPECT_NE(lines[5].find("(wing, 10.0.0.50:10023)"), std::string::npos);
}

TEST(Diagnostics, SummaryOfAFreshHost) {
    support::TempDir t;
    EXPECT_EQ(common::dump_json(show_summary(std::nullopt, false, 0, 0, t.path() / "shows" / "Autosave.lrk")),
              R"({"file": null, "dirty": false, "scenes": 0, "labels": 0, "autosave": null, "autosave_ts": null})");
    support::write_text(t.path() / "shows" / "Autosave.lrk", "{}");
    Json s = show_summary("/x/Gig.lrk", true, 2, 5, t.path() / "shows" / "Autosave.lrk");
    EXPECT_EQ(s["autosave"], (t.path() / "shows" / "Autosave.lrk").string());
    // Only the type is checked, since the value depends on when the test ran.
    EXPECT_TRUE(s["autosave_ts"].is_number());
    EXPECT_EQ(s["file"], "/x/Gig.lrk");
}

}  // namespace
}  // namespace show
