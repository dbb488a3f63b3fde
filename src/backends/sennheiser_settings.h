// The Sennheiser SSC settings: sennheiser.json in the data folder (addresses and user name),
// the SSC v2 password in the credential store, and the receivers' certificates as first seen
// (senn_certs.json beside the settings).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"

namespace backends {

inline const char* const SENN_SETTINGS_FILE = "sennheiser.json";
inline const char* const SENN_CERTS_FILE = "senn_certs.json";
inline const char* const SENN_CREDENTIAL_NAME = "sennheiser-ssc-v2";
constexpr size_t SENN_MAX_IPS = 32;
constexpr size_t SENN_MAX_USER = 40;
constexpr size_t SENN_MAX_PASS = 80;

struct SennSettings {
    std::vector<std::string> ips;
    std::string v2_user = "api";
    std::string password;   // "" when none; never written to sennheiser.json
};

// A list, or a text split at commas and white space: entries trimmed, empty ones dropped,
// the first 32 kept.
std::vector<std::string> senn_ips_from(const Json& value);

SennSettings load_senn_cfg(const std::filesystem::path& data_folder);
// Addresses and user to the file (never the password), the password to the credential store.
bool save_senn_cfg(const std::filesystem::path& data_folder, const SennSettings& settings);

// Receiver address -> fingerprint of the certificate's public key first seen there.
using SennCerts = std::map<std::string, std::string>;
SennCerts load_senn_certs(const std::filesystem::path& data_folder);
bool save_senn_certs(const std::filesystem::path& data_folder, const SennCerts& certs);

}  // namespace backends
