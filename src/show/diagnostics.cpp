/*
 * Builds a plain-text report on the running program, its gear, show, console link and logs, plus a
 * small JSON summary of the show's state. diag_report puts the lines together in a fixed order
 * from the facts it is given, using the helpers above it for single lines and ending with the log
 * tails. An exception from the device or line check callback costs its own part, not the report.
 */
#include "show/diagnostics.h"

#include <sys/utsname.h>

#include <chrono>
#include <ctime>
#include <map>

#include "common/clock.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace show {
namespace fs = std::filesystem;

namespace {

const char* on_off(bool on) { return on ? "on" : "off"; }

// Only a JSON true counts; 1 or "on" reads as off. The object test comes first because value()
// throws on other types.
bool flag_of(const Json& record, const char* key) {
    return record.is_object() && record.value(key, Json(false)) == Json(true);
}

// Strings come out without quotes, null or a missing key as nothing, and other values as JSON, so
// a port stored as the number 9000 reads 9000.
std::string text_of(const Json& record, const char* key) {
    if (!record.is_object()) return "";
    Json v = record.value(key, Json());
    if (v.is_string()) return v.get<std::string>();
    return v.is_null() ? "" : common::dump_json(v);
}

std::string local_time(double t) { return common::local_time_text(t, "%Y-%m-%d %H:%M:%S"); }

void strike(std::string& line, const std::string& secret) {
    if (secret.empty()) return;
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at)) line.replace(at, secret.size(), "***");
}

// Falls back where a setting is empty: without osc_family the osc_mode is shown, and without
// osc_addr the listening port, as in listen :9000. The last part joins the follower's values as
// key=value pairs with spaces between.
std::string console_line(const DiagFacts& f) {
    const Json& r = f.remote;
    std::string family = text_of(r, "osc_family");
    std::string addr = text_of(r, "osc_addr");
    std::string where = addr.empty() ? "listen :" + text_of(r, "osc_listen_port") : addr;
    std::string last;
    if (f.follower_last.is_object())
        for (auto it = f.follower_last.begin(); it != f.follower_last.end(); ++it)
            last += (last.empty() ? "" : " ") + it.key() + "=" + text_of(f.follower_last, it.key().c_str());
    return std::string("remote recall ") + on_off(flag_of(r, "allow")) + DIAG_SEP + "console follow " +
           on_off(flag_of(r, "osc")) + " (" + (family.empty() ? text_of(r, "osc_mode") : family) + ", " + where + ")" +
           DIAG_SEP + "lockstep " + on_off(flag_of(r, "osc_store")) + DIAG_SEP + "console last " + last;
}

}  // namespace

