/*
 * Takes the program from its command line to a serving process and back to a clean exit status.
 * run_console blocks the stop signals, builds a ServerApp and calls its steps in order: init
 * creates the state the request handler and all later steps use, start_sequence starts the
 * background work, build_server opens the port and serve blocks until stop is called from the
 * signal thread. For port 0 bind_free_port comes before init, because the state is built with the
 * port number. Failures on the way come back as texts or error codes and end in a nonzero exit
 * status.
 */
#include "server/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>

#include "backends/live_client.h"
#include "common/numbers.h"
#include "common/subprocess.h"
#include "server/access.h"
#include "server/host_settings.h"
#include "platform/credential_store.h"
#include "platform/host_system.h"
#include "platform/osnotify.h"
#include "server/http_frame.h"
#include "server/images.h"
#include "server/lan.h"
#include "server/live.h"
#include "server/pair_command.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server {

// An unset or empty variable means the default port, while 0 is a valid value that asks for a free
// one. On nullopt the error text is filled in.
std::optional<uint16_t> port_from_env(std::string& error) {
    const char* raw = std::getenv("TALLYDECK_PORT");
    if (!raw || !*raw) return DEFAULT_PORT;
    auto n = common::parse_int(raw);
    // Checked before the cast to 16 bits, which would turn 65536 into 0.
    if (!n || *n < 0 || *n > 65535) {
        error = std::string("TALLYDECK_PORT must be a whole number from 0 to 65535, not \"") + raw + "\"";
        return std::nullopt;
    }
    return static_cast<uint16_t>(*n);
}

std::optional<std::filesystem::path> write_toast_icon(const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    fs::path file = data_dir / "Cuelark_toast.png";
    std::error_code ec;
    // A file already there is reused by name alone, without a look at its content, which is why a
    // failed write must not leave one behind.
    if (fs::exists(file, ec)) return file;
    // A failure here needs no test of its own: the file below then cannot be opened, and the flush
    // reports it.
    fs::create_directories(data_dir, ec);
    {
        // The inner block closes the stream before the remove below; Windows does not delete a
        // file that is still open this way.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const std::string& png = icon_png();
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        // The stream remembers an earlier failure, so this one test covers opening, writing and
        // flushing.
        if (out.flush()) return file;
    }
    fs::remove(file, ec);   // no half-written picture is kept to be reused next time
    return std::nullopt;
}

void SystemBrowser::open(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
    // A host without a desktop session (a headless box, a service) has no browser to open.
    auto set = [](const char* name) { const char* v = std::getenv(name); return v && *v; };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return;
#endif
    // A browser that cannot be opened leaves the banner's address for the user to open.
    (void)common::run_program({opener, url}, {.limit = std::chrono::seconds{20}});
}

// Reads the arguments from left to right, argv[0] left out. Help wins over version in either
// order, and an argument not known here wins over both. Without arguments the action stays at the
// default of CommandLine.
CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--demo") {
            line.demo = true;
        } else if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::help;
        } else if (arg == "--version") {
            if (line.action != CommandLine::Action::help) line.action = CommandLine::Action::version;
        } else {
            // Returns at once, so the error names the first argument that was not understood, even
            // after a --help.
            line.action = CommandLine::Action::refuse;
            line.error = std::string(arg.starts_with("-") ? "unknown option " : "unexpected argument ") + std::string(arg);
            return line;
        }
    }
    return line;
}

