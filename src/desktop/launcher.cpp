/*
 * Keeps the launcher's crash and trace logs and its saved window bounds in one folder, and starts,
 * probes and stops the local server. init_process belongs at the start, since the terminate
 * handler it installs turns an uncaught exception into a crash.log entry. The log writers swallow
 * their own failures, so catch blocks and thread callbacks can call them. start_server hands back
 * a serving app; run_test_check probes one over loopback, stops it, and probes again to see the
 * port go quiet.
 */
#include "desktop/launcher.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "common/net.h"

namespace desktop {
namespace fs = std::filesystem;

namespace {

bool tracing() {
    static const bool on = [] {
        const char* v = std::getenv("CUELARK_TRACE");
        return v && std::string(v) == "1";
    }();
    return on;
}

std::string thread_name() {
    char name[32] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0]) return "?";
    return name;
}

void append_to_file(const fs::path& file, const std::string& text) {
    try {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << text;
    } catch (...) {
        // the logs never fail their caller
    }
}

std::string call_stack() {
    void* frames[48];
    int n = backtrace(frames, 48);
    // backtrace_symbols returns one malloc block holding the array and its strings, so the single
    // free releases everything; stacks deeper than 48 frames are cut.
    char** names = backtrace_symbols(frames, n);
    if (!names) return "";
    std::string text = "Call stack:\n";
    for (int i = 0; i < n; ++i) text += std::string("  ") + names[i] + "\n";
    std::free(names);
    return text;
}

// Uncaught exceptions end the process through terminate: write the entry first.
[[noreturn]] void _on_terminate() {
    // If writing the entry itself ends in terminate, the second pass skips the logging and goes
    // straight to abort instead of looping.
    static bool inside = false;
    if (!inside) {
        inside = true;
        // Null when terminate was called without an exception in flight, as when a joinable thread
        // is destroyed; the entry is then only its heading.
        std::exception_ptr error = std::current_exception();
        bool main_thread = getpid() == gettid();
        logcrash(main_thread ? "main" : "THREAD " + thread_name(), error);
    }
    std::abort();
}

// A closed descriptor 1 or 2 would be handed to the next file or socket opened, and printed text
// would land in it.
void null_stream_if_closed(int fd) {
    if (fcntl(fd, F_GETFD) != -1) return;
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    // open takes the lowest free number, so it may already have landed on fd; closing it then
    // would undo the work.
    if (null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
}

}  // namespace

fs::path log_folder() {
    const char* appdata = std::getenv("APPDATA");
    if (appdata && *appdata) return fs::path(appdata) / "Vantleworks";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / "Vantleworks";
}

void init_process() {
    null_stream_if_closed(1);
    null_stream_if_closed(2);
    std::set_terminate(_on_terminate);
    tracing();   // read once, at start
}

std::string crash_entry(const std::string& where, double now_s, std::exception_ptr error) {
    char head[512];
    std::snprintf(head, sizeof head, "\n--- %s @ %.1f ---\n", where.c_str(), now_s);
    std::string text = head;
    if (!error) return text;
    std::string type = "unknown";
    std::string message;
    // The ABI call names the exception being handled, so this works only inside the catch blocks
    // below. The demangled name is malloc memory; free also accepts the null of a failed
    // demangling.
    auto type_name = [&type] {
        if (auto* t = abi::__cxa_current_exception_type()) {
            int status = 0;
            char* plain = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
            type = status == 0 && plain ? plain : t->name();
            std::free(plain);
        }
    };
    // An exception_ptr cannot be looked into, so it is thrown again to reach its type and text. A
    // std::runtime_error saying "x", logged for main at 12.34, gives "--- main @ 12.3 ---" and
    // then "std::runtime_error: x".
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        type_name();
        message = e.what();
    } catch (...) {
        type_name();
        message = "(not a standard exception)";
    }
    return text + type + ": " + message + "\n";
}

void logcrash(const std::string& where, std::exception_ptr error) {
    try {
        std::string entry = crash_entry(where, common::now_epoch(), error);
        // The stack is that of the logging call, so for an exception already caught it shows the
        // catching function, not the place of the throw.
        if (error) entry += call_stack();
        append_to_file(log_folder() / "crash.log", entry);
    } catch (...) {
    }
}

void trace(const std::string& message) {
    if (!tracing()) return;
    try {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.2f", common::now_epoch());
        append_to_file(log_folder() / "trace.log", std::string(stamp) + " " + thread_name() + " " + message + "\n");
    } catch (...) {
    }
}

std::optional<Geometry> parse_window_geometry(const std::string& json_text, const ScreenBox& s) {
    Json j = common::parse_json(json_text);
    if (!j.is_object()) return std::nullopt;
    Geometry g;
    // All four numbers are required; one missing or of another type rejects the whole geometry.
    // Fractions are cut toward zero.
    for (auto [key, field] : {std::pair{"x", &g.x}, {"y", &g.y}, {"width", &g.width}, {"height", &g.height}}) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number()) return std::nullopt;
        *field = static_cast<int>(it->get<double>());
    }
    auto max = j.find("maximized");
    g.maximized = max != j.end() && max->is_boolean() && max->get<bool>();
    // On a 1920 by 1080 box at 0,0 a window 1400 wide passes with x from -1359 to 1879 and y from
    // -19 to 1039.
    bool on_screen = g.x + g.width > s.left + 40 && g.x < s.left + s.width - 40 && g.y + 20 > s.top &&
                     g.y < s.top + s.height - 40;
    if (!on_screen || g.width < 600 || g.height < 400) return std::nullopt;
    return g;
}

