// Scenes, remote recall, chat, show files through the host's dialog, exports and the problem
// report against the real demo program. The dialog is a stand-in zenity placed first on PATH
// that answers what the test wrote into its answer file (nothing: the user cancelled).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/server_process.h"

using namespace support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A server with its own dialog program and home folder. The order of the members matters: answer,
// calls and server are all built from tools, and on destruction the server goes first, before its
// folder is removed.
struct Host {
    TempDir tools;   // the stand-in zenity, its answer and the home folder
    fs::path answer = tools.path() / "answer";
    fs::path calls = tools.path() / "calls";
    ServerProcess server;

    explicit Host(fs::path data_dir = {}) : server(options(tools.path(), std::move(data_dir))) {
        EXPECT_TRUE(server.wait_listening());
    }

    static ServerOptions options(const fs::path& tools, fs::path data_dir) {
        fs::create_directories(tools / "bin");
        fs::create_directories(tools / "home");
        // An empty answer means "cancelled" until a test calls choose.
        write_text(tools / "answer", "");
        fs::path stub = tools / "bin" / "zenity";
        // The script adds its arguments to the calls file as one line, then reads the answer. An
        // empty answer ends with status 1 and no output, as zenity does on cancel; otherwise the
        // path is printed, as zenity prints the chosen file.
        write_text(stub, "#!/bin/sh\n"
                         "printf '%s\\n' \"$*\" >> '" + (tools / "calls").string() + "'\n"
                         "a=$(cat '" + (tools / "answer").string() + "')\n"
                         "[ -n \"$a\" ] || exit 1\n"
                         "printf '%s\\n' \"$a\"\n");
        ::chmod(stub.c_str(), 0755);
        ServerOptions o;
        const char* path = std::getenv("PATH");
        o.env["PATH"] = (tools / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
        // Keeps default folders such as Documents inside the temporary folder.
        o.env["HOME"] = (tools / "home").string();
        o.env["DISPLAY"] = ":99";   // the stand-in needs none, but a host without one has no dialog
        o.data_dir = std::move(data_dir);
        return o;
    }

    // The answer stays in force for every later dialog until it is replaced.
    void choose(const std::string& path) { write_text(answer, path); }
    // Counts the lines of the calls file, one for each dialog. Before the first dialog the file
    // does not exist, which counts as 0.
    int dialogs() {
        auto text = common::read_file(calls);
        return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
    }
    // Uses a new connection each time. Without a reply it returns an empty HttpReply, so the
    // caller's check of the status or body fails instead of the access.
    HttpReply post(const std::string& target, const std::string& body = "") {
        HttpConnection c(server.port());
        auto r = c.request("POST", target, {}, body);
        return r ? *r : HttpReply{};
    }
    Json post_json(const std::string& target, const std::string& body = "") { return common::parse_json(post(target, body).body); }
    Json get(const std::string& target) {
        auto r = http_request(server.port(), "GET", target);
        return r ? common::parse_json(r->body) : Json();
    }
};

std::vector<std::string> scene_names(Host& h) {
    std::vector<std::string> out;
    // Held in a variable because the loop refers to a part of it; a temporary could be gone before
    // the first pass.
    Json answer = h.get("/remote/scenes");
    for (const auto& s : answer["scenes"]) out.push_back(std::to_string(s["n"].get<int>()) + " " + s["name"].get<std::string>());
    return out;
}

}  // namespace

