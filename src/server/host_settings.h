// Host-wide settings the page reads: the host label and the shared card view.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"

namespace server {

constexpr size_t HOST_LABEL_MAX = 40;

// {"hidden": [], "order": [], "size": "m", "sortMode": "custom", "type": []}
Json default_view();
// Every key of view.json over the defaults (values not checked); defaults when unreadable.
Json load_view(const std::filesystem::path& data_dir);

// The stored label: the file's name as text, trimmed and cut to 40 characters.
std::string load_host_label(const std::filesystem::path& data_dir);
// The name shown for the host: the stored label, else "Host Name" in demo mode, else the
// machine's host name.
std::string host_label(const std::string& stored, bool demo);
std::string machine_host_name();

}  // namespace server
