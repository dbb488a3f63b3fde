/*
 * Checks the desktop launcher on two levels. The first tests call its helpers directly with plain
 * values: window geometry, crash entries, titles, menus and the click watcher. The later ones
 * start the real program with its own temporary home directory and judge it by exit status,
 * output, port and files. The registry is replaced by a map and the crash is made in a child
 * process, so neither touches the test runner.
 */
#include "desktop/launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/menu.h"
#include "desktop/menu_fixups.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "common/settings_file.h"

#include <pthread.h>
#include <thread>

#include <functional>
#include <map>
#include <set>

using namespace desktop;

TEST(WindowGeometry, RestoresOnlyABigEnoughWindowThatIsStillOnScreen) {
    const ScreenBox screens{0, 0, 1920, 1080};
    struct Case { const char* what; const char* json; bool restored; };
    // The size rows fail on one side only, so each limit is tested alone. A window at x = -1159
    // that is 1200 wide ends at 41 and still shows; one at -1200 ends at 0 and is refused. A title
    // bar above the top is refused even if the rest is visible, since the window could not be
    // dragged by it.
    const Case cases[] = {
        {"on screen", R"({"x": 100, "y": 50, "width": 1200, "height": 800, "maximized": true})", true},
        {"maximized missing means false", R"({"x": 100, "y": 50, "width": 1200, "height": 800})", true},
        {"599 wide", R"({"x": 100, "y": 50, "width": 599, "height": 900})", false},
        {"399 high", R"({"x": 100, "y": 50, "width": 900, "height": 399})", false},
        {"on an unplugged monitor to the right", R"({"x": 2000, "y": 50, "width": 1200, "height": 800})", false},
        {"left of every monitor", R"({"x": -1200, "y": 50, "width": 1200, "height": 800})", false},
        {"just 41 pixels showing on the left", R"({"x": -1159, "y": 50, "width": 1200, "height": 800})", true},
        {"title bar above the top", R"({"x": 100, "y": -20, "width": 1200, "height": 800})", false},
        {"a key missing", R"({"x": 100, "width": 1200, "height": 800})", false},
        {"not JSON", "{x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_window_geometry(c.json, screens).has_value(), c.restored) << c.what;
    auto g = parse_window_geometry(cases[0].json, screens);
    ASSERT_TRUE(g);
    // The text must come back character for character, including the order of the keys and the
    // spaces.
    EXPECT_EQ(geometry_json(*g), R"({"x": 100, "y": 50, "width": 1200, "height": 800, "maximized": true})");
}

TEST(Launcher, CrashEntryCarriesTheStepTheTimeAndTheException) {
    // The time is rounded to one decimal, so .26 becomes .3. Without an exception the entry is the
    // heading alone.
    EXPECT_EQ(crash_entry("serve_forever", 1700000000.26, nullptr), "\n--- serve_forever @ 1700000000.3 ---\n");
    auto error = std::make_exception_ptr(std::runtime_error("disk full"));
    EXPECT_EQ(crash_entry("THREAD history", 5.0, error), "\n--- THREAD history @ 5.0 ---\nstd::runtime_error: disk full\n");
}

TEST(Launcher, TestLineSaysOkOnlyWhenBothNotesHold) {
    EXPECT_EQ(test_line(true, true), "test: OK | status200 True | port_freed True");
    EXPECT_EQ(test_line(true, false), "test: FAIL | status200 True | port_freed False");
    EXPECT_EQ(test_line(false, true), "test: FAIL | status200 False | port_freed True");
}

TEST(Launcher, WaitReadyFindsAListeningPortAndGivesUpOnAFreeOne) {
    uint16_t port = support::free_port();
    // Nothing listens on this port, so the wait has to run out by itself and return false.
    EXPECT_FALSE(wait_ready(port, std::chrono::milliseconds{300}));
    support::ServerProcess server;
    // The server must be listening first, because the next wait allows it only 300 ms.
    ASSERT_TRUE(server.wait_listening());
    EXPECT_TRUE(wait_ready(server.port(), std::chrono::milliseconds{300}));
    EXPECT_TRUE(status_answers_200(server.port()));
}

TEST(NativeMenu, TitleCarriesTheFileNameAndTheUnsavedMark) {
    struct Case { const char* file; bool dirty; const char* want; };
    // Without a file there is no unsaved mark, even when dirty is set. The file name is cut out
    // after either kind of slash, so a Windows path works on each platform.
    const Case cases[] = {
        {"", false, "Cuelark v0.9.15"},
        {"", true, "Cuelark v0.9.15"},
        {"/home/a/Cuelark Shows/Gala.lrk", true, "*Gala.lrk \u2013 Cuelark v0.9.15"},
        {"/home/a/Cuelark Shows/Gala.lrk", false, "Gala.lrk \u2013 Cuelark v0.9.15"},
        {"C:\\Shows\\Tour.lrk", false, "Tour.lrk \u2013 Cuelark v0.9.15"},
    };
    for (const auto& c : cases) EXPECT_EQ(window_title("0.9.15", PageState{"custom", "m", c.file, c.dirty}), c.want);
}

TEST(NativeMenu, PageStateIsReadLeniently) {
    auto s = parse_menu_state(R"({"sort": "name", "size": "l", "file": "/s/A.lrk", "dirty": true})");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (PageState{"name", "l", "/s/A.lrk", true}));
    // A value of the wrong type falls back to its default without spoiling the others. Only text
    // that isn't a JSON object gives nothing: "undefined" isn't JSON, and [1] is JSON but a list.
    auto odd = parse_menu_state(R"({"sort": 3, "dirty": "yes"})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, PageState{});
    EXPECT_FALSE(parse_menu_state("undefined"));
    EXPECT_FALSE(parse_menu_state("[1]"));
}

TEST(NativeMenu, EveryItemCallsAPageFunctionAndTextsAreUnique) {
    std::set<std::string> texts;
    std::map<std::string, std::string> calls, hints;
    // A std::function, because the lambda has to call itself for the submenus.
    std::function<void(const std::vector<MenuItem>&)> walk = [&](const std::vector<MenuItem>& items) {
        for (const auto& i : items) {
            if (i.text.empty()) continue;
            // The maps below are keyed by the text, so a second item with the same text would
            // overwrite the first one's call.
            EXPECT_TRUE(texts.insert(i.text).second) << i.text;
            calls[i.text] = i.call;
            if (!i.hint.empty()) hints[i.text] = i.hint;
            walk(i.children);
        }
    };
    for (const auto& m : build_menu(true)) walk(m.items);
    EXPECT_EQ(calls["Open\u2026"], "fileOp('/show/open')");
    EXPECT_EQ(calls["RF low\u2192high"], "setSort('rf')");
    EXPECT_EQ(calls["Auto-fit (fill screen)"], "setSize('a')");
    EXPECT_EQ(calls["License (EULA)"], "openDoc('eula')");
    EXPECT_EQ(calls["About Cuelark"], "openAbout()");
    EXPECT_EQ(calls["Exit"], "");
    // The whole map is compared, so a hint on an item not listed here fails as well.
    EXPECT_EQ(hints, (std::map<std::string, std::string>{{"Sort", "S"}, {"Card size", "Z"}, {"Keyboard shortcuts", "?"},
                                                         {"New show", "Ctrl+N"}, {"Open\u2026", "Ctrl+O"},
                                                         {"Save", "Ctrl+S"}, {"Save As\u2026", "Ctrl+Shift+S"},
                                                         {"Print channel sheet\u2026", "Ctrl+P"}}));
    bool about_elsewhere = false;
    for (const auto& m : build_menu(false))
        for (const auto& i : m.items) about_elsewhere |= i.text == "About Cuelark";
    EXPECT_FALSE(about_elsewhere) << "About is a Windows item";
}

TEST(MenuFixups, ClickIntoThePageClosesAnOpenDropDownOnce) {
    // The watcher remembers the click count between calls, so the order of these lines matters. At
    // the end the count jumps from 3 to 5, and that still counts as a new click.
    ClickWatcher w;
    EXPECT_FALSE(w.should_close(0, 1, true)) << "no click yet";
    EXPECT_TRUE(w.should_close(1, 1, true));
    EXPECT_FALSE(w.should_close(1, 1, true)) << "the same click is handled once";
    EXPECT_FALSE(w.should_close(2, 1, false)) << "a click on the menu strip";
    EXPECT_FALSE(w.should_close(3, 0, true)) << "nothing open";
    EXPECT_TRUE(w.should_close(5, 2, true));
}

TEST(MenuFixups, MacDropsThePlatformsViewMenuAndFindsAbout) {
    std::vector<TopMenu> menus = {{"Cuelark", {"About Cuelark", "Quit"}},
                                  {"View", {"Sort", "Card size", "Hidden cards\u2026"}},
                                  {"View", {"Enter Full Screen"}},
                                  {"Help", {"User Guide"}}};
    // Of the two View menus the index of the second is returned. With only one left there is
    // nothing to drop, so the launcher's own menu stays.
    EXPECT_EQ(mac_extra_view_menu(menus), 2u);
    menus.erase(menus.begin() + 2);
    EXPECT_FALSE(mac_extra_view_menu(menus));
    // "About this Mac" also starts with About but isn't taken.
    EXPECT_EQ(mac_about_item({"Services", "About Cuelark", "About this Mac"}), 1u);
    EXPECT_FALSE(mac_about_item({"Quit"}));
}

TEST(Launcher, HeadlessCheckPrintsTheOkLineAndExitsWithZero) {
    // Declared before the process, so it is destroyed after it and the directory exists as long as
    // the program may use it.
    support::TempDir home;
    support::ServerOptions options;
    options.program = "cuelark-desktop";
    options.args = {"--test", "--demo"};
    options.env = {{"HOME", home.path().string()}, {"DISPLAY", "<unset>"}, {"WAYLAND_DISPLAY", "<unset>"}};
    support::ServerProcess run(options);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds{30}), 0);
    std::string out = run.stdout_text();
    // The line feed before "test:" makes sure the text starts a line of its own.
    EXPECT_NE(out.find("\ntest: OK | status200 True | port_freed True\n"), std::string::npos) << out;
    // The port is tried from outside as well, so the test doesn't depend on the program's own
    // port_freed note alone.
    EXPECT_FALSE(wait_ready(run.port(), std::chrono::milliseconds{200}));
}

