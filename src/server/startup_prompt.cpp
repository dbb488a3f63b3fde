/*
 * Decides at start whether the last show is worth offering and builds the JSON that the host's
 * page shows for it. StartupPrompt::compute stores the summary and a pending flag, and payload
 * later turns both into the answer, clearing the flag when asked. The preference is read from
 * startup.json once and then kept in memory. Summary fields are checked for type before use, so a
 * missing or odd one falls back to a default.
 */
#include "server/startup_prompt.h"

#include <ctime>

#include "common/settings_file.h"

namespace server {
namespace fs = std::filesystem;

bool startup_prompt_enabled(const fs::path& data_dir) {
    Json file = common::read_settings(data_dir / "startup.json");
    if (!file.is_object()) return true;
    auto on = file.find("on");
    // Just a literal false turns the prompt off: {"on": 0} or {"on": "no"} still counts as on.
    return on == file.end() || !on->is_boolean() || on->get<bool>();
}

bool save_startup(const fs::path& data_dir, bool on) {
    return common::write_settings(data_dir / "startup.json", Json{{"on", on}});
}

std::string autosave_time_text(double epoch_s) {
    std::time_t t = static_cast<std::time_t>(epoch_s);
    std::tm local{};
    if (!localtime_r(&t, &local)) return "";
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%I:%M %p, %b %d", &local);
    std::string text(buf, n);
    if (text.size() > 1 && text[0] == '0') text.erase(0, 1);
    return text;
}

namespace {

int count(const Json& summary, const char* key) {
    auto it = summary.find(key);
    // A fractional number such as 3.0 counts as 0, like a missing key.
    return it != summary.end() && it->is_number_integer() ? it->get<int>() : 0;
}

bool has_text(const Json& summary, const char* key) {
    auto it = summary.find(key);
    return it != summary.end() && it->is_string() && !it->get<std::string>().empty();
}

}  // namespace

bool show_worth_offering(const Json& summary) {
    if (!summary.is_object()) return false;
    return has_text(summary, "file") || count(summary, "scenes") > 0 || count(summary, "labels") > 0 ||
           has_text(summary, "autosave");
}

Json startup_payload(const Json& summary, bool pending, bool enabled) {
    const Json& s = summary.is_object() ? summary : Json::object();
    std::string name = UNTITLED_SHOW;
    if (has_text(s, "file")) {
        std::string file = s["file"].get<std::string>();
        // Cuts at either kind of slash: "/shows/Tour.lrk" gives "Tour.lrk".
        size_t cut = file.find_last_of("/\\");
        name = cut == std::string::npos ? file : file.substr(cut + 1);
    }
    Json when = nullptr;
    auto ts = s.find("autosave_ts");
    // Stays null unless the summary has both an autosave and a numeric time for it.
    if (has_text(s, "autosave") && ts != s.end() && ts->is_number()) when = autosave_time_text(ts->get<double>());
    auto dirty = s.find("dirty");
    Json out = Json::object();
    out["pending"] = pending;
    out["enabled"] = enabled;
    out["name"] = name;
    out["scenes"] = count(s, "scenes");
    out["labels"] = count(s, "labels");
    out["dirty"] = dirty != s.end() && dirty->is_boolean() && dirty->get<bool>();
    out["when"] = when;
    return out;
}

bool StartupPrompt::enabled() {
    std::lock_guard lock(mutex_);
    if (!enabled_) enabled_ = startup_prompt_enabled(data_dir_);
    return *enabled_;
}

bool StartupPrompt::set_enabled(bool on) {
    std::lock_guard lock(mutex_);
    if (!save_startup(data_dir_, on)) common::throw_last_write_failure();   // the setting stays as it was
    enabled_ = on;
    return true;
}

void StartupPrompt::compute(const std::function<Json()>& summary) {
    // Called before the lock below because enabled() takes mutex_ itself.
    bool on = enabled();
    try {
        // Runs without mutex_ held, so a slow summary does not block other requests. If it throws,
        // info_ and pending_ keep their earlier values.
        Json info = summary();
        std::lock_guard lock(mutex_);
        info_ = info;
        pending_ = on && show_worth_offering(info);
    } catch (const std::exception&) {
        // not pending
    }
}

Json StartupPrompt::payload(bool consume) {
    bool on = enabled();
    std::lock_guard lock(mutex_);
    // Copied before the clearing, so the consuming call still reports true and the next one false.
    bool pending = pending_;
    if (consume) pending_ = false;
    return startup_payload(info_, pending, on);
}

}  // namespace server
