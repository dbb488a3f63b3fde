// Runs a system tool by argument list (no shell) with a time limit, its output captured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace common {

constexpr size_t RUN_OUTPUT_MAX_BYTES = 64 * 1024;

struct RunResult {
    enum class Outcome {
        exited,        // the program ran and ended by itself; see exit_code
        killed,        // it ran past the time limit and was killed
        not_started,   // not found, not executable, or no process could be made
    };
    Outcome outcome = Outcome::not_started;
    int exit_code = -1;   // with exited: the status it ended with; -1 when a signal ended it
    std::string output;   // standard output, cut at max_output bytes

    bool ok() const { return outcome == Outcome::exited && exit_code == 0; }
};

struct RunOptions {
    std::chrono::milliseconds limit{10'000};
    size_t max_output = RUN_OUTPUT_MAX_BYTES;
};

// argv[0] is looked up on PATH. Standard input and standard error are /dev/null. Returns when the
// program has ended, or after the limit with the program killed; never throws.
// Threads: safe from any thread (the child is made with posix_spawn).
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace common
