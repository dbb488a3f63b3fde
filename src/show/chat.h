// The crew chat between host and phones.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/json.h"

namespace show {

// Threads: none; every call is safe from any thread.
class ChatLog {
public:
    // Id of the newest message, 0 when there is none.
    int64_t last_id() {
        std::lock_guard lock(mutex_);
        return messages_.empty() ? 0 : messages_.back().value("id", int64_t{0});
    }

private:
    std::mutex mutex_;
    Json messages_ = Json::array();   // oldest first; guarded by mutex_
};

}  // namespace show
