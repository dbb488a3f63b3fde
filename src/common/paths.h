// Where the program, its read-only resources and its writable data live.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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

// The lock file that keeps a second copy of the program off a data folder in use.
inline const char* const DATA_LOCK_FILE = "cuelark.lock";

// The data folder held by this process: a lock on "cuelark.lock" in it (which holds the
// process id) for as long as the object lives. The system drops the lock when the process
// ends, however it ends, so a crash never leaves the folder locked.
class DataFolderLock {
public:
    // Takes the folder: nullopt, with why in error, when the folder cannot be written (a file
    // created there and removed again is the test) or another process holds it (error names
    // that process).
    static std::optional<DataFolderLock> take(const std::filesystem::path& folder, std::string& error);

    DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DataFolderLock& operator=(DataFolderLock&& other) noexcept;
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;
    ~DataFolderLock();

private:
    explicit DataFolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace common
