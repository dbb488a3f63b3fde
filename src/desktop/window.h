// The desktop window: one native window with the page in a web view, the native menu bar and
// its synchroniser, the close guard, the start hook and the session's idle and suspend inhibit
// while it is open. GTK 3 and WebKitGTK here.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/launcher.h"

namespace desktop {

constexpr auto MENU_SYNC_EVERY = std::chrono::milliseconds{700};
constexpr auto PAGE_LOAD_WAIT = std::chrono::seconds{20};
constexpr auto FIREWALL_PROMPT_DELAY = std::chrono::seconds{3};

// What the window needs from the server it shows.
struct ShellServices {
    std::string version;
    std::function<bool()> dirty;
    std::function<std::optional<std::string>()> current_file;
    std::function<void()> autosave;                                // forced
    std::function<std::optional<std::string>()> save_dialog;       // the host's save dialog
    std::function<bool(const std::string& path)> save_show_to;
    // The firewall warning's text when phones are blocked (nullopt: nothing to say), and the fix.
    std::function<std::optional<std::string>()> firewall_warning;
    std::function<void()> firewall_fix;
};

struct WindowOptions {
    std::string title;
    std::string url;
    // Test hooks: commands on standard input and events on standard output
    // (CUELARK_SHELL_CONTROL=1): "menu <item text>", "open <menu title>", "dismiss", "state",
    // "eval <script>", "answer <yes|no|cancel>", "close popups", "close", "shot <png>" (the
    // window), "screen <png>" (the whole screen); and a fixed answer to the save question
    // (CUELARK_TEST_ANSWER).
    bool control = false;
    std::string test_answer;   // "yes", "no", "cancel" or empty (ask the user)
};

// The question of the close guard.
enum class SaveAnswer { yes, no, cancel };
std::string save_question(const std::optional<std::string>& current_file);

// Whether a display can be opened (GTK initialised); false with no display.
bool open_display(int& argc, char**& argv);

// Shows the window and runs its event loop until it is gone; holds the sleep blocker meanwhile.
void run_window(const WindowOptions& options, const ShellServices& services);

}  // namespace desktop
