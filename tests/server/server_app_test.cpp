// The whole server started in this process by the start sequence the entries share, asked
// once per access class, then stopped and torn down.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "common/json.h"
#include "common/settings_file.h"
#include "server/app.h"
#include "server/images.h"
#include "server/in_process_app.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/recording_host_ui.h"
#include "support/temp_dir.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

constexpr const char* PHONE = "10.77.4.2";

bool port_accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Threads of this process now.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

TEST(ServerApp, ServesEachAccessClassInProcessAndStopsCleanly) {
    const bool phone = add_loopback_address(PHONE);
    std::thread([] {}).join();   // a runtime that starts a helper thread with the first thread (the thread checker) has it now
    const size_t threads_before = thread_count();
    TempDir data;
    RecordingHostUi host_ui;
    auto app = testing_server::serve_in_process(data.path(), host_ui);
    ASSERT_TRUE(app);
    const uint16_t port = app->port();
    ASSERT_NE(port, 0);
    const std::string token = common::read_settings(data.path() / "remote_token.json")["token"].get<std::string>();
    ASSERT_EQ(token, app->state().token);

    // The host itself: a paired route and a loopback-only one.
    auto status = http_request(port, "GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    Json parsed = common::parse_json(status->body);
    ASSERT_TRUE(parsed.is_object()) << status->body;
    EXPECT_EQ(parsed["demo"], true);
    auto update = http_request(port, "GET", "/update/check");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->status, 200);

    if (phone) {
        struct Case { const char* target; bool with_token; int status; };
        const Case cases[] = {
            {"/manifest.webmanifest", false, 200},   // open
            {"/status", false, 403},                 // paired, without the token
            {"/status", true, 200},                  // paired with the token
            {"/update/check", true, 403},            // loopback only, even paired
        };
        for (const auto& c : cases) {
            std::string target = c.target;
            if (c.with_token) target += "?k=" + token;
            auto reply = http_request(port, "GET", target, {}, PHONE);
            ASSERT_TRUE(reply) << target;
            EXPECT_EQ(reply->status, c.status) << target;
        }
        // A phone's change without the token is refused before its route is looked up.
        auto post = http_request(port, "POST", "/label?key=x&label=y", {}, PHONE);
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 403);
        EXPECT_EQ(post->body, server::PAIRING_ERROR_BODY);
    }

    app->stop();
    EXPECT_FALSE(port_accepts(port));
    app.reset();   // every connection has ended: the state is torn down with its threads
    // A connection thread may linger a moment on its closed socket; nothing else is left. (A
    // helper of the address set-up may still have been ending when the threads were counted.)
    for (int i = 0; i < 200 && thread_count() > threads_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LE(thread_count(), threads_before);
}

namespace {

// Records the addresses it is asked to open.
class RecordingBrowser : public server::BrowserOpener {
public:
    void open(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        cv_.notify_all();
    }
    std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return opened_.size() >= n; });
        return opened_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> opened_;
};

}  // namespace

// The console entry of an installed program opens the page once the server listens; a
// development run opens nothing.
TEST(ServerApp, AnInstalledProgramOpensThePageInTheBrowserOnce) {
    TempDir home;
    const char* old_home = std::getenv("HOME");
    std::string kept_home = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);   // an installed program keeps its shows under the home folder
    for (bool packaged : {true, false}) {
        SCOPED_TRACE(packaged ? "installed" : "development run");
        TempDir data;
        common::Folders folders;
        folders.program = CUELARK_BUILD_DIR;
        folders.resources = CUELARK_BUILD_DIR;
        folders.data = data.path();
        folders.packaged = packaged;
        RecordingBrowser browser;
        {
            support::RecordingHostUi host_ui;
            server::ServerApp app(0, host_ui);
            ASSERT_FALSE(app.bind_free_port());
            auto error = app.init(folders);
            ASSERT_FALSE(error) << *error;
            ASSERT_TRUE(port_accepts(app.port()));
            app.open_page_later(browser, 0ms);
            auto opened = browser.wait_for(1, packaged ? 5000ms : 300ms);
            if (packaged) EXPECT_EQ(opened, std::vector<std::string>{"http://localhost:" + std::to_string(app.port()) + "/"});
            else EXPECT_TRUE(opened.empty());
        }
        EXPECT_EQ(browser.wait_for(2, 300ms).size(), packaged ? 1u : 0u) << "opened more than once";
    }
    if (old_home) ::setenv("HOME", kept_home.c_str(), 1);
    else ::unsetenv("HOME");
}

// The notices' picture is the program icon, written once and then left as it is.
TEST(ServerApp, TheToastIconIsWrittenOnlyWhenMissing) {
    TempDir data;
    auto icon = server::write_toast_icon(data.path() / "new");
    ASSERT_TRUE(icon);
    EXPECT_EQ(*icon, data.path() / "new" / "Cuelark_toast.png");
    std::ifstream in(*icon, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, server::icon_png());

    write_text(*icon, "the user's own picture");
    EXPECT_EQ(server::write_toast_icon(data.path() / "new"), icon);
    std::ifstream again(*icon, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "the user's own picture");
}

// The console entry's options: anything it does not know is refused by name, so a typo never
// starts live mode; help wins over everything else it is given with.
TEST(CommandLine, KnowsItsOptionsAndRefusesTheRestByName) {
    using Action = server::CommandLine::Action;
    struct Case {
        std::vector<const char*> args;
        Action action;
        bool demo;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, Action::serve, false, ""},
        {{"--demo"}, Action::serve, true, ""},
        {{"--help"}, Action::help, false, ""},
        {{"-h", "--demo"}, Action::help, true, ""},
        {{"--version"}, Action::version, false, ""},
        {{"--version", "--help"}, Action::help, false, ""},
        {{"--dmeo"}, Action::refuse, false, "unknown option --dmeo"},
        {{"--demo", "-x", "--help"}, Action::refuse, true, "unknown option -x"},
        {{"demo"}, Action::refuse, false, "unexpected argument demo"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"cuelark"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto line = server::parse_command_line(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.demo, c.demo);
        EXPECT_EQ(line.error, c.error);
    }
    std::string usage = server::usage_text();
    for (const char* word : {"--demo", "--help", "--version", "TALLYDECK_PORT", "CUELARK_DATA_DIR", "SHURE_IPS", "SENNHEISER_G3_IPS"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}
