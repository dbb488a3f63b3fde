// Desktop entry: `cuelark-desktop` brings the server up on background threads and shows its
// page in a native window; `--demo` with the demo cards, `--test` as a headless start/stop
// check, `--allow-firewall` as the elevated firewall change.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/launcher.h"
#include "desktop/window.h"
#include "platform/file_dialog.h"
#include "platform/firewall.h"
#include "platform/host_ui.h"
#include "server/server_state.h"

namespace {

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}

std::string getenv_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Leaves at once: the server's threads are background threads and are not waited for.
[[noreturn]] void end_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (has_flag(argc, argv, "--help")) {
        std::printf("Usage: cuelark-desktop [--demo] [--test] [--allow-firewall]\n\n"
                    "Shows the monitoring page in a window of its own, with its server inside.\n\n"
                    "  --demo            the demo cards instead of the live gear\n"
                    "  --test            start, check /status, stop, and print the result (no window)\n"
                    "  --allow-firewall  let phones through this host's firewall, then exit\n");
        return 0;
    }
    desktop::init_process();
    if (has_flag(argc, argv, "--allow-firewall")) return platform::FirewallCache().allow_now();
    const bool demo = has_flag(argc, argv, "--demo");
    const bool test = has_flag(argc, argv, "--test");

    if (!test && !desktop::open_display(argc, argv)) {
        std::fprintf(stderr, "cuelark-desktop: no display available (set DISPLAY or WAYLAND_DISPLAY)\n");
        return 1;
    }

    std::string port_error;
    auto wanted = desktop::wanted_port(port_error);
    if (!wanted) {
        std::fprintf(stderr, "cuelark-desktop: %s\n", port_error.c_str());
        return 2;
    }
    uint16_t port = *wanted;
    platform::NativeHostUi host_ui;   // main never returns, so it outlives every server thread
    std::unique_ptr<server::ServerApp> app;
    try {
        app = desktop::start_server(demo, port, host_ui);
    } catch (const std::exception& e) {
        desktop::logcrash("start_server", std::current_exception());
        std::fprintf(stderr, "cuelark-desktop: %s\n", e.what());
        end_now(1);
    }
    if (!desktop::wait_ready(port)) {
        std::printf("server did not come up\n");
        end_now(1);
    }
    if (test) end_now(desktop::run_test_check(app.get(), port));

    desktop::WindowOptions options;
    options.title = std::string("Cuelark v") + server::VERSION;
    options.url = "http://127.0.0.1:" + std::to_string(port) + "/?shell=1";
    options.control = getenv_text("CUELARK_SHELL_CONTROL") == "1";
    options.test_answer = getenv_text("CUELARK_TEST_ANSWER");

    desktop::ShellServices services;
    services.version = server::VERSION;
    // A second copy on a busy port shows the first copy's page and has no show of its own.
    server::ServerState* state = app ? &app->state() : nullptr;
    services.dirty = [state] { return state && state->changes.dirty(); };
    services.current_file = [state]() -> std::optional<std::string> {
        return state ? state->changes.current_file() : std::nullopt;
    };
    services.autosave = [state] {
        if (state) state->show_files.autosave(/*force=*/true);
    };
    services.save_dialog = [state]() -> std::optional<std::string> {
        if (!state) return std::nullopt;
        common::DialogRequest request;
        request.kind = "save";
        // The close guard's own dialog, starting at the open file or in the show folder.
        return platform::native_file_dialog(request, {state->changes.current_file(), state->show_files.show_folder()});
    };
    services.save_show_to = [state](const std::string& path) { return state && state->show_files.save_show_to(path); };
    services.firewall_warning = [state]() -> std::optional<std::string> {
        if (!state) return std::nullopt;
        auto fw = state->firewall.state();
        if (!fw || fw->ok) return std::nullopt;
        return platform::firewall_prompt_text(*fw);
    };
    services.firewall_fix = [state] {
        if (state) state->firewall.fix();
    };

    desktop::run_window(options, services);
    desktop::stop_server(app.get());
    end_now(0);
}