TEST(Launcher, AllowFirewallRunsAloneAndFailsWithoutAProgramPath) {
    support::TempDir home;
    support::ServerOptions options;
    options.program = "cuelark-desktop";
    options.args = {"--demo", "--allow-firewall"};
    options.env = {{"HOME", home.path().string()}};
    support::ServerProcess run(options);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds{10}), 1);
    // The --demo option is given too, but --allow-firewall wins: the program ends without opening
    // the port or writing its token file.
    EXPECT_FALSE(wait_ready(run.port(), std::chrono::milliseconds{200})) << "no server";
    EXPECT_FALSE(std::filesystem::exists(run.data_dir() / "remote_token.json")) << "nothing started";
}

TEST(Launcher, NoDisplayIsOneLineAndStatusOne) {
    support::TempDir home;
    support::ServerOptions options;
    options.program = "cuelark-desktop";
    options.args = {"--demo"};
    options.env = {{"HOME", home.path().string()}, {"DISPLAY", "<unset>"}, {"WAYLAND_DISPLAY", "<unset>"}};
    support::ServerProcess run(options);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds{10}), 1);
    // The complete error output is compared, so an extra warning from a library would fail here
    // too.
    EXPECT_EQ(run.stderr_text(), "cuelark-desktop: no display available (set DISPLAY or WAYLAND_DISPLAY)\n");
}

