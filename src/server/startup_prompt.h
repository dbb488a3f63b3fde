// The start-up prompt that offers the last show when the program starts.
#pragma once

#include <filesystem>

namespace server {

// The prompt switch from startup.json (`on`, true when missing or unreadable).
bool startup_prompt_enabled(const std::filesystem::path& data_dir);

}  // namespace server
