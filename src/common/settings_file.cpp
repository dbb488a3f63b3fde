#include "common/mutex.h"
#include "common/settings_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "common/clock.h"
#include "common/log.h"

namespace common {
namespace fs = std::filesystem;

namespace {

thread_local WriteFailure last_failure;

bool failed(const fs::path& file, int error) {
    last_failure = WriteFailure{file, std::error_code(error, std::generic_category())};
    return false;
}

struct PathLock {
    common::Mutex mutex;
    bool swept GUARDED_BY(mutex) = false;   // stale temporaries of this file removed
};

// One lock per settings file for the life of the process. The set of files is small and
// fixed (plus one per scene), so entries are never removed.
PathLock& lock_for(const fs::path& file) {
    static common::Mutex registry_mutex;
    static std::unordered_map<std::string, std::unique_ptr<PathLock>> registry;
    std::error_code ec;
    fs::path key = fs::absolute(file, ec);
    if (ec) key = file;
    std::lock_guard lock(registry_mutex);
    auto& entry = registry[key.lexically_normal().string()];
    if (!entry) entry = std::make_unique<PathLock>();
    return *entry;
}

// "<pid>-<sequence>" after "<name>.tmp-": the pid of the process that made it.
std::optional<pid_t> temporary_owner(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    long pid = 0;
    auto [end, ec] = std::from_chars(first, last, pid);
    if (ec != std::errc() || end == last || *end != '-' || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Temporaries of file left by a process that died between creating and renaming them (and
// the single ".tmp" of older versions). Runs under the file's lock, so a temporary of this
// process is never one in flight.
void sweep_stale(const fs::path& file) {
    const std::string name = file.filename().string();
    const std::string legacy = name + SETTINGS_TMP_SUFFIX;
    const std::string prefix = legacy + "-";
    fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        bool stale = entry == legacy;
        if (auto pid = temporary_owner(entry, prefix))
            stale = *pid == ::getpid() || (::kill(*pid, 0) != 0 && errno == ESRCH);
        std::error_code rm_ec;
        if (stale) fs::remove(it->path(), rm_ec);
    }
}

// Creates a temporary of its own next to file; -1 when none can be made.
int create_temporary(const fs::path& file, fs::path& tmp) {
    static std::atomic<uint64_t> sequence{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
        tmp = file;
        tmp += std::string(SETTINGS_TMP_SUFFIX) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;   // EEXIST: left by an earlier process with our pid
    }
    return -1;
}

bool write_fully(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The rename itself reaches the disk only with its folder: a crash after an unsynced rename can
// bring back the old file.
bool sync_folder(const fs::path& file) {
    fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0 || errno == EINVAL;   // EINVAL: a file system that cannot sync folders
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// The write itself; the caller holds the file's lock.
bool write_locked(PathLock& lock, const fs::path& file, const std::function<bool(const PieceWriter&)>& fill)
    REQUIRES(lock.mutex) {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    fs::path tmp;
    int fd = create_temporary(file, tmp);
    // A folder that could not be made tells why (a read-only or full disk), not that it is missing.
    if (fd < 0) return failed(file, errno == ENOENT && ec ? ec.value() : errno);
    // The reason of a failed piece is kept at once: a fill that gives up after it (an upload
    // still reading its socket) may change errno; one that gives up by itself leaves none.
    int error = 0;
    bool ok = fill([fd, &error](std::string_view piece) {
        if (write_fully(fd, piece)) return true;
        error = errno;
        return false;
    });
    if (ok && ::fsync(fd) != 0) ok = false, error = errno;
    if (::close(fd) != 0 && ok) ok = false, error = errno;
    if (ok && std::rename(tmp.c_str(), file.c_str()) != 0) ok = false, error = errno;
    if (!ok) {
        ::unlink(tmp.c_str());
        return failed(file, error);   // 0: the fill gave up, the disk did not fail
    }
    if (!sync_folder(file)) return failed(file, errno);
    if (!lock.swept) {
        lock.swept = true;
        sweep_stale(file);
    }
    return true;
}

}  // namespace

bool write_file_atomic(const fs::path& file, std::string_view bytes) {
    PathLock& lock = lock_for(file);
    std::lock_guard guard(lock.mutex);
    return write_locked(lock, file, [bytes](const PieceWriter& write) { return write(bytes); });
}

bool write_file_streamed(const fs::path& file, const std::function<bool(const PieceWriter& write)>& fill) {
    PathLock& lock = lock_for(file);
    std::lock_guard guard(lock.mutex);
    return write_locked(lock, file, fill);
}

bool write_settings(const fs::path& file, const Json& value) { return write_file_atomic(file, dump_json(value)); }

WriteFailure last_write_failure() { return last_failure; }

namespace {

std::string failure_text(const WriteFailure& f) {
    std::string text = f.file.filename().string() + " could not be written";
    if (f.error) text += " (" + f.error.message() + ")";
    return text;
}

}  // namespace

WriteError::WriteError(WriteFailure failure) : std::runtime_error(failure_text(failure)), failure_(std::move(failure)) {}

bool WriteError::disk_full() const {
    return failure_.error == std::errc::no_space_on_device || failure_.error.value() == EDQUOT;
}

void throw_write_failure(const fs::path& file) {
    WriteFailure f = last_failure;
    if (f.file != file) f = WriteFailure{file, {}};
    throw WriteError(std::move(f));
}

void keep_settings(const fs::path& file, const Json& value) {
    if (!write_settings(file, value)) throw_write_failure(file);
}

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // Read into a string of the file's size (a photo is held once, not grown by doubling and
    // copied out), then whatever follows: a file that grew, or one that tells no size (/proc).
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    std::string bytes(ec ? 0 : static_cast<size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (in.eof()) return bytes;
    char rest[16384];
    while (in.read(rest, sizeof rest) || in.gcount() > 0) bytes.append(rest, static_cast<size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    return bytes;
}

namespace {

common::Mutex set_aside_mutex;
std::vector<SetAside> set_aside_list GUARDED_BY(set_aside_mutex);

// The move itself; the caller holds the file's lock, so no write lands in between.
std::optional<SetAside> set_aside_locked(const fs::path& file, std::string_view why) {
    const double now = now_epoch();
    const std::string tag = local_time_text(now, "%Y%m%d-%H%M%S");
    const std::string stem = file.stem().string(), extension = file.extension().string();
    std::error_code ec;
    fs::path to;
    for (int k = 1; k < 100; ++k) {
        to = file.parent_path() / (stem + ".corrupt-" + tag + (k == 1 ? "" : "-" + std::to_string(k)) + extension);
        if (!fs::exists(to, ec)) break;
    }
    fs::rename(file, to, ec);
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;   // another reader moved it first
    if (ec) {
        log_line("[files]", file.string() + " is damaged (" + std::string(why) + ") and could not be moved aside: " + ec.message());
        return std::nullopt;
    }
    log_line("[files]", file.string() + " is damaged (" + std::string(why) + "): kept as " + to.filename().string());
    SetAside kept{file, to, now};
    std::lock_guard lock(set_aside_mutex);
    set_aside_list.push_back(kept);
    return kept;
}

}  // namespace

std::optional<SetAside> set_aside_damaged(const fs::path& file, std::string_view why) {
    std::lock_guard guard(lock_for(file).mutex);
    return set_aside_locked(file, why);
}

std::vector<SetAside> set_aside_files() {
    std::lock_guard lock(set_aside_mutex);
    return set_aside_list;
}

Json read_settings(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return Json(Json::value_t::discarded);   // missing: the defaults
    auto text = read_file(file);
    Json value = text ? parse_json(*text) : Json(Json::value_t::discarded);
    if (!value.is_discarded()) return value;
    // Read again under the file's lock: a whole new file renamed into place since is never the
    // one moved aside.
    std::lock_guard guard(lock_for(file).mutex);
    text = read_file(file);
    Json again = text ? parse_json(*text) : Json(Json::value_t::discarded);
    if (again.is_discarded() && fs::is_regular_file(file, ec)) set_aside_locked(file, text ? "not valid JSON" : "unreadable");
    return again;
}

bool copy_known_keys(Json& defaults, const Json& loaded) {
    if (!loaded.is_object() || !defaults.is_object()) return false;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        auto found = loaded.find(it.key());
        if (found != loaded.end()) it.value() = *found;
    }
    return true;
}

}  // namespace common
