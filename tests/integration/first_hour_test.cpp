// What a crew meets in its first hour: the start-up port, over-long pastes and orders, the
// backup list edited entry by entry, and the host's file dialog (one at a time, or none).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>

#include "common/json.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// Each call opens its own connection. When no reply comes, the caller gets a default-made
// HttpReply and no failure is raised here, so the caller's own checks on status or body have to
// notice.
HttpReply post(uint16_t port, const std::string& target, const std::string& body = "") {
    HttpConnection c(port);
    auto r = c.request("POST", target, {}, body);
    return r ? *r : HttpReply{};
}

// Gives a null Json when no reply comes. The status is not looked at, so an error's body is parsed
// like any other.
Json get(uint16_t port, const std::string& target) {
    auto r = http_request(port, "GET", target);
    return r ? common::parse_json(r->body) : Json();
}

// Keeps the order of the server's list, so the comparisons below check order as well as values.
std::vector<double> mhz_list(const Json& backups) {
    std::vector<double> out;
    for (const auto& b : backups) out.push_back(b["mhz"].get<double>());
    return out;
}

// A stand-in for the desktop's dialog program: marks itself open (dir/opened), stays open
// until dir/close is made (ten seconds at most), then answers `answer`.
std::filesystem::path fake_dialog(const std::filesystem::path& dir, const std::string& answer) {
    std::filesystem::create_directories(dir);
    auto tool = dir / "zenity";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before anything runs it. The answer sits in single quotes in the script and must not
    // contain one itself.
    std::ofstream(tool) << "#!/bin/sh\n: > '" << (dir / "opened").string() << "'\n"
                        << "i=0; while [ ! -e '" << (dir / "close").string() << "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                        << "printf '%s\\n' '" << answer << "'\n";
    ::chmod(tool.c_str(), 0755);
    return dir;
}

}  // namespace

TEST(Startup, PortZeroPrintsThePortItListensOn) {
    ServerProcess server({.env = {{"TALLYDECK_PORT", "0"}}});
    std::smatch m;
    std::string out;
    // Each poll takes a fresh copy of the output into out. The match points into that string, so
    // out must stay unchanged while m is in use.
    wait_until([&] { return std::regex_search(out = server.stdout_text(), m, std::regex("http://localhost:(\\d+)")); }, 5s, 25ms);
    // Two entries are the whole match and the port digits; if the wait ran out, m is empty.
    ASSERT_TRUE(m.size() == 2) << out;
    int port = std::stoi(m[1].str());
    EXPECT_GT(port, 0);
    EXPECT_NE(out.find(":" + std::to_string(port) + "/"), std::string::npos) << "the phone address too: " << out;
    auto r = http_request(static_cast<uint16_t>(port), "GET", "/favicon.svg");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(LongBodies, AnOverLongPasteOrOrderIsRefusedAndChangesNothing) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    uint16_t port = server.port();
    ASSERT_EQ(post(port, "/backups", "518.400 520.125").status, 200);
    for (const char* name : {"Act%201", "Act%202", "Encore"}) post(port, std::string("/snapshots/save?name=") + name);
    // Neither the order of saving nor the one in the refused body below, so a reorder that slipped
    // through would differ from this one.
    ASSERT_EQ(post(port, "/snapshots/reorder", R"({"order": ["Encore", "Act 1", "Act 2"]})").status, 200);
    Json before = get(port, "/snapshots")["snapshots"];

    // One byte over the limit. The replace swaps seven characters for seven, so the length holds,
    // and the text is a valid frequency that would replace the list if it were read.
    std::string paste(200'001, ' ');
    paste.replace(0, 7, "600.000");
    std::string order = R"({"order": ["Act 2", "Act 1", "Encore"], "pad": ")";
    // Pads to the exact size while keeping the JSON valid: 48 bytes so far, 199951 of x and 2 to
    // close make 200001. Only the length is left as a ground for refusal.
    order += std::string(200'001 - order.size() - 2, 'x') + "\"}";
    ASSERT_EQ(order.size(), 200'001u);
    for (const auto& [target, body] : {std::pair{"/backups", paste}, std::pair{"/snapshots/reorder", order}}) {
        // A new connection for each body, because the refusal is expected to close the one it came
        // on.
        HttpConnection c(port);
        auto r = c.request("POST", target, {}, body);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 413) << target;
        EXPECT_EQ(r->header("connection"), "close") << target;
        Json answer = common::parse_json(r->body);
        EXPECT_EQ(answer["max_bytes"], 200000) << r->body;
        EXPECT_NE(answer["error"].get<std::string>().find("at most 200000 bytes"), std::string::npos) << r->body;
    }
    EXPECT_EQ(mhz_list(get(port, "/backups")["backups"]), (std::vector<double>{518.4, 520.125}));
    EXPECT_EQ(get(port, "/snapshots")["snapshots"], before);
    // At the limit the paste is still read.
    std::string fits(200'000, ' ');
    fits.replace(0, 7, "600.000");
    EXPECT_EQ(mhz_list(common::parse_json(post(port, "/backups", fits).body)["backups"]), std::vector<double>{600.0});
}

TEST(Backups, EntriesAreAddedAndRemovedOneByOneAndRefusalsSayWhy) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    uint16_t port = server.port();
    // A plain replace says what it dropped too.
    Json r = common::parse_json(post(port, "/backups", "518.400\nfoo\n700\n518\n609.125 470.100").body);
    // Spaces and line breaks both separate entries, and the kept ones stay in pasted order,
    // unsorted.
    EXPECT_EQ(mhz_list(r["backups"]), (std::vector<double>{518.4, 470.1}));
    // Refusals come in pasted order with the text as typed. 700 lacks a decimal point too, yet its
    // reason is the range; 518 is in range, so it gets the decimal point hint.
    EXPECT_EQ(r["refused"], common::parse_json(R"([
        {"text": "foo", "why": "not a frequency"},
        {"text": "700", "why": "outside 470.000-608.000 MHz"},
        {"text": "518", "why": "write it in MHz with a decimal point, e.g. 518.400"},
        {"text": "609.125", "why": "outside 470.000-608.000 MHz"}])"))
        << r["refused"].dump();

    // With add=1 new entries go to the end. 518.4 counts as a duplicate of the 518.400 pasted
    // earlier, so values are compared, not spelling.
    r = common::parse_json(post(port, "/backups?add=1", "520.125 518.4").body);
    EXPECT_EQ(mhz_list(r["backups"]), (std::vector<double>{518.4, 470.1, 520.125}));
    EXPECT_EQ(r["refused"], common::parse_json(R"([{"text": "518.4", "why": "already in the list"}])"));

    r = common::parse_json(post(port, "/backups?remove=518.400").body);
    EXPECT_EQ(mhz_list(r["backups"]), (std::vector<double>{470.1, 520.125}));
    EXPECT_EQ(mhz_list(get(port, "/backups")["backups"]), (std::vector<double>{470.1, 520.125}));

    // A coordination export is read whole; its other columns are not refusals, a frequency
    // it drops is.
    r = common::parse_json(post(port, "/backups", "Name,Freq\nVox 1,530.250\nVox 2,531.000\nIEM 1,609.125\n").body);
    // Without add=1 the export replaces the list: 470.1 and 520.125 are gone.
    EXPECT_EQ(mhz_list(r["backups"]), (std::vector<double>{530.25, 531.0}));
    EXPECT_EQ(r["refused"], common::parse_json(R"([{"text": "609.125", "why": "outside 470.000-608.000 MHz"}])"));
}

TEST(FileDialog, WithoutADisplayTheAnswerSaysSo) {
    // X11 and Wayland each have their own variable, so both are covered here.
    ServerProcess server({.env = {{"DISPLAY", "<unset>"}, {"WAYLAND_DISPLAY", "<unset>"}}});
    ASSERT_TRUE(server.wait_listening());
    for (const char* target : {"/show/saveas", "/show/open", "/export/csv"}) {
        HttpReply r = post(server.port(), target);
        Json a = common::parse_json(r.body);
        EXPECT_EQ(a["no_dialog"], 1) << target << r.body;
        EXPECT_EQ(a["ok"], 0);
        EXPECT_NE(a["error"].get<std::string>().find("No display"), std::string::npos) << r.body;
    }
    // The download needs no dialog, so a show can still be saved from a host without a display.
    // The show has no file yet, hence the Untitled name.
    auto dl = http_request(server.port(), "GET", "/show/download");
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl->header("content-disposition"), "attachment; filename=\"Untitled.lrk\"");
    EXPECT_EQ(common::parse_json(dl->body)["lrk"], 1);
}

