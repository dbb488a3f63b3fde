// Several clients saving at the same moment, and the program killed in the middle of it: every
// settings file stays readable, holds what the program holds in memory, and is read back by
// the next start.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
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

struct Post {
    std::string target;
    std::string body = {};
};

// One settings file and a request that rewrites it; v differs between every request.
struct Writer {
    const char* file;
    std::function<Post(int v)> post;
};

const std::vector<Writer>& writers() {
    static const std::vector<Writer> list = {
        {"thresholds.json", [](int v) { return Post{"/thresholds?rf=" + std::to_string(v % 101) + "&batt=" + std::to_string(v % 7)}; }},
        {"location.json", [](int v) { return Post{"/location?lat=" + std::to_string(v % 90) + "&lon=" + std::to_string(-(v % 180))}; }},
        {"location.json", [](int v) { return Post{"/hd?on=" + std::to_string(v % 2)}; }},
        {"backups.json", [](int v) { return Post{"/backups", std::to_string(500 + v % 100) + ".125\n"}; }},
        {"notify.json", [](int v) { return Post{"/notify/allow?on=" + std::to_string(v % 2)}; }},
        {"host_label.json", [](int v) { return Post{"/host/label?name=FOH" + std::to_string(v)}; }},
        {"update.json", [](int v) { return Post{"/update/pref?on=" + std::to_string(v % 2)}; }},
        {"phone_net.json", [](int) { return Post{"/net/setup?device=&phone="}; }},
        {"view.json", [](int v) { return Post{"/view", R"({"order": ["k)" + std::to_string(v) + R"("], "size": "l"})"}; }},
        {"labels.json", [](int v) { return Post{"/label?key=10.10.21.10:1&name=Vox" + std::to_string(v)}; }},
        {"colors.json", [](int v) { return Post{"/color?key=10.10.21.10:1&c=%23" + std::to_string(100 + v % 900)}; }},
        {"groups.json", [](int v) { return Post{"/group?key=10.10.21.10:1&g=Band" + std::to_string(v)}; }},
        {"remote.json", [](int v) { return Post{"/remote/allow?on=" + std::to_string(v % 2)}; }},
        {"chat.json", [](int v) { return Post{"/chat/send?from=FOH&text=m" + std::to_string(v)}; }},
        {"linecheck.json", [](int v) { return Post{"/linecheck/start?min_audio=" + std::to_string(1 + v % 99)}; }},
        // a new show cleans the show while the others' names mark it unsaved again
        {"current_file.json", [](int v) {
             return v % 2 ? Post{"/show/new"} : Post{"/label?key=10.10.21.10:2&name=Keys" + std::to_string(v)};
         }},
    };
    return list;
}

std::vector<std::string> settings_files() {
    std::vector<std::string> files;
    for (const auto& w : writers())
        if (files.empty() || files.back() != w.file) files.push_back(w.file);
    return files;
}

Json get_json(uint16_t port, const std::string& target) {
    auto reply = http_request(port, "GET", target);
    return reply && reply->status == 200 ? common::parse_json(reply->body) : Json();
}

// Files that exist and do not parse, by name.
std::vector<std::string> unreadable(const fs::path& data) {
    std::vector<std::string> bad;
    for (const auto& f : settings_files())
        if (fs::exists(data / f) && common::read_settings(data / f).is_discarded()) bad.push_back(f);
    return bad;
}

// Where the file and the program's own record disagree: what a restart would lose.
std::vector<std::string> lost_on_restart(uint16_t port, const fs::path& data) {
    std::vector<std::string> lost;
    Json status = get_json(port, "/status");
    auto file = [&](const char* name) { return common::read_settings(data / name); };
    auto check = [&](const char* name, const Json& held) {
        if (fs::exists(data / name) && file(name) != held) lost.push_back(std::string(name) + " holds " + common::dump_json(file(name)) + ", memory " + common::dump_json(held));
    };
    check("thresholds.json", status["thresholds"]);
    check("labels.json", status["labels"]);
    check("colors.json", status["colors"]);
    check("groups.json", status["groups"]);
    check("view.json", status["view"]);
    check("location.json", get_json(port, "/location")["location"]);
    check("backups.json", get_json(port, "/backups")["backups"]);
    check("host_label.json", Json{{"name", get_json(port, "/host/label")["name"]}});
    check("current_file.json", Json{{"path", status["current_file"]}, {"dirty", status["dirty"]}});
    return lost;
}

