// The desktop window under a virtual display: the page loads, the menu reaches it, the title
// follows the show, and closing an unsaved show asks first. The window is driven through its
// control hook (commands on standard input, events on standard output).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool _on_path(const char* tool) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// cuelark-desktop --demo under xvfb-run, with pipes on its standard input and output.
class Window {
public:
    // path_first goes before PATH (a stand-in for a host tool).
    // wrap runs in front of xvfb-run (a private session bus, say).
    Window(const fs::path& home, uint16_t port, const std::string& path_first = "",
           const std::vector<std::string>& wrap = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);   // the whole group is stopped at the end
        std::vector<std::string> env = {"HOME=" + home.string(), "CUELARK_DATA_DIR=" + (home / "data").string(),
                                        "TALLYDECK_PORT=" + std::to_string(port), "CUELARK_SHELL_CONTROL=1",
                                        "CUELARK_TEST_ANSWER=cancel", "CUELARK_TRACE=1",
                                        "PATH=" + (path_first.empty() ? "" : path_first + ":") + std::getenv("PATH")};
        std::string exe = (support::build_dir() / "cuelark-desktop").string();
        std::vector<std::string> args = wrap;
        for (std::string a : {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24"}) args.push_back(a);
        args.push_back(exe);
        args.push_back("--demo");
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0].c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Window() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0 && !exited_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void send(const std::string& command) {
        std::string line = command + "\n";
        [[maybe_unused]] auto n = ::write(to_, line.data(), line.size());
    }
    // The next line that begins with prefix, skipping others; "" when none comes in time.
    std::string expect(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return "";
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[4096];
            long n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // The state line pair once the title reads want, asking every half second.
    bool wait_title(const std::string& want, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            send("state");
            if (expect("title ", 3s) == "title " + want) return true;
            std::this_thread::sleep_for(500ms);
        }
        return false;
    }
    int wait_exit(std::chrono::milliseconds limit = 15s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(100ms);
        }
        return -2;
    }
    bool started() const { return pid_ > 0; }
    // Asks for the state until its answer carries want (the synchroniser runs every 0.7 s, after
    // the page's next status poll; on a loaded machine that can take several seconds).
    bool wait_checked(const std::string& want, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            send("state");
            expect("title ", 3s);
            if (expect("checked ", 3s) == "checked " + want) return true;
            std::this_thread::sleep_for(300ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool exited_ = false;
    std::string buffer_;
};

}  // namespace

TEST(DesktopWindow, ShowsThePageFollowsTheShowAndAsksBeforeLosingIt) {
    if (!_on_path("xvfb-run")) GTEST_SKIP() << "needs xvfb-run (scripts/install-deps --test)";
    support::TempDir home;
    fs::create_directories(home.path() / "data" / "shows");
    fs::path show = home.path() / "data" / "shows" / "Gala.lrk";
    std::ofstream(show) << "{}";
    common::write_settings(home.path() / "data" / "current_file.json", Json{{"path", show.string()}, {"dirty", false}});
    uint16_t port = support::free_port();

    Window w(home.path(), port);
    ASSERT_TRUE(w.started());
    ASSERT_EQ(w.expect("loaded", 30s), "loaded");
    EXPECT_TRUE(w.wait_title("Gala.lrk \u2013 Cuelark v0.9.15")) << "the saved show's name, no unsaved mark";

    // The saved show is offered at start; Continue keeps it.
    bool offered = false;
    for (int i = 0; i < 20 && !offered; ++i) {
        w.send("eval document.querySelector('#startup-dialog h2')?.textContent ?? ''");
        offered = w.expect("eval ", 3s) == "eval Continue the last show?";
        if (!offered) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(offered);
    w.send("eval document.querySelector('#startup-dialog .btn.primary').click(); 1");
    EXPECT_EQ(w.expect("eval ", 3s), "eval 1");

    // A menu choice runs the page's function: the shared view changes and the mark follows.
    w.send("menu Large");
    w.send("menu Name");
    EXPECT_TRUE(w.wait_checked("Name|Large")) << "exactly Name and Large are checked";
    auto view = support::http_request(port, "GET", "/status");
    ASSERT_TRUE(view);
    Json v = common::parse_json(view->body)["view"];
    EXPECT_EQ(v["size"], "l");
    EXPECT_EQ(v["sortMode"], "name");

    // A change from anywhere makes the show dirty: the title gets its mark.
    auto label = support::http_request(port, "POST", "/label?key=10.10.21.10:1&name=Lead");
    ASSERT_TRUE(label && label->status == 200);
    EXPECT_TRUE(w.wait_title("*Gala.lrk \u2013 Cuelark v0.9.15"));

    // The channel sheet opens in a window of its own and asks to print; a foreign address goes
    // to the default browser, never into the window.
    w.send("menu Print channel sheet\u2026");
    EXPECT_EQ(w.expect("popup", 10s), "popup");
    EXPECT_EQ(w.expect("print", 10s), "print");
    w.send("close popups");
    EXPECT_EQ(w.expect("ok", 5s), "ok");
    w.send("eval location.href = 'https://example.invalid/x'; 1");
    EXPECT_EQ(w.expect("browser ", 10s), "browser https://example.invalid/x");
    w.send("eval location.pathname");
    EXPECT_EQ(w.expect("eval ", 10s), "eval /");

    fs::path shot = support::build_dir() / "desktop-window.png";
    std::this_thread::sleep_for(1s);   // the cards settle into the new order first
    w.send("shot " + shot.string());
    EXPECT_EQ(w.expect("shot ", 10s), "shot " + shot.string());

    // Closing asks; Cancel keeps the window and its synchroniser.
    w.send("close");
    EXPECT_EQ(w.expect("asked ", 10s), "asked Save changes to Gala.lrk before exiting?");
    EXPECT_EQ(w.expect("kept", 5s), "kept");
    EXPECT_TRUE(fs::exists(home.path() / "Vantleworks" / "window.json"));
    EXPECT_TRUE(fs::exists(home.path() / "data" / "shows" / "Autosave.lrk")) << "the forced autosave";
    w.send("menu Small");
    EXPECT_TRUE(w.wait_checked("Name|Small")) << "still synchronising after the close was cancelled";

    w.send("open View");
    EXPECT_EQ(w.expect("ok", 5s), "ok");
    std::this_thread::sleep_for(700ms);   // the drop-down is drawn after it opens
    w.send("screen " + (support::build_dir() / "desktop-menu.png").string());
    EXPECT_EQ(w.expect("shot ", 10s), "shot " + (support::build_dir() / "desktop-menu.png").string());
    w.send("dismiss");

    // No: the window closes without saving, the server stops and the process ends with 0.
    w.send("answer no");
    w.send("menu Exit");
    EXPECT_EQ(w.expect("asked ", 10s), "asked Save changes to Gala.lrk before exiting?");
    EXPECT_EQ(w.expect("closed", 10s), "closed");
    EXPECT_EQ(w.wait_exit(), 0);
    EXPECT_FALSE(support::http_request(port, "GET", "/favicon.svg")) << "the server is gone";
    EXPECT_EQ(common::read_file(show).value_or(""), "{}") << "No leaves the file as it was";
    std::string trace = common::read_file(home.path() / "Vantleworks" / "trace.log").value_or("");
    EXPECT_NE(trace.find(" on_start\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" menu_sync: polling\n"), std::string::npos) << trace;
}

// Yes for a show without a file asks for a place to save it: cancelling that keeps the window,
// so does a place that cannot be written; a good place saves the show there and closes.
TEST(DesktopWindow, YesWithoutAFileAsksWhereToSave) {
    if (!_on_path("xvfb-run")) GTEST_SKIP() << "needs xvfb-run (scripts/install-deps --test)";
    support::TempDir home;
    // The save dialog's stand-in answers what the test wrote, or cancels (status 1) when nothing.
    fs::path tools = home.path() / "tools";
    fs::create_directories(tools);
    {
        std::ofstream z(tools / "zenity");
        z << "#!/bin/sh\nanswer=$(cat \"$HOME/zenity-answer\" 2>/dev/null)\n"
             "[ -n \"$answer\" ] || exit 1\nprintf '%s\\n' \"$answer\"\n";
    }
    fs::permissions(tools / "zenity", fs::perms::owner_all);
    uint16_t port = support::free_port();
    Window w(home.path(), port, tools.string());
    ASSERT_TRUE(w.started());
    ASSERT_EQ(w.expect("loaded", 30s), "loaded");
    auto label = support::http_request(port, "POST", "/label?key=10.10.21.10:1&name=Lead");
    ASSERT_TRUE(label && label->status == 200);
    w.send("answer yes");
    w.send("close");
    EXPECT_EQ(w.expect("asked ", 10s), "asked Save changes to this show before exiting?");
    EXPECT_EQ(w.expect("kept", 10s), "kept") << "the save dialog was cancelled";

    // A place that cannot be written keeps the window, and says so.
    std::ofstream(home.path() / "a-file") << "x";
    std::ofstream(home.path() / "zenity-answer") << (home.path() / "a-file" / "Gala").string();
    w.send("close");
    EXPECT_EQ(w.expect("told ", 10s).rfind("told The show could not be saved to ", 0), 0u);
    EXPECT_EQ(w.expect("kept", 10s), "kept");

    fs::path target = home.path() / "Gala";
    std::ofstream(home.path() / "zenity-answer") << target.string();
    w.send("close");
    EXPECT_EQ(w.expect("closed", 15s), "closed");
    EXPECT_EQ(w.wait_exit(), 0);
    Json saved = common::parse_json(common::read_file(home.path() / "Gala.lrk").value_or(""));
    EXPECT_TRUE(saved.is_object()) << "saved with the show extension";
    EXPECT_NE(common::dump_json(saved).find("Lead"), std::string::npos);
}

// While the window is open the desktop session holds an idle and suspend inhibit, given back
// when it closes.
TEST(DesktopWindow, HoldsTheSessionAwakeWhileOpen) {
    if (!_on_path("xvfb-run") || !_on_path("dbus-run-session")) GTEST_SKIP() << "needs xvfb-run and dbus-run-session";
#if defined(__SANITIZE_ADDRESS__)
    // TODO: under AddressSanitizer the session-bus wrapper ends with status 1 after a clean
    // close; the inhibit is checked by the normal build until that is understood.
    GTEST_SKIP() << "the session-bus wrapper's exit status is not the window's under AddressSanitizer";
#endif
    support::TempDir home;
    fs::path log = home.path() / "session.log";
    uint16_t port = support::free_port();
    Window w(home.path(), port, "", {"dbus-run-session", "--", FAKE_SESSION_MANAGER, log.string()});
    ASSERT_TRUE(w.started());
    EXPECT_EQ(w.expect("sleep blocker ", 30s), "sleep blocker held");
    // The stand-in session manager writes its log after it answered: wait for the line.
    auto log_says = [&](const std::string& want) {
        for (int i = 0; i < 100 && common::read_file(log).value_or("") != want; ++i) std::this_thread::sleep_for(50ms);
        return common::read_file(log).value_or("");
    };
    EXPECT_EQ(log_says("inhibit 12 Vantleworks is monitoring wireless -> 7\n"),
              "inhibit 12 Vantleworks is monitoring wireless -> 7\n")
        << "idle (8) and suspend (4)";
    w.send("answer no");
    w.send("close");
    EXPECT_EQ(w.expect("closed", 15s), "closed");
    EXPECT_EQ(w.wait_exit(), 0);
    EXPECT_EQ(log_says("inhibit 12 Vantleworks is monitoring wireless -> 7\nuninhibit 7\n"),
              "inhibit 12 Vantleworks is monitoring wireless -> 7\nuninhibit 7\n");
}
