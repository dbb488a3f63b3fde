// The program killed outright at random moments while several clients save everything it
// keeps (settings, names, photos, scenes, the show file, the autosave copy): every file left in
// the data folder is whole, a start right after reads it, and that start's own saves sweep away
// what the killed runs left half done.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int CLIENTS = 4;
constexpr int CARDS = 3;                    // demo cards 10.10.21.10:1..3
constexpr size_t PHOTO_BYTES = 1'000'000;   // large enough that a copy takes a while
constexpr int KILLS = 16;
const char* const SCENES[] = {"Act 1", "Act 2", "Encore"};

std::string card(int n) { return "10.10.21.10:" + std::to_string(n); }
std::string photo_key(int n) { return "10_10_21_10_" + std::to_string(n); }

// A picture that says whose it is and which upload it was, so any copy of it anywhere can be
// told whole or cut.
std::string photo(const std::string& key, int v) {
    std::string bytes = "\xFF\xD8\xFF\xE0 " + key + " " + std::to_string(v) + "\n";
    bytes.reserve(PHOTO_BYTES + 2);
    for (size_t i = bytes.size(); i < PHOTO_BYTES; ++i) bytes.push_back(static_cast<char>((i * 31 + static_cast<size_t>(v)) & 0xFF));
    return bytes + "\xFF\xD9";
}

// Empty when the file is one of the pictures the test uploaded, whole, under its own name.
std::string photo_fault(const fs::path& file) {
    auto bytes = common::read_file(file);
    if (!bytes) return "unreadable";
    const std::string magic = "\xFF\xD8\xFF\xE0 ";
    size_t space = bytes->find(' ', magic.size()), line_end = bytes->find('\n');
    if (bytes->compare(0, magic.size(), magic) != 0 || space == std::string::npos || line_end == std::string::npos || line_end < space)
        return "not an uploaded picture (" + std::to_string(bytes->size()) + " bytes)";
    const std::string key = bytes->substr(magic.size(), space - magic.size());
    const std::string v = bytes->substr(space + 1, line_end - space - 1);
    if (key + ".jpg" != file.filename().string()) return "holds the picture of " + key;
    if (*bytes != photo(key, std::stoi(v))) return "cut or mixed (" + std::to_string(bytes->size()) + " bytes)";
    return "";
}

struct Save {
    std::string target;
    std::string body = "";
};

// One save of every kind the program makes, chosen by kind; v differs between saves.
Save save_of(int kind, int v) {
    const std::string n = std::to_string(v);
    const int c = 1 + v % CARDS;
    const std::string scene = SCENES[v % 3];
    const std::string scene_q = scene == "Act 1" ? "Act+1" : scene == "Act 2" ? "Act+2" : scene;
    switch (kind) {
    case 0: return {"/thresholds?rf=" + std::to_string(v % 101) + "&batt=" + std::to_string(v % 7)};
    case 1: return {"/label?key=" + card(c) + "&name=Vox" + n};
    case 2: return {"/color?key=" + card(c) + "&c=%23" + std::to_string(100 + v % 900)};
    case 3: return {"/group?key=" + card(c) + "&g=Band" + n};
    case 4: return {"/view", R"({"order": [")" + card(c) + R"("], "size": "l"})"};
    case 5: return {"/backups", std::to_string(500 + v % 100) + ".125\n"};
    case 6:
    case 7: return {"/photo?key=" + photo_key(c), photo(photo_key(c), v)};
    case 8: return {"/snapshots/save?name=" + scene_q};
    case 9: return {"/snapshots/load?name=" + scene_q};
    case 10: return {"/show/save"};
    case 11: return {"/chat/send?from=FOH&text=m" + n};
    default: return {"/show/new"};   // writes the autosave copy first, then clears the show
    }
}
constexpr int SAVE_KINDS = 13;

// Every file of the data folder that is not whole, with what is wrong with it.
std::vector<std::string> damaged(const fs::path& data) {
    std::vector<std::string> bad;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        if (!e.is_regular_file()) continue;
        const fs::path& p = e.path();
        const std::string ext = p.extension().string(), where = fs::relative(p, data).string();
        if (ext == ".json" && common::read_settings(p).is_discarded()) bad.push_back(where + ": does not parse");
        if (ext == ".lrk") {
            Json show = common::read_settings(p);
            if (!show.is_object() || !show.contains("lrk")) bad.push_back(where + ": not a show file");
        }
        if (ext == ".jpg")
            if (auto fault = photo_fault(p); !fault.empty()) bad.push_back(where + ": " + fault);
    }
    return bad;
}

