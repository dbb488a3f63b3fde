// cuelark-sim: fake Shure units (and their SLP answers), G3 receivers and mixing consoles for tests, demos
// and training.
//   cuelark-sim RIG.json [--for SECONDS]
//   cuelark-sim [RIG.json] --tinysa | --tinysa-basic | --rf-explorer [--for SECONDS]
// --tinysa (the Ultra), --tinysa-basic and --rf-explorer each put a spectrum analyzer on a
// pseudo-terminal and print its path; the analyzer draws the carriers of the demo's cards
// (cuelark --demo), the lowest (507.150 MHz) with an interferer beside it. Name the path in
// CUELARK_ANALYZER_PORT (or on the RF sheet) to attach it.
//   cuelark-sim --generate CHANNELS [PREFIX]   prints a rig file for a show of that size
//                                             (units at PREFIX.11 and up; default 10.77.8)
// The rig file format is described in rig.h. Every unit address must exist on this host; run
// it inside a private network namespace with the addresses added to lo, for example
//   unshare --net sh -c 'ip link set lo up; ip addr add 10.77.0.1/32 dev lo;
//                        ip addr add 10.77.0.11/32 dev lo; cuelark-sim rig.json'
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/fake_client.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "rf/backups.h"
#include "sim/analyzer_pty.h"
#include "sim/rig.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_cues = 0;   // SIGUSR1s received, each the cue for the next cued event
void on_signal(int) { g_stop = 1; }
void on_cue(int) { g_cues = g_cues + 1; }

constexpr const char* USAGE =
    "usage: cuelark-sim RIG.json [--tinysa] [--tinysa-basic] [--rf-explorer] [--for SECONDS] | --generate CHANNELS [PREFIX]\n";

struct SimArgs {
    std::string file;                         // the rig file; empty: analyzers only
    double run_for = -1;                      // seconds to run; negative: until a signal
    std::vector<sim::AnalyzerKind> analyzers;
};

SimArgs parse_args(int argc, char** argv) {
    SimArgs args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--for" && i + 1 < argc) args.run_for = std::atof(argv[++i]);
        else if (a == "--tinysa") args.analyzers.push_back(sim::AnalyzerKind::tinysa);
        else if (a == "--tinysa-basic") args.analyzers.push_back(sim::AnalyzerKind::tinysa_basic);
        else if (a == "--rf-explorer") args.analyzers.push_back(sim::AnalyzerKind::rf_explorer);
        else if (a == "-h" || a == "--help") args.file.clear(), i = argc;
        else args.file = a;
    }
    return args;
}

// --generate CHANNELS [PREFIX]: a rig file on standard output.
int print_generated_rig(int argc, char** argv) {
    int channels = std::atoi(argv[2]);
    if (channels < 1 || channels > 4 * 240) {
        std::fprintf(stderr, "cuelark-sim: --generate takes 1 to 960 channels\n");
        return 2;
    }
    std::printf("%s\n", common::dump_json(sim::generated_rig(channels, argc >= 4 ? argv[3] : "10.77.8")).c_str());
    return 0;
}

// One analyzer on a pseudo-terminal per kind asked for, drawing the demo's carriers; empty with
// error set when one cannot start.
std::vector<std::unique_ptr<sim::AnalyzerPty>> start_analyzers(const std::vector<sim::AnalyzerKind>& kinds, std::string& error) {
    std::vector<std::unique_ptr<sim::AnalyzerPty>> ptys;
    std::vector<int64_t> carriers = rf::channel_freqs_hz(backends::demo_status_at(common::now_epoch()));
    std::sort(carriers.begin(), carriers.end());
    carriers.erase(std::unique(carriers.begin(), carriers.end()), carriers.end());
    if (carriers.empty()) carriers = {507'150'000};
    for (auto kind : kinds) {
        auto pty = std::make_unique<sim::AnalyzerPty>(kind);
        if (!pty->start(error)) return {};
        pty->set_scene(carriers.front(), carriers);
        common::log_line("[Sim]", std::string(sim::analyzer_kind_name(kind)) + " on " + pty->path());
        ptys.push_back(std::move(pty));
    }
    return ptys;
}

bool still_running(double run_for, double start) {
    return !g_stop && (run_for < 0 || common::now_monotonic() - start < run_for);
}

// The rig file read and checked; exits with the reason when it holds nothing to run.
std::optional<sim::RigConfig> load_rig(const std::string& file) {
    Json j = common::read_settings(file);
    std::string error;
    sim::RigConfig config;
    try {
        config = sim::rig_from_json(j, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty() || (config.units.empty() && config.consoles.empty() && config.g3_receivers.empty())) {
        std::fprintf(stderr, "cuelark-sim: %s: %s\n", file.c_str(), error.empty() ? "no units" : error.c_str());
        return std::nullopt;
    }
    return config;
}

void log_rig(const sim::RigConfig& config) {
    for (const auto& u : config.units) {
        const bool charger = u.model.find("SBC") != std::string::npos;
        common::log_line("[Sim]", u.model + " at " + u.ip + ":" + std::to_string(u.port) + " (" +
                                      std::to_string(charger ? u.bays.size() : u.channels.size()) +
                                      (charger ? " bays)" : " channels)"));
    }
    for (const auto& c : config.consoles) common::log_line("[Sim]", c.kind + " console at " + c.ip);
    for (const auto& g : config.g3_receivers) common::log_line("[Sim]", "G3 receiver at " + g.ip + ":" + std::to_string(g.port));
}

// Runs the rig's units and timed events, and each SIGUSR1's cued event, until stopped.
int run_rig(const sim::RigConfig& config, double run_for) {
    std::signal(SIGUSR1, on_cue);
    sim::Rig rig(config);
    std::string error;
    if (!rig.start(error)) {
        std::fprintf(stderr, "cuelark-sim: %s\n", error.c_str());
        return 1;
    }
    log_rig(config);
    std::jthread events([&rig](std::stop_token stop) { rig.run_events(stop); });
    const double start = common::now_monotonic();
    std::sig_atomic_t cues_run = 0;
    while (still_running(run_for, start)) {
        for (; cues_run < g_cues; ++cues_run)
            if (!rig.run_next_cue()) common::log_line("[Sim]", "a cue with no cued event left");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    events.request_stop();
    events.join();
    rig.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--generate") return print_generated_rig(argc, argv);
    const SimArgs args = parse_args(argc, argv);
    if (args.file.empty() && args.analyzers.empty()) {
        std::fprintf(stderr, "%s", USAGE);
        return 2;
    }
    std::string error;
    auto ptys = start_analyzers(args.analyzers, error);
    if (!error.empty()) {
        std::fprintf(stderr, "cuelark-sim: %s\n", error.c_str());
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (args.file.empty()) {
        const double start = common::now_monotonic();
        while (still_running(args.run_for, start)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
    }
    auto config = load_rig(args.file);
    if (!config) return 2;
    return run_rig(*config, args.run_for);
}
