// Small JSON settings files in the data folder: written whole to a temporary sibling and moved
// over the file in one rename, so a crash leaves the old or the new file, never half of one.
// Writers of one file take turns (a lock per path), and every write has a temporary name of
// its own, so two writers at the same moment never share or truncate each other's temporary.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json.h"

namespace common {

// A temporary is "<file name>.tmp" followed by "-<pid>-<sequence>".
inline const char* const SETTINGS_TMP_SUFFIX = ".tmp";

// Writes bytes to file the same way (temporary of its own, fsync, one rename, the folder synced
// after it, the file's lock held); false when it could not, with the old file untouched.
bool write_file_atomic(const std::filesystem::path& file, std::string_view bytes);

// The same for content too large to hold in memory: fill receives a writer and calls it with
// each piece; false from fill (or a failed write) leaves the old file untouched.
using PieceWriter = std::function<bool(std::string_view piece)>;
bool write_file_streamed(const std::filesystem::path& file, const std::function<bool(const PieceWriter& write)>& fill);

// Writes value in the system's JSON form. False when the folder or the file cannot be
// written; the old file is then untouched.
bool write_settings(const std::filesystem::path& file, const Json& value);

// Why the last failed write of the calling thread failed: the file and the system's reason
// (none when a fill gave up by itself). Set by every write above that returns false.
struct WriteFailure {
    std::filesystem::path file;
    std::error_code error;
};
WriteFailure last_write_failure();

// A change that was not kept because its file could not be written. Thrown by a store to the
// route that asked for the change; the route answers with the file and the reason.
class WriteError : public std::runtime_error {
public:
    explicit WriteError(WriteFailure failure);
    const std::filesystem::path& file() const { return failure_.file; }
    const std::error_code& error() const { return failure_.error; }
    bool disk_full() const;   // no space left, or the user's quota is used up

private:
    WriteFailure failure_;
};

// Throws WriteError for the calling thread's last failed write of file (the file named, the
// reason unknown when that write left none).
[[noreturn]] void throw_write_failure(const std::filesystem::path& file);

// Throws WriteError for the calling thread's last failed write, whichever file it was.
[[noreturn]] inline void throw_last_write_failure() { throw WriteError(last_write_failure()); }

// write_settings that throws WriteError when the file cannot be written.
void keep_settings(const std::filesystem::path& file, const Json& value);

// The file's JSON value, or a discarded value when it is missing, unreadable or malformed. A
// file that is there but cannot be read or parsed is damaged: it is moved aside (see below)
// so the next write does not replace the only copy of what it held.
Json read_settings(const std::filesystem::path& file);

// A damaged file kept beside its folder's new one: "<stem>.corrupt-<local time><extension>".
struct SetAside {
    std::filesystem::path file;      // where it was
    std::filesystem::path kept_as;   // where it is now
    double at = 0;                   // when it was moved, seconds since the epoch
};
// Moves a damaged file aside, logs it and records it for the pages; nullopt when it could
// not be moved (it then stays where it is).
std::optional<SetAside> set_aside_damaged(const std::filesystem::path& file, std::string_view why);
// Every file set aside in this run, oldest first.
std::vector<SetAside> set_aside_files();

// Copies the members of loaded whose keys defaults already has (defaults must be an object;
// anything else in loaded changes nothing). Returns whether loaded was an object.
bool copy_known_keys(Json& defaults, const Json& loaded);

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace common