std::string usage_text() {
    // The std::string in front makes the + signs join text, as two plain character pointers cannot
    // be added. The defaults quoted below are written out by hand rather than taken from constants
    // such as DEFAULT_PORT, so a changed default has to be changed here too.
    return std::string("Usage: cuelark [--demo] [--help] [--version]\n"
                       "  or:  cuelark pair\n"
                       "\n"
                       "Cuelark ") + VERSION + " watches the wireless microphones and in-ear monitors of a show and\n"
           "serves their cards to this computer's browser and to paired phones.\n"
           "\n"
           "Options:\n"
           "  --demo       start with the demo cards (the Demo tickbox on the page switches to live gear)\n"
           "  -h, --help   print this text and exit\n"
           "  --version    print the version and exit\n"
           "Without --demo the program searches the show network for receivers.\n"
           "\n"
           "Commands:\n"
           "  pair         print the running server's join link and its QR code, for pairing the first\n"
           "               phone from a host without a screen\n"
           "\n"
           "Environment variables:\n"
           "  TALLYDECK_PORT           HTTP port (default 1176; 0 picks a free one)\n"
           "  CUELARK_DATA_DIR         folder for settings, history and photos (created when missing)\n"
           "  SHURE_IPS                Shure receiver addresses or ranges to sweep instead of the local subnets\n"
           "  TALLYDECK_DASHBOARD_DIR  second folder searched for a .env file with SHURE_IPS=\n"
           "  SENNHEISER_IPS           extra Sennheiser SSC receiver addresses, comma-separated\n"
           "  SENN_SSC_PORT, SENN_SSC_TCP\n"
           "                           SSC v1 port (default 45); SENN_SSC_TCP=1 reads SSC v1 over TCP\n"
           "  SENN_SSCV2_PORT, SENN_SSCV2_FAST, SENN_SSCV2_SLOW_EVERY\n"
           "                           SSC v2 port (443), pause between polls in seconds (0.4), cycles\n"
           "                           between name and battery reads (6)\n"
           "  SENN_SSCV2_USER, SENN_SSCV2_PASS\n"
           "                           SSC v2 login used when the settings screen gives none\n"
           "  SENN_MDNS                0 switches off the mDNS search for Sennheiser receivers\n"
           "  CUELARK_CREDENTIALS      memory keeps the SSC v2 password in memory instead of the keyring\n"
           "  SENNHEISER_G3_IPS        G3 receiver addresses, comma-separated (no /24 sweep when set)\n"
           "  SENN_G3_PORT             UDP port of the G3 receivers (default 53212)\n"
           "  SENN_G3_PUSH             first argument of the G3 meter push request (default 40)\n"
           "  SENN_G3_RF_MAX, SENN_G3_AF_MAX\n"
           "                           raw G3 RF and audio values shown as 100 percent (80 and 50)\n"
           "  HOST_IP                  the address phones should use to reach this computer\n"
           "  LAKE_IP                  an address on the show network whose /24 is swept for Shure receivers\n"
           "  CUELARK_FCC_BASE         the TV Query service of the TV data update\n"
           "  CUELARK_FCC_CA           an extra CA certificate file for the TV data update\n"
           "  CUELARK_ANALYZER_PORT    a serial port to try for a spectrum analyzer first (/dev/tty..., a pty)\n"
           "  CUELARK_HISTORY_SPEED    the history logger's clock speed, 1 to 1000 (benches and soaks)\n"
           "  XDG_DATA_HOME            where an installed program keeps its data folder\n";
}

// The request handler reads state_, which is empty until init has made it, so serving must not
// begin before init has succeeded.
ServerApp::ServerApp(uint16_t port, common::HostUi& host_ui)
    : port_(port),
      host_ui_(host_ui),
      http_(std::make_unique<HttpServer>([this](Request& r) { return handle_request(*state_, r); },
                                         internal_error_answer)) {
    // Secrets the floors keep go to the operating system's store.
    static platform::SystemCredentialStore system_credentials;
    // The store is static: it is made once, however many ServerApps there are, and lives to the
    // end of the process.
    common::wire_credential_store(system_credentials);
}

// Connection threads are detached and may still hold the state: it is torn down only once
// every connection has ended. A server left with one still open (a stuck peer) is left for
// the process end to take.
ServerApp::~ServerApp() {
    stop();
    // A server that never bound a port has had no connections, so there is no grace period to wait
    // for. The two releases leave the objects allocated on purpose, as a connection thread may
    // still use them.
    if (bound_ && !http_->wait_for_connections(STOP_GRACE)) {
        (void)state_.release();
        (void)http_.release();
    }
}

// Listens at once on a port the system picks and keeps its number in port_. Call it before init,
// which hands port_ to the state; build_server sees bound_ and does not listen a second time.
std::error_code ServerApp::bind_free_port() {
    if (auto ec = http_->listen(0)) return ec;
    port_ = http_->port();
    bound_ = true;
    return {};
}

std::optional<std::string> ServerApp::init() { return init(common::resolve_folders()); }