// A scene holds labels and view. The test captures "Ana" with size l, changes both, and expects
// the recall to bring them back; after that it works on the order and names of the scenes.
TEST(ShowFileScenes, CaptureRecallRenameRenumberAndDelete) {
    Host h;
    h.post("/label?key=10.10.21.10:1&name=Ana");
    h.post_json("/view", R"({"size": "l"})");
    Json saved = h.post_json("/snapshots/save?name=Act%201");
    EXPECT_EQ(saved["ok"], 1);
    EXPECT_EQ(saved["snapshots"]["Act 1"]["n"], 1);
    // "Act 1" and "Act-1" are different names but lead to the same slug, so the second one gets
    // the suffix _2.
    EXPECT_EQ(h.post_json("/snapshots/save?name=Act-1")["snapshots"]["Act-1"]["slug"], "Act_1_2");
    // The name is "!!", with no letter or digit in it, and is refused.
    EXPECT_EQ(h.post_json("/snapshots/save?name=%21%21")["ok"], 0);

    h.post("/label?key=10.10.21.10:1&name=Ben");
    h.post_json("/view", R"({"size": "s"})");
    Json loaded = h.post_json("/snapshots/load?name=Act%201");
    EXPECT_EQ(loaded["ok"], 1);
    EXPECT_EQ(loaded["view"]["size"], "l");
    Json s = h.get("/status");
    EXPECT_EQ(s["labels"]["10.10.21.10:1"], "Ana");
    EXPECT_EQ(s["current_scene"], (Json{{"name", "Act 1"}, {"n", 1}}));

    EXPECT_EQ(h.post_json("/snapshots/rename?name=Act-1&to=Encore")["ok"], 1);
    // A rename onto a name in use is refused, so "Act 1" is not overwritten.
    EXPECT_EQ(h.post_json("/snapshots/rename?name=Encore&to=Act%201")["ok"], 0);
    EXPECT_EQ(h.post_json("/snapshots/update?name=Encore")["ok"], 1);
    EXPECT_EQ(h.post_json("/snapshots/reorder", R"({"order": ["Encore", "Act 1"]})")["ok"], 1);
    EXPECT_EQ(scene_names(h), (std::vector<std::string>{"1 Encore", "2 Act 1"}));
    // The current scene is still "Act 1", but its number follows the new order and is now 2.
    EXPECT_EQ(h.get("/remote/current"), (Json{{"name", "Act 1"}, {"n", 2}}));
    EXPECT_EQ(h.post_json("/snapshots/reorder", "[not json")["ok"], 1);   // an empty order: index order
    EXPECT_EQ(scene_names(h), (std::vector<std::string>{"1 Act 1", "2 Encore"}));

    Json all = h.get("/snapshots");
    EXPECT_EQ(all["owner"], "manual");
    EXPECT_EQ(all["allow_remote"], false);
    EXPECT_EQ(all["current"]["name"], "Act 1");
    Json deleted = h.post_json("/snapshots/delete?name=Act%201");
    EXPECT_EQ(deleted["ok"], 1);
    EXPECT_FALSE(deleted["snapshots"].contains("Act 1"));
    // Deleting the current scene leaves no current scene; it does not move on to the neighbour.
    EXPECT_EQ(h.get("/remote/current"), (Json{{"name", nullptr}, {"n", nullptr}}));
    Json archived = h.post_json("/snapshots/archive");
    // Only "Encore" was left, so one scene is archived and the list is empty.
    EXPECT_EQ(archived, (Json{{"ok", 1}, {"archived", 1}, {"snapshots", Json::object()}}));
}

// Two runs share one data folder. The first tests the switch for remote recall; the second starts
// with the console as owner of the scenes, which closes the host's own scene commands but not
// remote recall.
TEST(ShowFileScenes, RemoteRecallIsGatedByTheSwitchAndTheConsoleOwnsItsScenes) {
    TempDir data;
    {
        Host h(data.path());
        h.post_json("/snapshots/save?name=Intro");
        h.post_json("/snapshots/save?name=Finale");
        EXPECT_EQ(h.post("/remote/recall?n=1").status, 403);
        EXPECT_EQ(h.post("/remote/recall?n=1").body, "");
        EXPECT_EQ(h.post_json("/remote/allow?on=1"), (Json{{"ok", 1}, {"allow_remote", true}}));
        auto r = h.post("/remote/recall?n=2");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(common::parse_json(r.body), (Json{{"ok", 1}, {"recalled", "Finale"}, {"current", {{"name", "Finale"}, {"n", 2}}}}));
        EXPECT_EQ(h.post("/remote/recall?n=99").status, 404);
        EXPECT_EQ(h.post("/remote/recall?n=x").status, 404);
        // The name wins over the number: n=2 would be "Finale", but "Intro" is recalled. The
        // second run relies on this when it expects "Intro" as the current scene.
        EXPECT_EQ(h.post("/remote/recall?n=2&name=Intro").status, 200);
        EXPECT_EQ(h.get("/status")["allow_remote"], true);
        // The first program must have ended before remote.json is changed and a second one starts
        // on the same folder.
        EXPECT_EQ(h.server.stop(), 0);
    }
    // Read and added to instead of written anew, so that allow_remote stays on; the last recall of
    // this test needs it.
    Json remote = common::read_settings(data.path() / "remote.json");
    remote["osc"] = true;
    remote["osc_store"] = true;
    common::write_settings(data.path() / "remote.json", remote);

    Host h(data.path());
    EXPECT_EQ(h.get("/remote/current"), (Json{{"name", "Intro"}, {"n", 1}}));   // restored after the restart
    EXPECT_EQ(h.get("/snapshots")["owner"], "console");
    struct Case { const char* target; const char* error; };
    // One request for each refused command with its own error text. Loading and deleting name a
    // scene that exists, so the refusal is about the owner and not about a missing scene.
    const Case refused[] = {
        {"/snapshots/save?name=New", "the console creates scenes"},
        {"/snapshots/load?name=Intro", "recall from the console"},
        {"/snapshots/delete?name=Intro", "the console owns the scene set"},
        {"/snapshots/reorder", "scene numbers follow the console"},
    };
    for (const auto& c : refused) {
        auto r = h.post(c.target);
        EXPECT_EQ(r.status, 403) << c.target;
        EXPECT_EQ(common::parse_json(r.body), (Json{{"ok", 0}, {"owner", "console"}, {"error", c.error}})) << c.target;
    }
    // The same command was refused for "New" above: what counts is whether the scene already
    // exists.
    EXPECT_EQ(h.post_json("/snapshots/save?name=Intro")["ok"], 1);   // re-capturing stays allowed
    EXPECT_EQ(h.post_json("/snapshots/rename?name=Intro&to=Opening")["ok"], 1);
    // Remote recall finds the scene under its new name, though /snapshots/load is closed to the
    // host.
    EXPECT_EQ(h.post("/remote/recall?name=Opening").status, 200);
}

