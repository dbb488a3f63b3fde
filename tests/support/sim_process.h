// The rig simulator (build/cuelark-sim) as a child process for a bounded time, killed when the
// test ends.
#pragma once

#include <sys/types.h>

#include <string>

namespace support {

class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::string& rig_file, int run_for_s = 90);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // Applies the rig file's next cued event (see tools/sim/rig.h).
    void cue();

private:
    pid_t pid_ = -1;
};

}  // namespace support