// Temporaries the writers left in the data folder.
std::vector<std::string> temporaries(const fs::path& data) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(data)) {
        std::string name = e.path().filename().string();
        if (name.find(".tmp") != std::string::npos) found.push_back(name);
    }
    return found;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : "; ") + i;
    return out;
}

// Rounds in which every client saves the same file at the same moment (the writers in turn);
// after_round runs once all answers of a round are in. A client whose connection fails (the
// program was killed) leaves the rounds. Returns the requests that got no 200.
int save_in_rounds(uint16_t port, int rounds, int first_value, const std::function<void()>& after_round = {}) {
    auto complete = [&]() noexcept {
        if (after_round) after_round();
    };
    std::barrier start(CLIENTS);
    std::barrier done(CLIENTS, complete);
    std::atomic<int> failed{0};
    std::vector<std::jthread> clients;
    for (int t = 0; t < CLIENTS; ++t)
        clients.emplace_back([&, t] {
            HttpConnection conn(port);
            for (int r = 0; r < rounds; ++r) {
                const Writer& w = writers()[static_cast<size_t>(r) % writers().size()];
                Post p = w.post(first_value + r * CLIENTS + t);
                start.arrive_and_wait();
                auto reply = conn.request("POST", p.target, {}, p.body);
                if (!reply) {
                    ++failed;
                    done.arrive_and_drop();
                    start.arrive_and_drop();
                    return;
                }
                if (reply->status != 200) ++failed;
                done.arrive_and_wait();
            }
        });
    clients.clear();
    return failed;
}

}  // namespace

TEST(SettingsRace, ConcurrentSavesNeverLeaveADamagedOrStaleFile) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
    std::vector<std::string> damaged, lost;
    int failed = save_in_rounds(server.port(), 320, 0, [&] {   // twenty rounds per writer
        // every answer of this round is in: the files are final now
        for (const auto& f : unreadable(server.data_dir())) damaged.push_back(f);
        for (const auto& l : lost_on_restart(server.port(), server.data_dir())) lost.push_back(l);
    });
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(damaged.empty()) << damaged.size() << " damaged: " << joined(damaged);
    EXPECT_TRUE(lost.empty()) << lost.size() << " lost: " << joined(lost);
    EXPECT_TRUE(temporaries(server.data_dir()).empty()) << joined(temporaries(server.data_dir()));
}

TEST(SettingsRace, AKillInTheMiddleOfSavesLeavesEveryFileReadable) {
    TempDir data;
    std::mt19937 random(7);
    for (int round = 0; round < 6; ++round) {
        ServerOptions options;
        options.data_dir = data.path();
        ServerProcess server(options);
        ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
        // What the last run left is what this one starts with.
        EXPECT_TRUE(lost_on_restart(server.port(), data.path()).empty()) << joined(lost_on_restart(server.port(), data.path()));

        std::jthread saving([&] { save_in_rounds(server.port(), 100000, round * 1000000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 250));
        server.kill_now();
        saving.join();
        auto bad = unreadable(data.path());
        EXPECT_TRUE(bad.empty()) << "round " << round << ": " << joined(bad);
    }
    // A later start reads every file, and its first saves sweep away what the killed runs left.
    ServerOptions options;
    options.data_dir = data.path();
    ServerProcess server(options);
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
    HttpConnection conn(server.port());
    for (const auto& w : writers()) {
        Post p = w.post(1);
        auto reply = conn.request("POST", p.target, {}, p.body);
        EXPECT_TRUE(reply && reply->status == 200) << p.target;
    }
    EXPECT_TRUE(lost_on_restart(server.port(), data.path()).empty());
    EXPECT_TRUE(temporaries(data.path()).empty()) << joined(temporaries(data.path()));
}
