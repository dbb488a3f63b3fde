// The dialog on a Linux desktop: zenity, its answer read from its output.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/subprocess.h"
#include "platform/file_dialog.h"

namespace platform {

namespace {

constexpr size_t ANSWER_MAX_BYTES = 64 * 1024;   // a path; anything longer is not one

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The file an executable name resolves to on PATH, as execvp would find it.
bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

std::optional<std::string> dialog_unavailable() {
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
        return "No display for a file dialog on the host computer (it runs without a desktop).";
    if (!on_path("zenity")) return "No file dialog program on the host computer (install zenity).";
    return std::nullopt;
}

std::vector<std::string> dialog_command(const DialogRequest& request, const DialogPlan& plan) {
    return zenity_command(request, plan);
}

std::optional<std::string> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    auto run = common::run_program(argv, {.limit = limit, .max_output = ANSWER_MAX_BYTES});
    if (!run.ok()) return std::nullopt;
    return run.output;
}

}  // namespace platform
