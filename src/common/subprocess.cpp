#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace common {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Reads the child's output until it closes it or the deadline passes; false on the deadline.
bool read_output(int fd, Clock::time_point deadline, size_t max_output, std::string& out) {
    for (;;) {
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, ms_left(deadline));
        if (ready < 0 && errno != EINTR) return true;
        if (ready <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return true;
        if (out.size() < max_output) out.append(buf, std::min(static_cast<size_t>(n), max_output - out.size()));
    }
}

// Waits for the child until the deadline; false when it is still running then.
bool wait_child(pid_t pid, Clock::time_point deadline, int& status) {
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {   // reaped by someone else: count it as ended
            status = -1;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty() || argv[0].empty()) return result;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // glibc reports a program that cannot be executed as the spawn's own error.
    int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (err != 0) {
        ::close(pipe_fds[0]);
        return result;
    }

    auto deadline = Clock::now() + options.limit;
    bool in_time = read_output(pipe_fds[0], deadline, options.max_output, result.output);
    ::close(pipe_fds[0]);
    int status = 0;
    // A tool that closed its output but keeps running still ends by the deadline.
    if (in_time) in_time = wait_child(pid, deadline, status);
    if (!in_time) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        result.outcome = RunResult::Outcome::killed;
        return result;
    }
    result.outcome = RunResult::Outcome::exited;
    result.exit_code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace common
