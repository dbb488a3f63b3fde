#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/net.h"
#include "support/http_client.h"

namespace support {

// Below the kernel's ephemeral range, so no client connection of a parallel test can hold the
// port by chance; random, so parallel tests rarely pick the same one; checked by a bind on
// all interfaces, as the server binds.
uint16_t free_port() {
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port = static_cast<uint16_t>(pick(rng));
        common::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = *common::ipv4_endpoint("0.0.0.0", port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
    }
    return 0;
}

std::filesystem::path build_dir() { return CUELARK_BUILD_DIR; }

// The program runs from a folder of its own: a hard link (or a copy) of the built file, with
// links to the resources beside it. What it writes beside itself (the receivers' cache, which
// does not follow the data folder) then stays out of the build tree.
static std::filesystem::path _program_folder(const std::filesystem::path& scratch, const std::string& program) {
    namespace fs = std::filesystem;
    fs::path dir = scratch / "program";
    fs::create_directories(dir);
    std::error_code ec;
    fs::create_hard_link(build_dir() / program, dir / program, ec);
    if (ec) fs::copy_file(build_dir() / program, dir / program, fs::copy_options::overwrite_existing);
    for (const char* name : {"ui", "USER_GUIDE.md", "PRIVACY.md", "EULA.md", "demo_faces", "tvdata"})
        if (fs::exists(build_dir() / name, ec)) fs::create_symlink(build_dir() / name, dir / name, ec);
    return dir;
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
    data_dir_ = options_.data_dir.empty() ? scratch_.path() / "data" : options_.data_dir;
    program_dir_ = _program_folder(scratch_.path(), options_.program);
    _spawn();
}

void ServerProcess::_spawn() {
    port_ = free_port();
    std::map<std::string, std::string> env = {{"TALLYDECK_PORT", std::to_string(port_)},
                                              {"CUELARK_DATA_DIR", data_dir_.string()}};
    for (auto& [k, v] : options_.env) env[k] = v;
    std::string program = (program_dir_ / options_.program).string();
    std::string out = (scratch_.path() / "stdout.txt").string();
    std::string err = (scratch_.path() / "stderr.txt").string();
    std::vector<std::string> args = options_.args;

    status_ = -1;
    pid_ = ::fork();
    if (pid_ == 0) {
        for (auto& [k, v] : env) {
            if (v == "<unset>") ::unsetenv(k.c_str());
            else ::setenv(k.c_str(), v.c_str(), 1);
        }
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        argv.push_back(program.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
}

ServerProcess::~ServerProcess() {
    if (running()) stop();
}

bool ServerProcess::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
    }
    return false;
}

bool ServerProcess::wait_listening(std::chrono::milliseconds limit) {
    // Another test may have taken the port between the check and the start: the program then
    // says so and exits, and it starts again on another port (unless the test chose the port).
    const bool own_port = !options_.env.count("TALLYDECK_PORT");
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (int start = 0; start < 5; ++start) {
        while (std::chrono::steady_clock::now() < deadline) {
            if (!running()) break;
            HttpConnection probe(port_);
            if (probe.connected()) {
                std::this_thread::sleep_for(30ms);   // a program that lost the port is gone by now
                if (running()) return true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (!own_port || std::chrono::steady_clock::now() >= deadline) return false;
        if (running()) return false;
        if (stdout_text().find("Can't start on port") == std::string::npos) return false;
        _spawn();
    }
    return false;
}

int ServerProcess::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return status_;
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

int ServerProcess::stop(std::chrono::milliseconds limit) {
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    int status = wait_exit(limit);
    if (status >= 0) return status;
    ::kill(pid_, SIGKILL);
    wait_exit(2s);
    return -1;
}

void ServerProcess::kill_now() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
}

static std::string _slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ServerProcess::stdout_text() const { return _slurp(scratch_.path() / "stdout.txt"); }
std::string ServerProcess::stderr_text() const { return _slurp(scratch_.path() / "stderr.txt"); }

}  // namespace support