// Messages are numbered from 1, and "last" is the highest number so far. A client passes the
// number it has seen as since and gets only what came after it.
TEST(ShowFileChat, MessagesArriveInOrderAndMarkTheShow) {
    Host h;
    EXPECT_EQ(h.get("/chat"), (Json{{"messages", Json::array()}, {"last", 0}}));
    // Sent without a from, so the host label stands in; the encoded spaces at both ends of the
    // text are cut off.
    Json sent = h.post_json("/chat/send?text=%20doors%20at%207%20");
    EXPECT_EQ(sent["ok"], 1);
    EXPECT_EQ(sent["message"]["from"], "Host Name");   // the demo host label
    EXPECT_EQ(sent["message"]["host"], true);
    EXPECT_EQ(sent["message"]["text"], "doors at 7");
    // A text of spaces only is no message: nothing is stored and "last" stays at 1.
    EXPECT_EQ(h.post_json("/chat/send?from=FOH&text=%20%20"), (Json{{"ok", 0}, {"message", nullptr}, {"last", 1}}));
    h.post_json("/chat/send?from=Mon%3Cs%3E&text=two");
    Json since = h.get("/chat?since=1");
    ASSERT_EQ(since["messages"].size(), 1u);
    // The sender was sent as "Mon<s>"; the angle brackets are taken out and the letters stay.
    EXPECT_EQ(since["messages"][0]["from"], "Mons");
    EXPECT_EQ(since["last"], 2);
    EXPECT_EQ(h.get("/chat?since=2")["messages"], Json::array());
    // A since that is no number counts as the start, so both messages come.
    EXPECT_EQ(h.get("/chat?since=abc")["messages"].size(), 2u);
    Json s = h.get("/status");
    EXPECT_EQ(s["chat"], (Json{{"last", 2}}));
    EXPECT_EQ(s["dirty"], true);
    EXPECT_EQ(common::read_settings(h.server.data_dir() / "chat.json").size(), 2u);
}

