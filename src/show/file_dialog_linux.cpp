// The dialog on a Linux desktop: zenity, run with a pipe for its answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "show/file_dialog.h"

namespace show {

namespace {
// The limit is tested before each append, so the last accepted read can carry the text a little
// past it.
constexpr size_t ANSWER_MAX_BYTES = 64 * 1024;   // a path; anything longer is not one
}

namespace {

bool _set(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as not set.
    return v && *v;
}

// The file an executable name resolves to on PATH, as execvp would find it.
bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry in the middle, as in "/opt/bin::/usr/bin", stands for the current
        // directory.
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
        // A directory with search permission passes the X_OK test too, so directories are ruled
        // out separately.
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

std::optional<std::string> dialog_unavailable() {
    if (!_set("DISPLAY") && !_set("WAYLAND_DISPLAY"))
        return "No display for a file dialog on the host computer (it runs without a desktop).";
    if (!on_path("zenity")) return "No file dialog program on the host computer (install zenity).";
    return std::nullopt;
}

std::vector<std::string> dialog_command(const DialogRequest& request, const DialogPlan& plan) {
    return zenity_command(request, plan);
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return std::nullopt;
    // Everything the child needs is made before fork: after it, only exec-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow argv's strings, which stay alive for the whole call; execvp wants them
    // non-const but does not write to them.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of the tool; the dup2 copies on 0, 1 and 2 lose the flag
    // and survive the exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(null_fd, 0);
        ::dup2(pipe_fds[1], 1);
        ::dup2(null_fd, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(null_fd);
    ::close(pipe_fds[1]);
    // The parent's own write end is closed by now. While it stayed open, the read loop would never
    // see the end of the answer.
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }

    std::string out;
    bool timed_out = false;
    // One deadline covers both reading and waiting for the exit, on a clock that changes to the
    // system time do not move.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        // Waits of at most a second keep the cast to int in range for a limit of any length; the
        // loop then works out the time left again.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;   // end of the answer
        // Past the limit the bytes are still read but dropped, so a talkative tool does not block
        // on a full pipe.
        if (out.size() < ANSWER_MAX_BYTES) out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // A tool that closed its output but keeps running still ends by the deadline.
    while (!timed_out) {
        // Without WNOHANG this would block until the tool exits and the deadline could not be
        // enforced.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return std::nullopt;   // reaped elsewhere
        if (std::chrono::steady_clock::now() >= deadline) timed_out = true;
        else ::usleep(20'000);
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        // The killed child still has to be reaped, or it would remain as a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    // A failed exec ends up here as well, as exit status 127.
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace show
