// Small JSON settings files in the data folder: written whole to a temporary sibling and moved
// over the file in one rename, so a crash leaves the old or the new file, never half of one.
// Writers of one file take turns (a lock per path), and every write has a temporary name of
// its own, so two writers at the same moment never share or truncate each other's temporary.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace common {

// A temporary is "<file name>.tmp" followed by "-<pid>-<sequence>".
inline const char* const SETTINGS_TMP_SUFFIX = ".tmp";

// Writes bytes to file the same way (temporary of its own, fsync, one rename, the file's lock
// held); false when it could not, with the old file untouched.
bool write_file_atomic(const std::filesystem::path& file, std::string_view bytes);

// The same for content too large to hold in memory: fill receives a writer and calls it with
// each piece; false from fill (or a failed write) leaves the old file untouched.
using PieceWriter = std::function<bool(std::string_view piece)>;
bool write_file_streamed(const std::filesystem::path& file, const std::function<bool(const PieceWriter& write)>& fill);

// Writes value in the system's JSON form. False when the folder or the file cannot be
// written; the old file is then untouched.
bool write_settings(const std::filesystem::path& file, const Json& value);

// The file's JSON value, or a discarded value when it is missing, unreadable or malformed.
Json read_settings(const std::filesystem::path& file);

// Copies the members of loaded whose keys defaults already has (defaults must be an object;
// anything else in loaded changes nothing). Returns whether loaded was an object.
bool copy_known_keys(Json& defaults, const Json& loaded);

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace common
