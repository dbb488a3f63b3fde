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
