// The macOS hold: one named "PreventUserIdleDisplaySleep" assertion at level 255, released by id.
#include "platform/sleep_blocker.h"

namespace platform {
namespace {

class MacSleepKind : public SleepKind {
public:
    explicit MacSleepKind(PowerAssertionCalls calls) : calls_(std::move(calls)) {}
    bool hold(const std::string& reason) override {
        if (!calls_.create) return false;   // the system libraries could not be loaded
        id_ = calls_.create(MAC_ASSERTION_TYPE, MAC_ASSERTION_ON, reason);
        return id_.has_value();
    }
    void release() override {
        if (id_ && calls_.release) calls_.release(*id_);
        id_.reset();
    }

private:
    PowerAssertionCalls calls_;
    std::optional<uint32_t> id_;
};

}  // namespace

std::unique_ptr<SleepKind> mac_sleep_kind(PowerAssertionCalls calls) {
    return std::make_unique<MacSleepKind>(std::move(calls));
}

}  // namespace platform
