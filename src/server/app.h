// The start sequence shared by the console entry and the desktop launcher: folders, pages,
// settings, backends, the listening server. The console entry serves on its own thread until a
// stop signal; the launcher serves from a background thread behind its window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/host_ui.h"
#include "common/paths.h"

namespace server {

class HttpServer;
class ServerState;

// What the console entry's command line asks for.
struct CommandLine {
    enum class Action { serve, help, version, refuse };
    Action action = Action::serve;
    bool demo = false;   // --demo
    std::string error;   // for refuse: what was wrong ("unknown option --dmeo")
};
// The options: --demo, --help (-h), --version. Anything else is refused by name.
CommandLine parse_command_line(int argc, const char* const* argv);
// The text --help prints: the options and the environment variables the program reads.
std::string usage_text();

// TALLYDECK_PORT as a port number; nullopt (with the reason in error) when it is set but is
// not a whole number from 0 to 65535. Unset or empty gives the default.
std::optional<uint16_t> port_from_env(std::string& error);

// Opens a web address in the system's default browser. Tests record the address instead.
class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    virtual void open(const std::string& url) = 0;
};

// The system's browser through its opener tool (xdg-open; open on macOS), run by argument list.
class SystemBrowser : public BrowserOpener {
public:
    void open(const std::string& url) override;
};

// The program icon as the picture of Windows notifications: "Cuelark_toast.png" in the data
// folder, written only when missing (the bytes of /icon.png). The file's path, or nullopt when
// it is missing and could not be written.
std::optional<std::filesystem::path> write_toast_icon(const std::filesystem::path& data_dir);

// How long after the server listens the console entry of an installed program opens the page.
constexpr std::chrono::milliseconds BROWSER_DELAY{1500};

// One server process: its state and its listening socket.
// Threads: the entry's thread runs the steps in order; stop() may come from any thread.
class ServerApp {
public:
    // How long a server being torn down waits for its open connections to end.
    static constexpr std::chrono::milliseconds STOP_GRACE{2000};

    // host_ui: the host's desktop, handed to the state; it outlives the app.
    ServerApp(uint16_t port, common::HostUi& host_ui);
    ~ServerApp();

    // Port 0 asks the system for a free port: it is bound before anything else, so every
    // address the page hands out carries the real one.
    std::error_code bind_free_port();
    // Process start: folders, the data folder's lock, state, pairing token and the two pages.
    // nullopt on success, else why the server cannot start (a data folder that cannot be
    // written or that another copy holds is named).
    std::optional<std::string> init();
    std::optional<std::string> init(common::Folders folders);   // the same with the folders given
    // Settings, the start-up prompt, backends, RF monitor, history (no banner, no serving).
    void start_sequence(bool demo);
    // The autosave thread (once per process), then the bind unless already bound.
    std::error_code build_server();

    // For an installed program only: after delay, on a thread of its own, opens
    // "http://localhost:<port>/" with browser, which must outlive the call. A development run
    // opens nothing. The desktop window, which shows the page itself, never calls this.
    void open_page_later(BrowserOpener& browser, std::chrono::milliseconds delay = BROWSER_DELAY);

    void serve();   // blocks until stop()
    // Serving on a background thread; a failure of the loop goes to on_failure.
    void serve_in_background(void (*on_failure)(const char* what));
    // Ends serving (waiting for the loop) and closes the listening socket; never fails.
    void stop();

    uint16_t port() const { return port_; }
    bool bound() const { return bound_; }
    ServerState& state() { return *state_; }
    const common::Folders& folders() const { return folders_; }

private:
    std::optional<common::DataFolderLock> folder_lock_;   // first: released after everything else
    uint16_t port_;
    common::HostUi& host_ui_;
    bool bound_ = false;
    common::Folders folders_;
    std::unique_ptr<ServerState> state_;
    std::unique_ptr<HttpServer> http_;
    std::thread serving_;
};

// Runs the server until SIGINT, SIGTERM or SIGHUP and returns the process exit status: 0 after
// a stop, 1 when the port is taken (after saying so), the data folder cannot be written or is
// held by another copy, or a page file cannot be read, 2 for a bad TALLYDECK_PORT. The
// server's threads are left running: the caller ends the process at once. An installed
// program also opens the page in the browser once the server listens.
int run_console(bool demo, common::HostUi& host_ui);

// The console entry: --help and --version print and return 0, an unknown option prints its
// name and the usage line to standard error and returns 2; none of them starts anything.
// Otherwise run_console.
int console_main(int argc, const char* const* argv, common::HostUi& host_ui);

}  // namespace server
