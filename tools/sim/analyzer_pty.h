// Spectrum analyzers on pseudo-terminals: a tinySA (text commands, echo, "ch>" prompt) and an
// RF Explorer (binary configuration and span commands, streamed sweep packets), their traces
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

enum class AnalyzerKind { tinysa, rf_explorer };

inline constexpr const char* SIM_TINYSA_VERSION = "tinySA simulator v1.0";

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

    std::atomic<bool> silent_{false};
    std::atomic<int> answered_{0};
    std::jthread thread_;
};

}  // namespace sim
