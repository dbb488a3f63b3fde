// The host firewall as phones meet it: which network profiles block the program's inbound
// connections, and the commands that read and fix its rules. Only the installed Windows program
// has rules to check; everywhere else there is no program path and nothing is checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct FirewallState {
    bool ok = true;
    std::vector<std::string> blocked;    // current profiles an enabled inbound block rule covers
    std::vector<std::string> missing;    // current profiles no enabled inbound allow rule covers
    std::vector<std::string> profiles;   // the host's current network profiles
    int rules = 0;                       // rule lines read
};

// Rule lines ("True|Allow|Private|Inbound") and profile names as the query prints them.
FirewallState classify_firewall(const std::vector<std::string>& rule_lines,
                                const std::vector<std::string>& profile_names);

// The query's output: carriage returns dropped, the non-blank lines before the first "--" line
// are rules, the lines after it profiles.
FirewallState parse_firewall_output(std::string_view output);

// powershell arguments that list the rules of program_path and the current profiles.
std::vector<std::string> firewall_query_command(std::string_view program_path);

// powershell arguments that replace every rule of program_path with one inbound allow rule on
// every profile.
std::vector<std::string> firewall_allow_command(std::string_view program_path);

}  // namespace platform

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "common/mutex.h"

namespace platform {

constexpr auto FIREWALL_CACHE_FOR = std::chrono::seconds{20};
constexpr auto FIREWALL_QUERY_LIMIT = std::chrono::seconds{20};
constexpr auto FIREWALL_ALLOW_LIMIT = std::chrono::seconds{60};

// What a host offers the firewall check. Only the installed Windows program has a program
// path; without one every operation is inactive.
struct FirewallHost {
    std::optional<std::string> program_path;
    // Runs powershell with these arguments; the output when it ran, nullopt on a failure or a
    // time-out.
    std::function<std::optional<std::string>(const std::vector<std::string>& argv, std::chrono::milliseconds limit)> run;
    // Starts program elevated with one argument and a hidden window, blocking until the user
    // answers; the system's result code (above 32 is success), nullopt when it could not ask.
    std::function<std::optional<int>(const std::string& program, const std::string& argument)> run_elevated;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// This computer's host: no program path off Windows.
FirewallHost this_firewall_host();

// The firewall state, cached for 20 seconds, and the fix.
// Threads: request threads and the launcher's prompt thread; a small mutex guards the cache.
class FirewallCache {
public:
    explicit FirewallCache(FirewallHost host = this_firewall_host()) : host_(std::move(host)) {}

    // null without a program path or when the check failed; a fresh read when forced.
    std::optional<FirewallState> state(bool force = false);
    // Asks for the elevated copy (--allow-firewall); true when Windows reported success. The
    // next state() reads afresh.
    bool fix();
    // Inside the elevated copy: replaces the program's rules with one allow rule. Exit status:
    // 0 done, 1 failed.
    int allow_now();

private:
    const FirewallHost host_;
    common::Mutex mutex_;
    // Guarded by mutex_; a cached null counts as no cache.
    std::optional<FirewallState> cached_ GUARDED_BY(mutex_);
    std::optional<std::chrono::steady_clock::time_point> read_at_ GUARDED_BY(mutex_);
};

// The warning the launcher shows when phones are blocked: the networks are the blocked list,
// else the missing list, else "this", joined by " + ".
std::string firewall_prompt_text(const FirewallState& state);

}  // namespace platform
