// The real program as a child process on a free port with its own data folder, run from a
// program folder of its own; stopped (and
// killed if it will not stop) at the end of the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace support {

using namespace std::chrono_literals;

// A TCP port nothing listens on right now.
uint16_t free_port();

// The build folder that holds the programs and their resources.
std::filesystem::path build_dir();

struct ServerOptions {
    std::vector<std::string> args = {"--demo"};
    std::map<std::string, std::string> env = {};   // on top of TALLYDECK_PORT and CUELARK_DATA_DIR
    std::filesystem::path data_dir = {};     // empty: a fresh temp folder
    std::string program = "cuelark";
};

class ServerProcess {
public:
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits (bounded) until the port accepts connections or the program exits.
    bool wait_listening(std::chrono::milliseconds limit = 10s);
    // SIGTERM, then the exit status; -1 when it had to be killed.
    int stop(std::chrono::milliseconds limit = 5s);
    // SIGKILL at once, as a crash or a pulled plug would end it; waits until it is gone.
    void kill_now();
    // The exit status when it ends by itself within the limit, else -1.
    int wait_exit(std::chrono::milliseconds limit = 5s);
    bool running();

    uint16_t port() const { return port_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    // The folder the program runs from (its own, not the build tree).
    const std::filesystem::path& program_dir() const { return program_dir_; }
    std::string stdout_text() const;
    pid_t pid() const { return pid_; }
    std::string stderr_text() const;

private:
    void _spawn();

    ServerOptions options_;
    TempDir scratch_;   // logs, and the data folder unless one was given
    std::filesystem::path data_dir_;
    std::filesystem::path program_dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace support
