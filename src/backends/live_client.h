// Builds the live aggregator: the Shure backend with the configured addresses (SHURE_IPS, or
// a ".env" line) and the Sennheiser SSC backend from its settings, all started.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/multi_client.h"
#include "common/paths.h"

namespace backends {

inline const char* const SHURE_CACHE_FILE = "devices_cache.json";

// The value of the last line "SHURE_IPS=..." in a .env file (trimmed lines; the text after
// the first "="); nullopt when the file has no such line or cannot be read.
std::optional<std::string> shure_ips_from_env_file(const std::filesystem::path& file);

// The configured Shure entries: SHURE_IPS when set and non-empty, else the first of
// program/.env and $TALLYDECK_DASHBOARD_DIR/.env that yields a non-empty value. The value is
// split at "," and trimmed; empty entries are dropped.
std::vector<std::string> configured_shure_ips(const std::filesystem::path& program_folder);
std::vector<std::string> split_shure_ips(const std::string& value);

// Where the Shure device cache lives: the per-user application folder for a packaged run
// (beside the program when that folder cannot be made), beside the program otherwise. It does
// not follow CUELARK_DATA_DIR.
std::filesystem::path shure_cache_path(const common::Folders& folders);

// Builds the aggregator and starts polling on it. Opens sockets: call only in live mode.
std::shared_ptr<MultiClient> make_live_client(const common::Folders& folders);

// The Sennheiser SSC member from the saved settings of data_folder; empty (logged) when it
// cannot be created.
std::optional<NamedBackend> new_senn_backend(const std::filesystem::path& data_folder);
// Puts a new Sennheiser SSC member built from the saved settings in place of the running one
// and starts it; true when a new one runs, or when live is null (no aggregator yet).
bool reinit_sennheiser(MultiClient* live, const std::filesystem::path& data_folder);

}  // namespace backends
