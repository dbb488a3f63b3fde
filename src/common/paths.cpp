/*
 * Works out where the program, its resources and its writable data live. The program's own
 * location comes first, because both the packaged test and the development data folder are derived
 * from it. The per-user folder is a pure function of a system and an environment reader, so the
 * rules of each system can be run on any other.
 */
#include "common/paths.h"

#include <cstdlib>
#include <string>

namespace common {
namespace fs = std::filesystem;

fs::path program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable link the working directory stands in; if that fails too, the path is
    // empty.
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

namespace {

std::string getenv_text(const char* name) {
    const char* v = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable reads the same as
    // an empty one.
    return v ? std::string(v) : std::string();
}

}  // namespace

fs::path user_app_folder(System system, const std::function<std::string(const char*)>& env) {
    const std::string home_text = env("HOME");
    const fs::path home = home_text.empty() ? fs::path(".") : fs::path(home_text);
    switch (system) {
    case System::windows: {
        std::string appdata = env("APPDATA");
        return (appdata.empty() ? home : fs::path(appdata)) / "Vantleworks";
    }
    case System::macos:
        return home / "Library" / "Application Support" / "Vantleworks";
    case System::linux_desktop:
        break;
    }
    fs::path xdg = env("XDG_DATA_HOME");
    // An empty or relative XDG_DATA_HOME is ignored: with HOME=/home/u the result is
    // /home/u/.local/share/Vantleworks.
    return (xdg.is_absolute() ? xdg : home / ".local" / "share") / "Vantleworks";
}

fs::path user_app_folder() {
#if defined(_WIN32)
    constexpr System system = System::windows;
#elif defined(__APPLE__)
    constexpr System system = System::macos;
#else
    constexpr System system = System::linux_desktop;
#endif
    return user_app_folder(system, getenv_text);
}

Folders resolve_folders() {
    Folders f;
    f.program = program_folder();
    std::error_code ec;
    // An installed program keeps its resources in ../share/cuelark; a build tree keeps them
    // beside the program.
    fs::path shared = f.program.parent_path() / "share" / "cuelark";
    // Packaged needs both halves: no page beside the program and one in the shared folder. With
    // neither page present the run counts as development.
    if (!fs::exists(f.program / "ui" / "index.html", ec) && fs::exists(shared / "ui" / "index.html", ec)) {
        f.packaged = true;
        f.resources = shared;
    } else {
        f.resources = f.program;
    }

    // The override moves only the data folder; resources and packaged stay as found above.
    std::string override_dir = getenv_text("CUELARK_DATA_DIR");
    if (!override_dir.empty()) {
        f.data = override_dir;
        fs::create_directories(f.data, ec);
    } else if (f.packaged) {
        f.data = user_app_folder();
        fs::create_directories(f.data, ec);
    } else {
        f.data = f.program;
    }
    return f;
}

}  // namespace common
