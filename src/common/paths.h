// Where the program, its read-only resources and its writable data live.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace common {

struct Folders {
    std::filesystem::path program;    // holds the program file (and an optional .env)
    std::filesystem::path resources;  // ui/, documents, demo_faces/, tvdata/
    std::filesystem::path data;       // every writable settings and data file
    bool packaged = false;            // false for a development (build-tree) run
};

enum class System { linux_desktop, macos, windows };

// The per-user folder "Vantleworks" of an installed program: in $XDG_DATA_HOME (an absolute
// path; else ~/.local/share) on Linux, in ~/Library/Application Support on macOS, in %APPDATA%
// (else the home folder) on Windows. env reads one environment variable ("" when unset).
std::filesystem::path user_app_folder(System system, const std::function<std::string(const char*)>& env);
// The same for this system and its environment.
std::filesystem::path user_app_folder();

// The folder of the running program file.
std::filesystem::path program_folder();

// Resolves the folders once at start. CUELARK_DATA_DIR wins (created when missing); a
// packaged build uses user_app_folder(); a development run uses the program folder. A build
// tree is recognised by the page sitting beside the program.
Folders resolve_folders();

}  // namespace common
