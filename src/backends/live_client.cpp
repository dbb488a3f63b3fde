/*
 * Assembles the live set of backends from the environment, .env files and saved settings, and
 * starts it. The Shure addresses and cache path are settled first, then the Shure, SSC and G3
 * members are gathered in that order and passed to one MultiClient. An SSC or G3 member that
 * throws while being built is logged and left out, so the rest still run. The SSC member can later
 * be rebuilt from its settings and swapped into the running aggregator.
 */
#include "backends/live_client.h"

#include <cstdlib>

#include "backends/sennheiser_client.h"
#include "backends/g3_cal.h"
#include "backends/sennheiser_g3_client.h"
#include "backends/shure_client.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace backends {
namespace fs = std::filesystem;

std::optional<std::string> shure_ips_from_env_file(const fs::path& file) {
    auto text = common::read_file(file);
    if (!text) return std::nullopt;
    std::optional<std::string> value;
    size_t start = 0;
    // A text ending in a newline gets one more pass with an empty line; find then gives npos and
    // the loop ends.
    while (start <= text->size()) {
        size_t end = text->find('\n', start);
        std::string line = common::trim(std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (line.starts_with("SHURE_IPS=")) value = line.substr(line.find('=') + 1);   // a later line wins
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return value;
}

std::vector<std::string> split_shure_ips(const std::string& value) { return common::split_list(value, ','); }

std::vector<std::string> configured_shure_ips(const fs::path& program_folder) {
    const char* env = std::getenv("SHURE_IPS");
    std::string value = env ? env : "";
    // A variable holding only spaces counts as unset, so the .env files are still tried.
    if (common::trim(value).empty()) {
        value.clear();
        std::vector<fs::path> folders = {program_folder};
        const char* dashboard = std::getenv("TALLYDECK_DASHBOARD_DIR");
        if (dashboard && *dashboard) folders.emplace_back(dashboard);
        for (const auto& folder : folders) {
            auto found = shure_ips_from_env_file(folder / ".env");
            if (found && !common::trim(*found).empty()) {
                value = *found;
                break;
            }
        }
    }
    return split_shure_ips(value);
}

fs::path shure_cache_path(const common::Folders& folders) {
    if (folders.packaged) {
        fs::path dir = common::user_app_folder();
        std::error_code ec;
        fs::create_directories(dir, ec);
        // The folder itself is tested because create_directories also answers false when it
        // already exists.
        if (fs::is_directory(dir, ec)) return dir / SHURE_CACHE_FILE;
    }
    return folders.program / SHURE_CACHE_FILE;
}

std::shared_ptr<MultiClient> make_live_client(const common::Folders& folders) {
    ShureOptions shure;
    shure.ips_configured = configured_shure_ips(folders.program);
    shure.cache_file = shure_cache_path(folders);
    std::vector<NamedBackend> members;
    members.push_back({"ShureClient", std::make_shared<ShureClient>(std::move(shure))});
    if (auto senn = new_senn_backend(folders.data)) members.push_back(std::move(*senn));
    try {
        auto g3 = std::make_shared<SennheiserG3Client>(g3_options_from_env());
        // The calibration is applied before the member is added, so an exception from either step
        // leaves G3 out of the list.
        apply_g3_cal(folders.data, g3_calibration());
        members.push_back({"SennheiserG3Client", std::move(g3)});
    } catch (const std::exception& e) {
        common::log_line("[live]", std::string("Sennheiser G3 backend unavailable (") + e.what() + ")");
    }
    auto client = std::make_shared<MultiClient>(std::move(members));
    client->start_polling();
    return client;
}

std::optional<NamedBackend> new_senn_backend(const fs::path& data_folder) {
    try {
        SennheiserOptions options = senn_options(load_senn_cfg(data_folder), data_folder);
        return NamedBackend{"SennheiserClient", std::make_shared<SennheiserClient>(std::move(options))};
    } catch (const std::exception& e) {
        common::log_line("[live]", std::string("Sennheiser SSC backend unavailable (") + e.what() + ")");
        return std::nullopt;
    }
}

bool reinit_sennheiser(MultiClient* live, const fs::path& data_folder) {
    if (!live) return true;
    auto fresh = new_senn_backend(data_folder);
    // An empty fresh removes the running member, so after a failed rebuild no SSC member is left.
    // The call gets a copy, which keeps fresh usable for start_polling below.
    live->replace_backend("Sennheiser", fresh);
    if (!fresh) return false;
    fresh->backend->start_polling();
    return true;
}

}  // namespace backends
