/*
 * Builds the whole line before taking the function's one lock, then writes and flushes it, so
 * messages from several threads never mix mid-line.
 */
#include "common/log.h"
#include "common/mutex.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace common {

void log_line(std::string_view tag, std::string_view message) {
    static common::Mutex mutex;
    std::string line;
    line.reserve(tag.size() + message.size() + 2);
    line.append(tag).append(" ").append(message).append("\n");
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace common