std::vector<std::string> temporaries(const fs::path& data) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(data))
        if (e.path().filename().string().find(".tmp") != std::string::npos) found.push_back(fs::relative(e.path(), data).string());
    return found;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : "; ") + i;
    return out;
}

// The host's save dialog is a stand-in that always picks show_file: after a new show, the next
// save asks for a path again.
ServerOptions options_for(const fs::path& data, const fs::path& tools, const fs::path& show_file) {
    fs::create_directories(tools / "bin");
    fs::create_directories(tools / "home");
    const fs::path stub = tools / "bin" / "zenity";
    write_text(stub, "#!/bin/sh\nprintf '%s\\n' '" + show_file.string() + "'\n");
    fs::permissions(stub, fs::perms::owner_all);
    ServerOptions o;
    o.data_dir = data;
    const char* path = std::getenv("PATH");
    o.env["PATH"] = (tools / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    o.env["HOME"] = (tools / "home").string();
    o.env["DISPLAY"] = ":99";
    return o;
}

}  // namespace

TEST(CrashSafeFiles, KillsDuringMixedSavesLeaveEveryFileWholeAndTheNextStartReadsThem) {
    TempDir data, tools;
    const fs::path show_file = data.path() / "shows" / "Main.lrk";
    const ServerOptions options = options_for(data.path(), tools.path(), show_file);

    std::mt19937 random(21);
    std::atomic<int> saves{0};
    int kills = 0;
    for (; kills < 40 && (kills < KILLS || saves < 400); ++kills) {
        ServerProcess server(options);
        ASSERT_TRUE(server.wait_listening()) << "start after kill " << kills << ": " << server.stderr_text();
        // What the killed run left is what this one serves.
        auto status = http_request(server.port(), "GET", "/status");
        ASSERT_TRUE(status && status->status == 200) << "after kill " << kills;
        Json labels = common::read_settings(data.path() / "labels.json");
        if (!labels.is_discarded() && fs::exists(data.path() / "labels.json")) {
            EXPECT_EQ(common::parse_json(status->body)["labels"], labels) << "after kill " << kills;
        }

        std::vector<std::jthread> clients;
        for (int t = 0; t < CLIENTS; ++t)
            clients.emplace_back([&, t, seed = random()] {
                std::mt19937 pick(seed);
                HttpConnection conn(server.port());
                for (int i = 0;; ++i) {
                    // a new show now and then, so the show keeps its names, photos and scenes
                    const int kind = pick() % 40 == 0 ? SAVE_KINDS - 1 : static_cast<int>(pick() % (SAVE_KINDS - 1));
                    Save s = save_of(kind, (kills * 1000 + i) * CLIENTS + t);
                    auto reply = conn.request("POST", s.target, {}, s.body);
                    if (!reply) return;   // killed
                    // Two saves that both need the dialog: the second is told one is open.
                    if (!(reply->status == 409 && s.target == "/show/save")) {
                        EXPECT_EQ(reply->status, 200) << s.target;
                    }
                    ++saves;
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 600));
        server.kill_now();
        clients.clear();
        auto bad = damaged(data.path());
        EXPECT_TRUE(bad.empty()) << "kill " << kills << ": " << joined(bad);
    }
    EXPECT_GE(saves, 400) << "over " << kills << " kills";

    // A start after the last kill saves each kind once; nothing half done is left after that.
    ServerProcess server(options);
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
    HttpConnection conn(server.port());
    for (int kind = 0; kind < SAVE_KINDS; ++kind) {
        for (int v = 0; v < 3; ++v) {   // every card and every scene
            Save s = save_of(kind, v);
            auto reply = conn.request("POST", s.target, {}, s.body);
            EXPECT_TRUE(reply && reply->status == 200) << s.target;
        }
    }
    EXPECT_TRUE(damaged(data.path()).empty()) << joined(damaged(data.path()));
    EXPECT_TRUE(temporaries(data.path()).empty()) << joined(temporaries(data.path()));
}
