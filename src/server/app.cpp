#include "server/app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "backends/live_client.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "server/access.h"
#include "server/http_frame.h"
#include "server/lan.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server {

std::optional<uint16_t> port_from_env(std::string& error) {
    const char* raw = std::getenv("TALLYDECK_PORT");
    if (!raw || !*raw) return DEFAULT_PORT;
    auto n = common::parse_int(raw);
    if (!n || *n < 0 || *n > 65535) {
        error = std::string("TALLYDECK_PORT must be a whole number from 0 to 65535, not \"") + raw + "\"";
        return std::nullopt;
    }
    return static_cast<uint16_t>(*n);
}

static void _print_banner(bool demo, uint16_t port, const std::string& phone_url) {
    std::string mode = demo ? "DEMO (fake mics)" : "LIVE gear";
    std::printf("\n  Cuelark v%s is running - %s. Toggle with the Demo tickbox.\n", VERSION, mode.c_str());
    std::printf("  On this machine:  http://localhost:%u\n", port);
    std::printf("  Phones/iPads:     %s   (scan the QR on the page \u2014 works on any phone)\n", phone_url.c_str());
    std::printf("\n  >> To STOP it: close this window, or press Control-C. <<\n\n");
    std::fflush(stdout);
}

// The port-busy lines; the program then ends with status 1, so a script or service manager
// sees that it did not start.
static int _port_busy(uint16_t port, const std::error_code& ec) {
    std::printf("\n  Can't start on port %u: %s\n", port, ec.message().c_str());
    std::printf("  Another copy of Cuelark is probably already running.\n");
    std::printf("  Close its window (or quit it), then launch this again.\n");
    std::printf("  (A stray copy also holds the tinySA/RF analyzer, so close it first.)\n\n");
    std::fflush(stdout);
    return 1;
}

int run_console(bool demo) {
    std::string port_error;
    auto port = port_from_env(port_error);
    if (!port) {
        std::fprintf(stderr, "cuelark: %s\n", port_error.c_str());
        return 2;
    }

    // Stop signals are taken by one waiting thread, so every other thread has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Port 0 asks the system for a free port: it is bound first, so the banner and every
    // address the page hands out carry the real one.
    ServerState* serving = nullptr;
    HttpServer http([&serving](Request& r) { return handle_request(*serving, r); }, internal_error_answer);
    const bool bound_early = *port == 0;
    if (bound_early) {
        if (auto ec = http.listen(0)) return _port_busy(*port, ec);
        port = http.port();
    }

    common::Folders folders = common::resolve_folders();
    // The live aggregator sweeps the show network: it is built only when live data is needed.
    ServerState state(folders, *port, [&folders] { return backends::make_live_client(folders); });
    serving = &state;
    try {
        state.token = load_token(folders.data);
        state.page = read_page(folders.resources / "ui" / "index.html");
        state.scenes_page = read_page(folders.resources / "ui" / "scenes.html");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cuelark: %s\n", e.what());
        return 1;
    }

    state.load_settings();                 // 1. settings, defaults on any failure
    state.console_link.start();            // 2. the console follower, when configured
    state.demo = demo;                     // 5. the demo backend exists in both modes
    state.demo_backend.start_polling();
    state.current_client();                // 6. builds and starts the live client when live,
    state.rf_monitors.current(demo);       //    and the RF monitor
    state.start_history();                 // 7., 8.

    _print_banner(demo, *port, state.host_url());   // 9.

    state.show_files.start_autosave();     // 10. the server build starts the autosave thread once
    if (!bound_early)
        if (auto ec = http.listen(*port)) return _port_busy(*port, ec);   // 10.

    std::thread([&stop_signals, &http] {   // 11. stop handler
        int sig = 0;
        if (sigwait(&stop_signals, &sig) != 0) return;
        std::printf("\n  Stopping Cuelark...\n");
        std::fflush(stdout);
        http.stop();
    }).detach();

    http.serve();                          // 13.
    std::printf("  Stopped. You can close this window.\n");   // 14.
    std::fflush(stdout);
    // Background threads are not waited for; leaving without destructors keeps a stuck
    // connection thread from holding the process.
    std::_Exit(0);
}

}  // namespace server
