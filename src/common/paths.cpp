#include "common/paths.h"

#include <cstdlib>
#include <string>

namespace common {
namespace fs = std::filesystem;

fs::path program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

static std::string _env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

Folders resolve_folders() {
    Folders f;
    f.program = program_folder();
    std::error_code ec;
    // An installed program keeps its resources in ../share/cuelark; a build tree keeps them
    // beside the program.
    fs::path shared = f.program.parent_path() / "share" / "cuelark";
    if (!fs::exists(f.program / "ui" / "index.html", ec) && fs::exists(shared / "ui" / "index.html", ec)) {
        f.packaged = true;
        f.resources = shared;
    } else {
        f.resources = f.program;
    }

    std::string override_dir = _env("CUELARK_DATA_DIR");
    if (!override_dir.empty()) {
        f.data = override_dir;
        fs::create_directories(f.data, ec);
    } else if (f.packaged) {
        std::string home = _env("HOME");
        f.data = fs::path(home.empty() ? "." : home) / "Library" / "Application Support" / "Vantleworks";
        fs::create_directories(f.data, ec);
    } else {
        f.data = f.program;
    }
    return f;
}

}  // namespace common
