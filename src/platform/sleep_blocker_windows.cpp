// The Windows hold: continuous + system + display required, and continuous alone to let go.
#include "platform/sleep_blocker.h"

namespace platform {
namespace {

class WindowsSleepKind : public SleepKind {
public:
    explicit WindowsSleepKind(ExecutionStateCall set_state) : set_state_(std::move(set_state)) {}
    bool hold(const std::string&) override {
        return set_state_ && set_state_(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    }
    void release() override {
        if (set_state_) set_state_(ES_CONTINUOUS);
    }

private:
    ExecutionStateCall set_state_;
};

}  // namespace

std::unique_ptr<SleepKind> windows_sleep_kind(ExecutionStateCall set_state) {
    return std::make_unique<WindowsSleepKind>(std::move(set_state));
}

}  // namespace platform
