// The start-up prompt that offers the last show when the program starts: the switch that turns
// it off (startup.json) and what the host's page shows in it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/mutex.h"

namespace server {

inline const char* const UNTITLED_SHOW = "Untitled show";

// The prompt switch from startup.json (`on`, true when missing or unreadable).
bool startup_prompt_enabled(const std::filesystem::path& data_dir);
// Writes {"on": on} to startup.json like every settings file; false on failure (the failure is
// the thread's last write failure).
bool save_startup(const std::filesystem::path& data_dir, bool on);

// Local time as "9:05 PM, Dec 15": "%I:%M %p, %b %d" without the hour's leading zero.
std::string autosave_time_text(double epoch_s);

// Whether a show summary ({file, dirty, scenes, labels, autosave, autosave_ts}) is worth
// offering: a current file, a scene, a name or an autosave.
bool show_worth_offering(const Json& summary);

// {pending, enabled, name, scenes, labels, dirty, when} from a summary.
Json startup_payload(const Json& summary, bool pending, bool enabled);

// Threads: set once by the start sequence, then read and changed by request threads.
class StartupPrompt {
public:
    explicit StartupPrompt(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    // The preference, read from startup.json on first use.
    bool enabled();
    // Stores and saves the preference; false when the file could not be written.
    bool set_enabled(bool on);   // throws common::WriteError when the file cannot keep it
    // Takes the summary and decides whether the prompt is pending; a summary that fails
    // leaves the prompt not pending.
    void compute(const std::function<Json()>& summary);
    // The payload for the host's page; consuming clears pending.
    Json payload(bool consume);

private:
    const std::filesystem::path data_dir_;
    common::Mutex mutex_;
    // Guarded by mutex_.
    std::optional<bool> enabled_ GUARDED_BY(mutex_);
    bool pending_ GUARDED_BY(mutex_) = false;
    Json info_ GUARDED_BY(mutex_) = Json::object();
};

}  // namespace server
