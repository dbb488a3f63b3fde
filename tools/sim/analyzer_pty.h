// Spectrum analyzers on pseudo-terminals: a tinySA Ultra and a basic tinySA (text commands,
// echo, "ch>" prompt; a scan over the model's point limit is refused as the firmware does) and
// an RF Explorer (binary configuration and span commands, streamed sweep packets, every third
// sweep cut short by the end marker, an amplitude offset in its configuration), their traces
// drawn by the simulated analyzer around the carriers they are given. The drivers open the
// terminal's path as they would a USB serial port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rf/sim_analyzer.h"
#include "common/net.h"

namespace sim {

enum class AnalyzerKind { tinysa, tinysa_basic, rf_explorer };

// The first line of each model's version reply.
inline constexpr const char* SIM_TINYSA_VERSION = "tinySA4_v1.4-sim";        // the Ultra
inline constexpr const char* SIM_TINYSA_BASIC_VERSION = "tinySA_v1.4-sim";   // the basic model
constexpr int SIM_RFE_STEPS = 112;
constexpr int SIM_RFE_OFFSET_DB = 10;   // the RF Explorer's amplitude offset
constexpr int SIM_RFE_CUT_EVERY = 3;    // every third streamed sweep is cut short

// "tinysa", "tinysa-basic" or "rf-explorer" as the simulator's options name them.
const char* analyzer_kind_name(AnalyzerKind kind);

// Threads: its own serving thread; every public call is safe from any thread.
class AnalyzerPty {
public:
    explicit AnalyzerPty(AnalyzerKind kind);
    ~AnalyzerPty();
    AnalyzerPty(const AnalyzerPty&) = delete;
    AnalyzerPty& operator=(const AnalyzerPty&) = delete;

    // Opens the terminal and starts answering; false with error when no terminal could be made.
    bool start(std::string& error);
    void stop();
    // The path a driver opens ("/dev/pts/7"); "" before start.
    std::string path() const;

    // What is on the air: the victim gets a planted interferer 180 kHz above it.
    void set_scene(std::optional<int64_t> victim_hz, const std::vector<int64_t>& carriers_hz);
    // A silent device reads and drops everything and sends nothing.
    void set_silent(bool silent);
    // A tinySA refuses scans of more points than this (its model's limit by default).
    void set_points_limit(int points);
    // Sweeps an RF Explorer has cut short so far.
    int cut_sweeps() const { return cut_sweeps_; }
    // Commands answered so far.
    int answered() const { return answered_; }

private:
    void _serve(std::stop_token stop);
    void _on_tinysa_line(const std::string& line);
    void _on_rfe_bytes();
    void _send(const std::string& bytes);
    std::string _rfe_config_line() const;
    std::string _rfe_sweep_packet();
    rf::Trace _draw(int64_t start_hz, int64_t stop_hz, int points);

    const AnalyzerKind kind_;
    common::Fd master_;
    common::Fd slave_;   // held open so the terminal outlives a driver closing its end
    std::string path_;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    rf::SimAnalyzer drawing_;
    std::optional<int64_t> victim_hz_;
    std::vector<int64_t> carriers_hz_;

    // Serving thread only.
    std::string input_;
    std::optional<std::chrono::steady_clock::time_point> last_command_;
    int64_t rfe_start_khz_ = 470'000;
    int64_t rfe_stop_khz_ = 608'000;
    int rfe_sweeps_ = 0;

    std::atomic<bool> silent_{false};
    std::atomic<int> points_limit_;
    std::atomic<int> cut_sweeps_{0};
    std::atomic<int> answered_{0};
    std::jthread thread_;
};

}  // namespace sim