std::optional<Geometry> load_window_geometry(const ScreenBox& screens) {
    std::ifstream in(log_folder() / "window.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_window_geometry(text, screens);
}

std::string geometry_json(const Geometry& g) {
    Json j = Json::object();
    j["x"] = g.x;
    j["y"] = g.y;
    j["width"] = g.width;
    j["height"] = g.height;
    j["maximized"] = g.maximized;
    return common::dump_json(j);
}

void save_window_geometry(const Geometry& g) {
    try {
        fs::path folder = log_folder();
        std::error_code ec;
        fs::create_directories(folder, ec);
        std::ofstream out(folder / "window.json", std::ios::binary | std::ios::trunc);
        out << geometry_json(g);
        // The flush brings a failed open or write to light here; the destructor would swallow it.
        if (!out.flush()) throw std::runtime_error("window.json could not be written in " + folder.string());
    } catch (...) {
        logcrash("save_window_geometry", std::current_exception());
    }
}

bool wait_ready(uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto to = common::ipv4_endpoint("127.0.0.1", port);
    if (!to) return false;
    // An attempt begun just before the deadline still runs its course, so the call can outlast
    // timeout by about READY_CONNECT plus READY_RETRY. A zero timeout makes no attempt.
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        common::Fd fd = common::connect_within(*to, READY_CONNECT, ec);
        if (fd) return true;
        std::this_thread::sleep_for(READY_RETRY);
    }
    return false;
}

bool status_answers_200(uint16_t port, std::chrono::milliseconds timeout) {
    auto to = common::ipv4_endpoint("127.0.0.1", port);
    if (!to) return false;
    std::error_code ec;
    common::Fd fd = common::connect_within(*to, timeout, ec);
    if (!fd) return false;
    std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    if (!common::write_all(fd.get(), request, timeout)) return false;
    char buf[64];
    std::string head;
    // A read may bring only part of the status line; 12 characters are just enough for "HTTP/1.1
    // 200".
    while (head.size() < 12) {
        long n = common::read_within(fd.get(), buf, sizeof buf, timeout);
        if (n <= 0) return false;
        head.append(buf, static_cast<size_t>(n));
    }
    return head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0;
}

std::string test_line(bool status200, bool port_freed) {
    auto word = [](bool b) { return b ? "True" : "False"; };
    return std::string("test: ") + (status200 && port_freed ? "OK" : "FAIL") + " | status200 " + word(status200) +
           " | port_freed " + word(port_freed);
}

std::vector<RegistryPlace> webview2_places() {
    const std::string client = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    return {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\WOW6432Node\\" + client},
            {"HKEY_LOCAL_MACHINE", "SOFTWARE\\" + client},
            {"HKEY_CURRENT_USER", "Software\\" + client}};
}

bool webview2_present(const std::function<std::optional<std::string>(const RegistryPlace&)>& read_pv) {
    for (const auto& place : webview2_places()) {
        std::optional<std::string> pv;
        try {
            pv = read_pv(place);
        } catch (...) {
            pv.reset();   // a key that cannot be read counts as absent
        }
        if (pv && !pv->empty() && *pv != "0.0.0.0") return true;
    }
    return false;
}

std::optional<uint16_t> wanted_port(std::string& error) { return server::port_from_env(error); }

std::unique_ptr<server::ServerApp> start_server(bool demo, uint16_t& port, common::HostUi& host_ui) {
    auto app = std::make_unique<server::ServerApp>(port, host_ui);
    // Port 0 asks for a free one. The caller's variable is updated at once, so it holds the port
    // found even when a later step fails.
    if (port == 0) {
        // A result that tests true is a failure, here and from init and build_server below.
        if (app->bind_free_port()) return nullptr;
        port = app->port();
    }
    if (auto error = app->init()) throw std::runtime_error(*error);
    app->start_sequence(demo);
    if (app->build_server()) {
        (void)app.release();   // its threads run on; the steps above stay done
        return nullptr;
    }
    app->serve_in_background([](const char* what) {
        logcrash("serve_forever", std::make_exception_ptr(std::runtime_error(what)));
    });
    return app;
}

void stop_server(server::ServerApp* app) {
    if (!app) return;
    try {
        app->stop();
    } catch (...) {
    }
}

int run_test_check(server::ServerApp* app, uint16_t port) {
    // The order matters: the status needs the server running, and the port can only be freed after
    // the stop. Success means that no connection is accepted during the whole of TEST_PORT_FREED,
    // so a passing check takes at least 1.5 s.
    bool ok200 = status_answers_200(port);
    stop_server(app);
    bool freed = !wait_ready(port, TEST_PORT_FREED);
    std::printf("%s\n", test_line(ok200, freed).c_str());
    std::fflush(stdout);
    return ok200 && freed ? 0 : 1;
}

}  // namespace desktop
