/*
 * Guards a replaceable way of holding the system awake with one flag, so that release follows only
 * a successful hold.
 */
#include "platform/sleep_blocker.h"

namespace platform {
namespace {

class NoSleepKind : public SleepKind {
public:
    bool hold(const std::string&) override { return false; }
    void release() override {}
    bool reports_release() const override { return false; }
};

}  // namespace

std::unique_ptr<SleepKind> no_sleep_kind() { return std::make_unique<NoSleepKind>(); }

// A null kind becomes the one that holds nothing, so the other methods use kind_ without a check.
SleepBlocker::SleepBlocker(std::unique_ptr<SleepKind> kind, std::string reason)
    : kind_(kind ? std::move(kind) : no_sleep_kind()), reason_(std::move(reason)) {}

SleepBlocker::~SleepBlocker() { stop(); }

bool SleepBlocker::start() {
    if (active_) return true;
    try {
        active_ = kind_->hold(reason_);
    } catch (const std::exception&) {
        // After a failure stop() has nothing to release, and a later start() tries again.
        active_ = false;
    }
    return active_;
}

bool SleepBlocker::stop() {
    if (active_) {
        try {
            kind_->release();
        } catch (const std::exception&) {
            // released or not, nothing is held by us any more
        }
        active_ = false;
    }
    return kind_->reports_release();
}

}  // namespace platform
