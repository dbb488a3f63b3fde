/*
 * Forks and execs the simulator, cues it with SIGUSR1, and kills and reaps it on destruction.
 */
#include "support/sim_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/server_process.h"

namespace support {

SimulatorProcess::SimulatorProcess(const std::string& rig_file, int run_for_s) {
    std::string program = (build_dir() / "cuelark-sim").string();
    std::string seconds = std::to_string(run_for_s);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execl(program.c_str(), program.c_str(), rig_file.c_str(), "--for", seconds.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

void SimulatorProcess::cue() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this one may signal.
    if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

SimulatorProcess::~SimulatorProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace support