// Returns the text of what went wrong, or nullopt when the app is ready for start_sequence. The
// order matters: the folder's lock, then the state, then the token and pages stored in that state.
std::optional<std::string> ServerApp::init(common::Folders folders) {
    folders_ = std::move(folders);
    // Before anything reads or writes the folder: a second copy on it, or one that cannot keep
    // a change, would answer the page as if it had.
    std::string folder_error;
    // The lock is a member, so it is held for as long as the app exists and not just during init.
    folder_lock_ = common::DataFolderLock::take(folders_.data, folder_error);
    if (!folder_lock_) return folder_error;
    // The live aggregator sweeps the show network: it is built only when live data is needed.
    state_ = std::make_unique<ServerState>(folders_, port_, [live = folders_] { return backends::make_live_client(live); },
                                           host_ui_);
    // A token or page that cannot be loaded throws; here that becomes the returned text, and the
    // start ends before any request could meet a missing page.
    try {
        state_->token = load_pairing_token(folders_.data);
        state_->page = read_page(folders_.resources / "ui" / "index.html");
        state_->scenes_page = read_page(folders_.resources / "ui" / "scenes.html");
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Needs a successful init. The numbers follow the order of the start, which run_console continues
// with 9 to 14.
void ServerApp::start_sequence(bool demo) {
    ServerState& state = *state_;
    state.load_settings();                 // 1. settings, defaults on any failure
    state.console_link.start();            // 2. the console follower, when configured
    state.startup.compute([&state] { return state.show_summary(); });   // 3. the start-up prompt
#ifdef _WIN32
    if (auto icon = write_toast_icon(folders_.data)) platform::set_icon(*icon);   // 4. the notices' picture
#endif
    Live& live = state.live();
    // Set before current_client() is called, since the mode decides whether a live client is
    // built.
    live.demo = demo;                      // 5. the demo backend exists in both modes
    live.demo_backend.start_polling();
    live.current_client();                 // 6. builds and starts the live client when live,
    live.rf_monitors.current(demo);        //    and the RF monitor
    state.start_history();                 // 7., 8.
}

// Opens the port unless bind_free_port already has. run_console calls it after start_sequence, so
// the state is set up by the time a first request can come in; an error means that nothing is
// listening.
std::error_code ServerApp::build_server() {
    state_->show_files.start_autosave();   // the server build starts the autosave thread once
    if (bound_) return {};
    if (auto ec = http_->listen(port_)) return ec;
    bound_ = true;
    return {};
}

void ServerApp::open_page_later(BrowserOpener& browser, std::chrono::milliseconds delay) {
    if (!folders_.packaged) return;
    std::string url = "http://localhost:" + std::to_string(port_) + "/";
    // The thread is detached and holds the browser by reference, so the browser must outlive the
    // delay and the opening. The address is copied, and the app itself is not touched.
    std::thread([&browser, url, delay] {
        platform::name_this_thread("open_browser");
        std::this_thread::sleep_for(delay);
        browser.open(url);
    }).detach();
}

void ServerApp::serve() { http_->serve(); }

// Runs serve on a thread that stop() joins. Do not call it again before stop(): assigning over a
// running std::thread ends the process. on_failure may be null and is called on the serving
// thread.
void ServerApp::serve_in_background(void (*on_failure)(const char* what)) {
    serving_ = std::thread([this, on_failure] {
        platform::name_this_thread("serve_forever");
        // An exception that left the thread's function would end the whole process, so it is
        // passed on as text instead.
        try {
            http_->serve();
        } catch (const std::exception& e) {
            if (on_failure) on_failure(e.what());
        }
    });
}

// Stops the HTTP server first, so that serve returns and the join can finish. A later call finds
// no thread to join. Do not call it from the serving thread, which cannot join itself. When serve
// runs on the caller's own thread, as in run_console, there is nothing to join.
void ServerApp::stop() {
    try {
        http_->stop();
        if (serving_.joinable()) serving_.join();
    } catch (const std::exception&) {
        // stopping never fails its caller
    }
}

namespace {

void print_banner(bool demo, uint16_t port, const std::string& phone_url) {
    std::string mode = demo ? "DEMO (fake mics)" : "LIVE gear";
    std::printf("\n  Cuelark v%s is running - %s. Toggle with the Demo tickbox.\n", VERSION, mode.c_str());
    std::printf("  On this machine:  http://localhost:%u\n", port);
    std::printf("  Phones/iPads:     %s   (scan the QR on the page \u2014 works on any phone)\n", phone_url.c_str());
    std::printf("\n  >> To STOP it: close this window, or press Control-C. <<\n\n");
    // Output to a file or pipe is held in a buffer; without the flush these lines could stay there
    // for as long as the server runs.
    std::fflush(stdout);
}

// The port-busy lines; the program then ends with status 1, so a script or service manager
// sees that it did not start.
int port_busy(uint16_t port, const std::error_code& ec) {
    std::printf("\n  Can't start on port %u: %s\n", port, ec.message().c_str());
    std::printf("  Another copy of Cuelark is probably already running.\n");
    std::printf("  Close its window (or quit it), then launch this again.\n");
    std::printf("  (A stray copy also holds the tinySA/RF analyzer, so close it first.)\n\n");
    std::fflush(stdout);
    return 1;
}

}  // namespace

// Help and version are answered before the port, the signals or the data folder are touched, so
// they work beside a running copy. Status 2 stands for a wrong command line or port setting, 1 for
// a start that failed.
int console_main(int argc, const char* const* argv, common::HostUi& host_ui) {
    CommandLine line = parse_command_line(argc, argv);
    switch (line.action) {
    case CommandLine::Action::help:
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    case CommandLine::Action::version:
        std::printf("cuelark %s\n", VERSION);
        return 0;
    case CommandLine::Action::refuse:
        std::fprintf(stderr, "cuelark: %s\nUsage: cuelark [--demo] [--help] [--version]\n", line.error.c_str());
        return 2;
    case CommandLine::Action::serve:
        break;
    }
    return run_console(line.demo, host_ui);
}

// Returns the process's exit status. On success it comes back only after a stop signal has ended
// serve.
int run_console(bool demo, common::HostUi& host_ui) {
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
    // A new thread inherits the mask of the one that starts it, so this has to come before the app
    // is built and starts its threads. A thread started earlier could be given the signal and end
    // the process without the stop below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the peer has closed then fails with an error the writer can handle,
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Lives as long as the process: its threads are not waited for.
    auto* app = new ServerApp(*port, host_ui);
    // A free port is taken before init so that the state, the banner and the join link all show
    // the real number rather than 0.
    if (*port == 0)
        if (auto ec = app->bind_free_port()) return port_busy(*port, ec);
    if (auto error = app->init()) {
        std::fprintf(stderr, "cuelark: %s\n", error->c_str());
        return 1;
    }
    app->start_sequence(demo);                                   // 1. to 8.
    print_banner(demo, app->port(), app->state().host_url());   // 9.
    {
        ServerState& state = app->state();
        // The link carries the pairing token, so whoever sees this output can pair a phone.
        std::string link = join_link(state.qr_ip(lan_ips()), app->port(), state.token);
        // The second argument tells pairing_lines whether standard output is a terminal or goes to
        // a file or pipe.
        std::fputs(pairing_lines(link, isatty(STDOUT_FILENO) == 1).c_str(), stdout);
        std::fflush(stdout);
    }
    // With a fixed port this is the first attempt to listen, so a busy port is reported after the
    // banner has been printed.
    if (auto ec = app->build_server()) return port_busy(app->port(), ec);   // 10.

    std::thread([stop_signals, app] {   // 11. stop handler
        int sig = 0;
        // sigwait takes a signal only while it is blocked, as it has been since the mask was set.
        // It waits for one signal; the thread ends after the stop.
        if (sigwait(&stop_signals, &sig) != 0) return;
        std::printf("\n  Stopping Cuelark...\n");
        std::fflush(stdout);
        // Makes serve() return on the main thread, which then prints the last line and gives
        // status 0. The app is never deleted, so the pointer stays valid here.
        app->stop();
    }).detach();

    // Static because the detached thread of open_page_later keeps a reference to it.
    static SystemBrowser browser;
    app->open_page_later(browser);         // 12. an installed program only
    app->serve();                          // 13.
    std::printf("  Stopped. You can close this window.\n");   // 14.
    std::fflush(stdout);
    return 0;
}

}  // namespace server