TEST(Launcher, WebView2IsPresentWhenOnePlaceHasARealVersion) {
    using Pv = std::map<std::string, std::string>;   // key -> pv
    // Stands in for the registry. The map is captured by value because the returned function
    // outlives the argument. Hive and key are joined and must match a map key exactly, including
    // upper and lower case.
    auto reader = [](Pv values) {
        return [values](const RegistryPlace& p) -> std::optional<std::string> {
            auto it = values.find(std::string(p.hive) + "\\" + p.key);
            if (it == values.end()) return std::nullopt;
            if (it->second == "<throw>") throw std::runtime_error("access denied");
            return it->second;
        };
    };
    const std::string client = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    const std::string wow = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + client;
    const std::string user = "HKEY_CURRENT_USER\\Software\\" + client;
    EXPECT_FALSE(webview2_present(reader({})));
    EXPECT_TRUE(webview2_present(reader({{wow, "120.0.2210.91"}})));
    EXPECT_TRUE(webview2_present(reader({{wow, "0.0.0.0"}, {user, "119.0.1"}})));
    EXPECT_FALSE(webview2_present(reader({{wow, "0.0.0.0"}, {user, ""}})));
    EXPECT_TRUE(webview2_present(reader({{wow, "<throw>"}, {user, "119.0.1"}}))) << "an unreadable key is absent";
}

TEST(Launcher, AnUncaughtExceptionInAThreadIsWrittenToTheCrashLog) {
    support::TempDir home;
    // The block runs in a child process, so the changed environment and the crash don't reach the
    // other tests. The child dies without unwinding its main thread, so it doesn't delete home,
    // and the log can be read here afterwards.
    EXPECT_DEATH(
        {
            setenv("HOME", home.path().c_str(), 1);
            unsetenv("APPDATA");
            init_process();
            std::thread t([] {
                // The entry's heading takes the thread's name from here. Linux allows 15
                // characters at most.
                pthread_setname_np(pthread_self(), "osc-follow");
                throw std::out_of_range("scene 42");
            });
            t.join();
        },
        "");
    // A missing log becomes an empty text, so the checks below fail with a message.
    std::string log = common::read_file(home.path() / "Vantleworks" / "crash.log").value_or("");
    // Searching backwards from position 0 can match only there, so this tests how the log begins.
    EXPECT_EQ(log.rfind("\n--- THREAD osc-follow @ ", 0), 0u) << log;
    EXPECT_NE(log.find("std::out_of_range: scene 42\nCall stack:\n"), std::string::npos) << log;
}

TEST(Launcher, ASecondCopyReachesTheFirstCopysPageAndLeavesItRunning) {
    support::ServerProcess first;
    ASSERT_TRUE(first.wait_listening());
    support::TempDir home;
    support::ServerOptions options;
    options.program = "cuelark-desktop";
    options.args = {"--test", "--demo"};
    // The second copy gets the port that the first one already holds.
    options.env = {{"HOME", home.path().string()}, {"TALLYDECK_PORT", std::to_string(first.port())}};
    support::ServerProcess second(options);
    EXPECT_EQ(second.wait_exit(std::chrono::seconds{30}), 1);
    // FAIL is the right answer here: the page answers with 200 because the first copy serves it,
    // and for the same reason the port isn't free after the second copy has ended.
    EXPECT_NE(second.stdout_text().find("test: FAIL | status200 True | port_freed False\n"), std::string::npos)
        << second.stdout_text();
    EXPECT_TRUE(first.running());
}