TEST(FileDialog, WithoutADialogProgramTheAnswerSaysSo) {
    TempDir empty;
    // A display is set so that its absence cannot be the reason given; the empty folder is the
    // whole PATH, so no dialog program can be found.
    ServerProcess server({.env = {{"DISPLAY", ":99"}, {"PATH", empty.path().string()}}});
    ASSERT_TRUE(server.wait_listening());
    Json a = common::parse_json(post(server.port(), "/show/saveas").body);
    EXPECT_EQ(a["no_dialog"], 1) << a.dump();
    EXPECT_NE(a["error"].get<std::string>().find("install zenity"), std::string::npos) << a.dump();
}

TEST(FileDialog, ASecondDialogIsRefusedWhileOneIsOpen) {
    TempDir tools;
    TempDir shows;
    std::string target = (shows.path() / "Gala").string();
    fake_dialog(tools.path(), target);
    // The tools folder comes first so its zenity wins over an installed one. The system folders
    // stay because the script calls sleep.
    ServerProcess server({.env = {{"DISPLAY", ":99"}, {"PATH", tools.path().string() + ":/usr/bin:/bin"}}});
    ASSERT_TRUE(server.wait_listening());
    // This request blocks until the dialog ends, so it runs on its own thread. If a check below
    // ends the test early, the future's destructor still waits for it, which the script's limit of
    // 200 naps of 0.05 s keeps short.
    auto first = std::async(std::launch::async, [&] { return post(server.port(), "/show/saveas"); });
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tools.path() / "opened"); }, 10s));
    // Asked only once the script has marked itself open, and on another route, to show that saving
    // and exporting share the one-dialog rule.
    HttpReply second = post(server.port(), "/export/csv");
    EXPECT_EQ(second.status, 409);
    Json refused = common::parse_json(second.body);
    EXPECT_EQ(refused["busy"], 1);
    EXPECT_NE(refused["error"].get<std::string>().find("already open"), std::string::npos);
    // The first dialog is waited for as long as it stays open.
    std::ofstream(tools.path() / "close");
    Json saved = common::parse_json(first.get().body);
    EXPECT_EQ(saved["ok"], 1) << saved.dump();
    // The dialog answered with a path that has no extension, so Gala is saved as Gala.lrk.
    EXPECT_EQ(saved["path"], target + ".lrk");
    EXPECT_TRUE(std::filesystem::exists(target + ".lrk"));
    EXPECT_EQ(get(server.port(), "/status")["dirty"], false);
}
