// A host desktop for tests: it shows nothing, records every notice and dialog request, and
// answers each dialog with the outcome it was given.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/host_ui.h"

namespace support {

// Threads: any; every call takes the one mutex.
class RecordingHostUi : public common::HostUi {
public:
    struct Notice {
        std::string title, body;
    };
    struct Dialog {
        common::DialogRequest request;
        common::DialogPlaces places;
    };

    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        notices_.push_back({title, body});
    }
    common::DialogOutcome pick_file(const common::DialogRequest& request, const common::DialogPlaces& places) override {
        std::lock_guard lock(mutex_);
        dialogs_.push_back({request, places});
        return answer_;
    }

    // What the next dialogs come to (a cancel until set).
    void answer(common::DialogOutcome outcome) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(outcome);
    }
    std::vector<Notice> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    std::vector<Dialog> dialogs() {
        std::lock_guard lock(mutex_);
        return dialogs_;
    }

private:
    std::mutex mutex_;
    std::vector<Notice> notices_;
    std::vector<Dialog> dialogs_;
    common::DialogOutcome answer_;
};

}  // namespace support
