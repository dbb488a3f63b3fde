// The remote settings (remote.json) as the program passes them around: the remote-recall switch
// and the console follower's settings, typed. JSON only where the file is read and written and
// where a page or the diagnostics read them.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"
#include "console/console_config.h"

namespace show {

inline const char* const REMOTE_FILE = "remote.json";

struct RemoteSettings {
    bool allow = false;                // "allow remote recall": outside surfaces and the console may recall
    console::ConsoleSettings console;  // the osc_* members
    Json other = Json::object();       // members this program does not know, kept as they were
    bool operator==(const RemoteSettings&) const = default;
};

// The file's members: allow only when it is true; the console's as its settings read them;
// "source" dropped; anything else kept in other.
RemoteSettings remote_from_json(const Json& file);
// allow, the console's members (an offset never stored as null), then the others.
Json remote_json(const RemoteSettings& r);
// remote.json from the data folder; missing or unreadable: the defaults.
RemoteSettings load_remote(const std::filesystem::path& data_dir);
// "console" when allow, following and lockstep are all on; else "streamdeck" when allow is on;
// else "manual".
std::string scene_owner(const RemoteSettings& r);

}  // namespace show
