/*
 * Reads the Windows firewall rules of one program through PowerShell and judges them against the
 * networks the computer is on now. FirewallCache::state runs the query command, and
 * parse_firewall_output splits the printed text into rules and profiles for classify_firewall to
 * compare. fix starts an elevated copy of the program, whose allow_now rewrites the rules, and
 * clears the cached result so that the change is seen. The mutex covers only the cached values,
 * not the running commands.
 */
#include "platform/firewall.h"

#include <algorithm>

#include "common/text.h"
#include "platform/quoting.h"

namespace platform {
namespace {

// Empty pieces are kept so that field positions hold: "True||Any|Inbound" gives four parts, the
// second empty. Even empty text gives one piece.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(common::trim(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// A rule's profile text ("Any", "Domain, Private") covers a profile by name.
bool covers(const std::string& rule_profiles, const std::string& profile) {
    std::string rule = common::to_lower_ascii(rule_profiles);
    if (rule == "any") return true;
    std::string want = common::to_lower_ascii(profile);
    // Whole names are compared after trimming: "Domain, Private" covers "private" but not "priv".
    for (const auto& name : split(rule, ','))
        if (name == want) return true;
    return false;
}

std::vector<std::string> powershell_argv(std::string script) {
    return {"powershell", "-NoProfile", "-Command", std::move(script)};
}

}  // namespace

FirewallState classify_firewall(const std::vector<std::string>& rule_lines,
                                const std::vector<std::string>& profile_names) {
    FirewallState state;
    state.rules = static_cast<int>(rule_lines.size());
    for (const auto& raw : profile_names) {
        std::string name = common::trim(raw);
        if (name.empty()) continue;
        // The connection query prints DomainAuthenticated where rules say Domain; without this
        // mapping no rule naming Domain would match.
        state.profiles.push_back(name == "DomainAuthenticated" ? "Domain" : name);
    }
    // With no current network there is nothing to block, so ok keeps its initial true.
    if (state.profiles.empty()) return state;

    std::vector<std::string> allow, block;
    for (const auto& line : rule_lines) {
        auto parts = split(line, '|');
        // The fields are enabled, action, profile and direction, in the order
        // firewall_query_command prints them. The size test guards the indexing, and an action
        // other than "Allow" is filed under block.
        if (parts.size() < 4 || parts[0] != "True" || parts[3] != "Inbound") continue;
        (parts[1] == "Allow" ? allow : block).push_back(parts[2]);
    }
    auto covered_by = [](const std::vector<std::string>& rules, const std::string& profile) {
        return std::any_of(rules.begin(), rules.end(), [&](const std::string& r) { return covers(r, profile); });
    };
    for (const auto& p : state.profiles) {
        // The two tests are independent. On Private, a lone "True|Block|Any|Inbound" puts the
        // profile in both lists; adding "True|Allow|Private|Inbound" takes it out of missing, but
        // blocked still keeps ok false.
        if (covered_by(block, p)) state.blocked.push_back(p);   // block rules win over allow rules
        if (!covered_by(allow, p)) state.missing.push_back(p);
    }
    state.ok = state.blocked.empty() && state.missing.empty();
    return state;
}

FirewallState parse_firewall_output(std::string_view output) {
    std::string text;
    text.reserve(output.size());
    for (char c : output)
        if (c != '\r') text += c;
    std::vector<std::string> rules, profiles;
    bool after = false;
    for (const auto& line : split(text, '\n')) {
        // Only the first "--" switches lists. Output of "True|Allow|Private|Inbound", "--" and
        // "Public" gives one rule and one profile, and Public ends up in missing.
        if (!after && line == "--") {
            after = true;
            continue;
        }
        if (line.empty()) continue;
        (after ? profiles : rules).push_back(line);
    }
    return classify_firewall(rules, profiles);
}

std::vector<std::string> firewall_query_command(std::string_view program_path) {
    // The '--' is printed outside the if, so the parser finds the profiles even when the program
    // has no rules.
    return powershell_argv(
        "$f = Get-NetFirewallApplicationFilter -Program " + ps_literal(program_path) +
        " -ErrorAction SilentlyContinue; "
        "if ($f) { $f | Get-NetFirewallRule | ForEach-Object { \"$($_.Enabled)|$($_.Action)|$($_.Profile)|$($_.Direction)\" } }; "
        "'--'; "
        "Get-NetConnectionProfile | ForEach-Object { \"$($_.NetworkCategory)\" }");
}

std::vector<std::string> firewall_allow_command(std::string_view program_path) {
    std::string program = ps_literal(program_path);
    // Old rules go first because a block rule left behind would win over the new allow rule.
    return powershell_argv(
        "Get-NetFirewallApplicationFilter -Program " + program +
        " -ErrorAction SilentlyContinue | Get-NetFirewallRule | Remove-NetFirewallRule; "
        "New-NetFirewallRule -DisplayName 'Cuelark' -Description 'Lets phones reach the Cuelark dashboard' "
        "-Direction Inbound -Action Allow -Profile Any -Program " +
        program + " | Out-Null");
}

}  // namespace platform

namespace platform {

std::optional<FirewallState> FirewallCache::state(bool force) {
    if (!host_.program_path || !host_.run) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        if (!force && cached_ && read_at_ && host_.now() - *read_at_ < FIREWALL_CACHE_FOR) return cached_;
    }
    // The lock is not held while PowerShell runs, so a slow query does not stall other threads at
    // the mutex. Two callers may therefore query at once, and the later one to finish sets the
    // cache.
    std::optional<FirewallState> fresh;
    auto output = host_.run(firewall_query_command(*host_.program_path), FIREWALL_QUERY_LIMIT);
    if (output) fresh = parse_firewall_output(*output);
    std::lock_guard lock(mutex_);
    // A failed read is stored as null, which the test above does not accept as cached, so the next
    // call tries again at once.
    cached_ = fresh;
    read_at_ = host_.now();
    return fresh;
}

bool FirewallCache::fix() {
    if (!host_.program_path || !host_.run_elevated) return false;
    auto code = host_.run_elevated(*host_.program_path, "--allow-firewall");
    if (!code) return false;
    {
        // Cleared whatever the code says, so the next state() shows the rules as they really are.
        std::lock_guard lock(mutex_);
        cached_.reset();
        read_at_.reset();
    }
    return *code > 32;
}

int FirewallCache::allow_now() {
    if (!host_.program_path || !host_.run) return 1;
    // Only whether the command gave a result counts; empty output is still success.
    return host_.run(firewall_allow_command(*host_.program_path), FIREWALL_ALLOW_LIMIT) ? 0 : 1;
}

std::string firewall_prompt_text(const FirewallState& state) {
    // Blocked networks are named alone when there are some. Two entries, Private and Public, read
    // "Private + Public".
    const auto& nets = !state.blocked.empty() ? state.blocked : state.missing;
    std::string joined;
    for (const auto& n : nets) joined += (joined.empty() ? "" : " + ") + n;
    if (joined.empty()) joined = "this";
    return "Windows Firewall is blocking phones from reaching Cuelark on " + joined +
           " networks, so the Pair a phone QR will not connect.\n\n"
           "Allow Cuelark through the firewall now? Windows will ask for admin approval.";
}

}  // namespace platform
