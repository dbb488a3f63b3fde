// One-line log messages with a bracketed tag, to standard output.
#pragma once

#include <string_view>

namespace common {

// Prints "[Tag] message" as one line; safe from any thread.
void log_line(std::string_view tag, std::string_view message);

}  // namespace common
