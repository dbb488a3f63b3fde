/*
 * Works out where the program, its resources and its data live, and claims the data folder for one
 * process. resolve_folders starts from the running executable and ignores a failure to create the
 * data folder; DataFolderLock::take reports it when it opens the lock file there. The claim is an
 * flock tied to an open descriptor, which moves hand on and the destructor closes.
 */
#include "common/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/settings_file.h"

namespace common {
namespace fs = std::filesystem;

fs::path program_folder() {
    std::error_code ec;
    // If the link cannot be read, as where there is no /proc, the working directory stands in.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

namespace {

std::string getenv_text(const char* name) {
    const char* v = std::getenv(name);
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
    // An unset variable gives an empty path, which is not absolute, so one test sends both unset
    // and relative values to the home folder.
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
    // A page beside the program wins over a shared one. A program in /opt/x/bin looks under
    // /opt/x/share; with neither page found, the run counts as unpackaged.
    if (!fs::exists(f.program / "ui" / "index.html", ec) && fs::exists(shared / "ui" / "index.html", ec)) {
        f.packaged = true;
        f.resources = shared;
    } else {
        f.resources = f.program;
    }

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

namespace {

std::string cannot_write(const fs::path& folder, int error) {
    return "the data folder " + folder.string() + " cannot be written (" + std::strerror(error) + ")";
}

// The process id a holder wrote into the lock file; "" when there is none to read.
std::string holder_of(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Text with anything but digits is dropped, so the error message names either a plain number
    // or no process.
    return text.find_first_not_of("0123456789") == std::string::npos ? text : "";
}

}  // namespace

std::optional<DataFolderLock> DataFolderLock::take(const fs::path& folder, std::string& error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // No O_TRUNC: the lock is not held yet, and the file may carry the holder's process id.
    // O_CLOEXEC keeps programs started later from inheriting the descriptor and with it the lock.
    int fd = ::open((folder / DATA_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = cannot_write(folder, errno);
        return std::nullopt;
    }
    // Owns the descriptor from here, so each early return below closes it.
    DataFolderLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int why = errno;
        if (why != EWOULDBLOCK) {
            error = "the data folder " + folder.string() + " cannot be locked (" + std::strerror(why) + ")";
            return std::nullopt;
        }
        std::string pid = holder_of(fd);
        error = "the data folder " + folder.string() + " is in use by another copy of Cuelark" +
                (pid.empty() ? std::string() : " (process " + pid + ")") +
                ". Close that copy first, or give this one a folder of its own with CUELARK_DATA_DIR.";
        return std::nullopt;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first because a shorter id would leave old digits behind: "99\n" over "12345\n"
    // reads "99\n45\n", which holder_of rejects.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = cannot_write(folder, errno);
        return std::nullopt;
    }
    // The lock file may be writable in a folder that is not (a folder made read-only later):
    // every settings file is made new beside its old one, so making one is the test.
    fs::path probe = folder / ".write-check";
    if (!write_file_atomic(probe, pid)) {
        error = cannot_write(folder, last_write_failure().error.value());
        return std::nullopt;
    }
    fs::remove(probe, ec);
    // The move into the result leaves -1 in the local object, so its destructor does not release
    // the lock.
    return lock;
}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
    // Without this test a self-move would close the descriptor and give up the folder.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace common
