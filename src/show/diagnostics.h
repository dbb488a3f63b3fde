// The problem report the host user copies from the settings, and the show summary the start-up
// prompt describes. Neither ever holds the pairing token, a photo or a card name: devices are
// summarised by model only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backends/record.h"
#include "common/json.h"

namespace show {

constexpr size_t DIAG_LOG_LINES = 40;   // last lines of each log file in the report
inline const char* const DIAG_SEP = " \u00b7 ";

// What the report describes, gathered by the server.
struct DiagFacts {
    std::string version;
    std::string codename;
    bool packaged = false;
    bool demo = false;
    std::filesystem::path data_dir;
    std::filesystem::path home_dir;
    std::function<backends::Snapshot()> devices;   // the current client's device map; may throw
    std::optional<std::string> show_file;
    int scenes = 0;
    std::string active_scene;
    bool dirty = false;
    Json remote = Json::object();         // the remote settings
    Json follower_last = Json::object();  // the console follower's last result
    std::function<Json(const backends::DeviceMap& devices)> linecheck;   // may throw; the line is then left out
    std::vector<std::string> lan_ips;
    std::string token;   // never printed: struck out of the log lines should one carry it
};

// The host's platform: "Linux 6.1.0-18-amd64 x86_64".
std::string platform_text();
// The language runtime of this build: "C++20 (GCC 12.2.0)".
std::string runtime_text();

// "gear: N receivers, C channels (O online)" and, with devices, ": AD4Q x2, ULXD4Q x1".
std::string gear_line(const backends::DeviceMap& devices);
// The last n lines of a text, without their line ends.
std::vector<std::string> last_lines(const std::string& text, size_t n);

std::string diag_report(const DiagFacts& facts);

// {file, dirty, scenes, labels, autosave, autosave_ts}.
Json show_summary(const std::optional<std::string>& file, bool dirty, int scenes, int labels,
                  const std::filesystem::path& autosave_file);

}  // namespace show
