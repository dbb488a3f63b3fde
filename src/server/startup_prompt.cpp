#include "server/startup_prompt.h"

#include "common/settings_file.h"

namespace server {

bool startup_prompt_enabled(const std::filesystem::path& data_dir) {
    Json file = common::read_settings(data_dir / "startup.json");
    if (!file.is_object()) return true;
    auto on = file.find("on");
    return on == file.end() || !on->is_boolean() || on->get<bool>();
}

}  // namespace server
