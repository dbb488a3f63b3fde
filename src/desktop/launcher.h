// The launcher's process rules and helpers: the log folder with crash.log, trace.log and
// window.json, the port wait, the headless start/stop check, bringing the server up behind the
// window and taking it down.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app.h"

namespace desktop {

using namespace std::chrono_literals;

constexpr auto READY_TIMEOUT = 8000ms;
constexpr auto READY_CONNECT = 300ms;
constexpr auto READY_RETRY = 100ms;
constexpr auto TEST_STATUS_TIMEOUT = 3000ms;
constexpr auto TEST_PORT_FREED = 1500ms;
constexpr int DEFAULT_WIDTH = 1400;
constexpr int DEFAULT_HEIGHT = 900;
inline const char* const BACKGROUND = "#0e1116";

// The log folder: "Vantleworks" in APPDATA when that is set, else in the home folder.
std::filesystem::path log_folder();

// Process start: standard streams on the null device when missing, crash.log for a thread
// that ends by an uncaught exception, trace.log when CUELARK_TRACE is "1".
void init_process();

// One crash.log entry: an empty line, "--- <where> @ <time> ---" and, with an exception, its
// type, message and the call stack. Never fails.
void logcrash(const std::string& where, std::exception_ptr error = nullptr);
// The entry's text (without the call stack), for a time in seconds since the epoch.
std::string crash_entry(const std::string& where, double now_s, std::exception_ptr error);
// "<time> <thread> <message>" to trace.log when tracing is on. Never fails.
void trace(const std::string& message);

// The bounding box of every monitor.
struct ScreenBox {
    int left = 0, top = 0, width = 0, height = 0;
};

// A window's normal bounds and whether it was maximized.
struct Geometry {
    int x = 0, y = 0, width = DEFAULT_WIDTH, height = DEFAULT_HEIGHT;
    bool maximized = false;
};

// The saved geometry when window.json holds one that still lies on the screens and is at
// least 600 by 400; nullopt (the defaults) otherwise.
std::optional<Geometry> parse_window_geometry(const std::string& json_text, const ScreenBox& screens);
std::optional<Geometry> load_window_geometry(const ScreenBox& screens);
// Writes window.json in place; a failure goes to crash.log as "save_window_geometry".
void save_window_geometry(const Geometry& g);
std::string geometry_json(const Geometry& g);

// True as soon as a TCP connection to 127.0.0.1:port succeeds within timeout.
bool wait_ready(uint16_t port, std::chrono::milliseconds timeout = READY_TIMEOUT);
// Whether GET /status on 127.0.0.1:port answers 200 within the time limit.
bool status_answers_200(uint16_t port, std::chrono::milliseconds timeout = TEST_STATUS_TIMEOUT);
// "test: OK | status200 True | port_freed True", FAIL and False where a note fails.
std::string test_line(bool status200, bool port_freed);

// Where Windows records the WebView2 runtime: the client key under EdgeUpdate, looked up in
// HKLM below SOFTWARE\WOW6432Node, in HKLM below SOFTWARE and in HKCU below Software.
struct RegistryPlace {
    const char* hive;   // "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER"
    std::string key;
};
std::vector<RegistryPlace> webview2_places();
// The runtime is present when one place has a `pv` value that is not empty and not "0.0.0.0".
// read_pv gives the value, nullopt when the key or value cannot be read. Off Windows the
// runtime question does not arise: callers there treat it as present.
bool webview2_present(const std::function<std::optional<std::string>(const RegistryPlace&)>& read_pv);
inline const char* const WEBVIEW2_MISSING =
    "Cuelark needs the Microsoft Edge WebView2 runtime, which is not installed on this PC.\n\n"
    "Click OK to open Microsoft's free download page. Install the Evergreen WebView2 Runtime, then start "
    "Cuelark again.";

// The port the server is asked to use (TALLYDECK_PORT); nullopt with the reason when bad.
std::optional<uint16_t> wanted_port(std::string& error);

// Runs the start sequence and serves from a background thread. nullptr when the port could not
// be bound (the earlier steps stay done); port gives the port asked for or found. host_ui
// outlives the server.
std::unique_ptr<server::ServerApp> start_server(bool demo, uint16_t& port, common::HostUi& host_ui);
// Stops serving and frees the port; nothing for nullptr; never fails.
void stop_server(server::ServerApp* app);

// The headless start/stop check: prints the test line, returns the exit status.
int run_test_check(server::ServerApp* app, uint16_t port);

}  // namespace desktop