// Follows one show through cancel, save, change, save again, new and open, and then a bad file and
// "save as". The dialog count shows which steps ask the host and which do not.
TEST(ShowFileShows, SaveOpenAndNewThroughTheHostDialog) {
    Host h;
    // Neither the folder "Gigs" nor the ending is there yet: saving has to create the one and add
    // the other, giving Tour.lrk.
    fs::path gig = h.tools.path() / "home" / "Gigs" / "Tour";
    EXPECT_EQ(h.post_json("/show/save"), (Json{{"ok", 0}, {"cancelled", 1}}));   // no file yet: the dialog asks
    EXPECT_EQ(h.dialogs(), 1);

    h.post("/label?key=10.10.21.10:1&name=Ana");
    // The photo is plain text here, which is enough to see that the same bytes come back after the
    // show is opened.
    ASSERT_EQ(h.post("/photo?key=10.10.21.10:1", "ANA-JPEG").status, 200);
    h.post_json("/snapshots/save?name=Act%201");
    h.choose(gig.string());
    Json saved = h.post_json("/show/save");
    EXPECT_EQ(saved, (Json{{"ok", 1}, {"path", gig.string() + ".lrk"}, {"error", ""}}));
    ASSERT_TRUE(fs::exists(gig.string() + ".lrk"));
    Json s = h.get("/status");
    EXPECT_EQ(s["current_file"], gig.string() + ".lrk");
    EXPECT_EQ(s["dirty"], false);

    h.post("/label?key=10.10.21.10:1&name=Ben");
    EXPECT_EQ(h.get("/status")["dirty"], true);
    EXPECT_EQ(h.post_json("/show/save")["ok"], 1);   // the open file, without a dialog
    // The two are the cancelled save and the first real one.
    EXPECT_EQ(h.dialogs(), 2);
    EXPECT_EQ(common::read_settings(gig.string() + ".lrk")["labels"]["10.10.21.10:1"], "Ben");

    EXPECT_EQ(h.post_json("/show/new"), (Json{{"ok", 1}}));
    s = h.get("/status");
    EXPECT_EQ(s["labels"], Json::object());
    EXPECT_EQ(s["current_file"], nullptr);
    EXPECT_EQ(s["dirty"], false);
    Json autosave = common::read_settings(h.server.data_dir() / "shows" / "Autosave.lrk");
    EXPECT_EQ(autosave["labels"]["10.10.21.10:1"], "Ben");   // the show before the new one

    h.choose(gig.string() + ".lrk");
    EXPECT_EQ(h.post_json("/show/open"), (Json{{"ok", 1}, {"path", gig.string() + ".lrk"}, {"error", ""}}));
    s = h.get("/status");
    EXPECT_EQ(s["labels"]["10.10.21.10:1"], "Ben");
    EXPECT_EQ(s["dirty"], false);
    // Photo and scene belong to the show, so opening the file brings them back along with the
    // labels.
    EXPECT_EQ(http_request(h.server.port(), "GET", "/photo?key=10.10.21.10:1")->body, "ANA-JPEG");
    EXPECT_EQ(h.get("/snapshots")["snapshots"]["Act 1"]["n"], 1);
    auto calls = common::read_file(h.calls);
    ASSERT_TRUE(calls);
    // After a new show there is no open file: the open dialog starts in the show folder.
    EXPECT_NE(calls->find("--file-selection --file-filter=LRK | *.lrk --filename=" + (h.server.data_dir() / "shows").string() + "/\n"),
              std::string::npos);

    // This is valid JSON, so the refusal below rests on its content and not on a parse error.
    write_text(h.tools.path() / "junk.lrk", "{\"lrk\": 0}");
    h.choose((h.tools.path() / "junk.lrk").string());
    EXPECT_EQ(h.post_json("/show/open"), (Json{{"ok", 0}, {"path", nullptr}, {"error", "not a Cuelark show file"}}));
    h.choose((h.tools.path() / "elsewhere.lrk").string());
    EXPECT_EQ(h.post_json("/show/saveas")["path"], (h.tools.path() / "elsewhere.lrk").string());   // save as always asks
    EXPECT_EQ(h.get("/status")["current_file"], (h.tools.path() / "elsewhere.lrk").string());
}

// Cancels first, which records the suggested file name, and then exports for real.
TEST(ShowFileShows, ExportsWriteWhereTheHostChose) {
    Host h;
    EXPECT_EQ(h.post_json("/export/events"), (Json{{"ok", 0}, {"cancelled", 1}}));
    auto calls = common::read_file(h.calls);
    ASSERT_TRUE(calls);
    // Only the fixed start of the suggested name is compared; the folder is Documents in the
    // test's own home.
    EXPECT_NE(calls->find("--save --confirm-overwrite --filename=" + (h.tools.path() / "home" / "Documents").string() +
                          "/Cuelark-events-"),
              std::string::npos);
    // As with shows, the folder is missing and the name has no ending, so the export creates the
    // folder and adds .csv.
    fs::path out = h.tools.path() / "exports" / "events";
    h.choose(out.string());
    EXPECT_EQ(h.post_json("/export/events?mins=5000"), (Json{{"ok", 1}, {"path", out.string() + ".csv"}, {"error", ""}}));
    // rfind with position 0 can match only at the very start, so the result 0 means the file
    // begins with this header.
    EXPECT_EQ(common::read_file(out.string() + ".csv")->rfind("time,card,event", 0), 0u);
    h.choose((h.tools.path() / "timeline.csv").string());
    EXPECT_EQ(h.post_json("/export/csv")["ok"], 1);
    // A name that already ends in .csv is kept as it is and gets no second ending.
    EXPECT_TRUE(fs::exists(h.tools.path() / "timeline.csv"));
}

// Gives the program a real token and a card name first, so there is something the report could
// leak.
TEST(ShowFileDiag, ReportFromTheHostHoldsNoTokenOrName) {
    Host h;
    h.post("/label?key=10.10.21.10:1&name=Zebediah");
    std::string token = common::read_settings(h.server.data_dir() / "remote_token.json")["token"].get<std::string>();
    Json r = h.get("/diag/report");
    // Checked before the conversion below, which would throw if the value were not a string.
    ASSERT_TRUE(r["text"].is_string());
    std::string text = r["text"];
    EXPECT_EQ(text.rfind("Cuelark 0.9.15 (ALTO) \u00b7 Linux", 0), 0u) << text;
    EXPECT_NE(text.find("demo on"), std::string::npos);
    EXPECT_NE(text.find("\ngear: "), std::string::npos);
    EXPECT_NE(text.find("\nshow: (unsaved)"), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
    // An unusual name, so a match could hardly come from other words in the report.
    EXPECT_EQ(text.find("Zebediah"), std::string::npos);
}
