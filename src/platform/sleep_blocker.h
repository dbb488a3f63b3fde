// Keeps the host's display and system awake while the desktop window is open. The kind of
// hold depends on the system: a power request on Windows, a power assertion on macOS, an
// idle and suspend inhibit of the desktop session on Linux (made by the window, which owns the
// session's application). Nothing here fails its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

inline const char* const SLEEP_REASON = "Vantleworks is monitoring wireless";

// Windows execution-state flags.
constexpr uint32_t ES_CONTINUOUS = 0x80000000;
constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
constexpr uint32_t ES_DISPLAY_REQUIRED = 0x00000002;

// macOS power assertion.
inline const char* const MAC_ASSERTION_TYPE = "PreventUserIdleDisplaySleep";
constexpr int MAC_ASSERTION_ON = 255;

// One way of holding the system awake.
class SleepKind {
public:
    virtual ~SleepKind() = default;
    // true when the hold is now in force.
    virtual bool hold(const std::string& reason) = 0;
    virtual void release() = 0;
    // What stop() answers: true once nothing is held; the kind that holds nothing says false.
    virtual bool reports_release() const { return true; }
};

// Holds nothing: start and stop report false.
std::unique_ptr<SleepKind> no_sleep_kind();

// Windows: the calling thread's execution state. The call returns false when it failed.
using ExecutionStateCall = std::function<bool(uint32_t flags)>;
std::unique_ptr<SleepKind> windows_sleep_kind(ExecutionStateCall set_state);

// macOS: IOKit's named assertion; create gives the id on success.
struct PowerAssertionCalls {
    std::function<std::optional<uint32_t>(const std::string& type, int level, const std::string& name)> create;
    std::function<void(uint32_t id)> release;
};
std::unique_ptr<SleepKind> mac_sleep_kind(PowerAssertionCalls calls);

// Threads: start and stop from one thread (the launcher's main thread, which also owns the
// Windows execution state).
class SleepBlocker {
public:
    explicit SleepBlocker(std::unique_ptr<SleepKind> kind, std::string reason = SLEEP_REASON);
    ~SleepBlocker();   // releases a hold still in force
    SleepBlocker(const SleepBlocker&) = delete;
    SleepBlocker& operator=(const SleepBlocker&) = delete;

    // Whether the hold is now in force; starting while active changes nothing.
    bool start();
    // true once nothing is held (false for the kind that holds nothing).
    bool stop();
    bool active() const { return active_; }

private:
    std::unique_ptr<SleepKind> kind_;
    const std::string reason_;
    bool active_ = false;
};

}  // namespace platform
