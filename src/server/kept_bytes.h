// Answer bytes kept for many requests, with the same bytes in a sealed in-memory file: the
// kernel sends a large answer from the file's pages without copying it for every request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace server {

// From this size on, kept bytes get a file and go out from it.
constexpr size_t KEPT_FILE_MIN_BYTES = 32 * 1024;

// text as kept bytes; when it is large and the system has sealed memory files, with its file.
std::shared_ptr<const std::string> keep_bytes(std::string text);

// The sealed file of the kept bytes that start at data (a keep_bytes result's data()), or -1.
int kept_file(const char* data);

}  // namespace server