std::string platform_text() {
    utsname u{};
    if (::uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string runtime_text() {
    std::string compiler;
#if defined(__clang__)
    // Clang defines __GNUC__ too, so it has to be tested before GCC.
    compiler = "Clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
               std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    compiler = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
               std::to_string(__GNUC_PATCHLEVEL__);
#else
    compiler = "unknown compiler";
#endif
    const char* standard = __cplusplus >= 202302L ? "C++23" : __cplusplus >= 202002L ? "C++20" : "C++17";
    return std::string(standard) + " (" + compiler + ")";
}

// Null devices are skipped, and the map sorts models by name with unnamed ones under "?". Two of
// model A and one unnamed, with 5 of 6 channels online, give gear: 3 receivers, 6 channels (5
// online): ? x1, A x2.
std::string gear_line(const backends::DeviceMap& devices) {
    size_t receivers = 0, channels = 0, online = 0;
    std::map<std::string, int> models;
    for (const auto& dev : devices.devices) {
        if (!dev) continue;
        ++receivers;
        ++models[dev->model.empty() ? "?" : dev->model];
    }
    backends::for_each_channel(devices, [&](const backends::Device&, int, const backends::Channel& ch) {
        ++channels;
        if (backends::is_online(ch)) ++online;
    });
    std::string line = "gear: " + std::to_string(receivers) + " receivers, " + std::to_string(channels) + " channels (" +
                       std::to_string(online) + " online)";
    if (receivers == 0) return line;
    std::vector<std::string> parts;
    for (const auto& [model, n] : models) parts.push_back(model + " x" + std::to_string(n));
    return line + ": " + common::join(parts, ", ");
}

// A closing newline adds no extra line, while blank lines inside the text count towards n. Four
// lines with n at 3 lose the first one.
std::vector<std::string> last_lines(const std::string& text, size_t n) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
    return lines;
}

std::string diag_report(const DiagFacts& f) {
    std::vector<std::string> lines;
    lines.push_back("Cuelark " + f.version + " (" + f.codename + ")" + DIAG_SEP + platform_text() + DIAG_SEP +
                    runtime_text() + DIAG_SEP + (f.packaged ? "frozen" : "source") + DIAG_SEP + "demo " + on_off(f.demo));
    lines.push_back("time " + local_time(common::now_epoch()) + DIAG_SEP + "data dir " + f.data_dir.string());

    backends::Snapshot snapshot;
    // An exception here becomes a status line and leaves the snapshot empty, so the rest of the
    // report is still made.
    try {
        if (f.devices) snapshot = f.devices();
    } catch (const std::exception& e) {
        lines.push_back(std::string("status: error ") + e.what());
    }
    // Without a snapshot an empty map stands in and the gear line shows zeros. The conditional
    // yields a temporary, which the const reference keeps alive to the end of the function.
    const backends::DeviceMap& devices = snapshot ? *snapshot : backends::DeviceMap{};
    lines.push_back(gear_line(devices));
    lines.push_back("show: " + (f.show_file ? *f.show_file : std::string("(unsaved)")) + DIAG_SEP + "scenes " +
                    std::to_string(f.scenes) + DIAG_SEP + "active " + f.active_scene + DIAG_SEP + "unsaved changes " +
                    (f.dirty ? "yes" : "no"));
    lines.push_back(console_line(f));
    try {
        if (f.linecheck) lines.push_back("line check " + common::dump_json(f.linecheck(devices)));
    } catch (const std::exception&) {
        // the line is left out
    }
    lines.push_back("lan ips " + common::join(f.lan_ips, ", "));

    std::vector<fs::path> folders = {f.data_dir};
    fs::path shell = f.home_dir / "Vantleworks";
    std::error_code ec;
    // Skips the second folder when both paths lead to the same place, which would list each log
    // twice. On an error equivalent gives false, and a folder that does not exist simply fails the
    // file test below.
    if (!fs::equivalent(shell, f.data_dir, ec)) folders.push_back(shell);
    for (const char* name : {"crash.log", "trace.log"}) {
        for (const auto& folder : folders) {
            fs::path file = folder / name;
            if (!fs::is_regular_file(file, ec)) continue;
            auto text = common::read_file(file);
            if (!text) continue;
            auto tail = last_lines(common::to_valid_utf8(*text), DIAG_LOG_LINES);
            lines.push_back("");
            lines.push_back("--- " + file.string() + " (last " + std::to_string(tail.size()) + " lines) ---");
            for (auto& line : tail) {
                strike(line, f.token);
                lines.push_back(std::move(line));
            }
        }
    }
    return common::join(lines, "\n");
}

Json show_summary(const std::optional<std::string>& file, bool dirty, int scenes, int labels,
                  const fs::path& autosave_file) {
    Json s = Json::object();
    s["file"] = file ? Json(*file) : Json();
    s["dirty"] = dirty;
    s["scenes"] = scenes;
    s["labels"] = labels;
    std::error_code ec;
    if (fs::is_regular_file(autosave_file, ec)) {
        s["autosave"] = autosave_file.string();
        auto mtime = fs::last_write_time(autosave_file, ec);
        // The file can vanish between the two calls; its path is then still given, with no time.
        if (ec) {
            s["autosave_ts"] = nullptr;
        } else {
            // file_clock may count from another epoch than the system clock, so the time is
            // converted before it is given as seconds since 1970, fractions kept.
            auto since = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
            s["autosave_ts"] = std::chrono::duration<double>(since).count();
        }
    } else {
        s["autosave"] = nullptr;
        s["autosave_ts"] = nullptr;
    }
    return s;
}

}  // namespace show
