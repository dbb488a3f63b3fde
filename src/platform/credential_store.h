// One secret per name kept in the operating system's credential store (the Secret Service on
// Linux). Where no store answers, the secret lives in this process's memory for the session
// only, and persistent() says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/credential_store.h"

namespace platform {

// The stored secret of name; nullopt when none is stored.
std::optional<std::string> credential_load(std::string_view name);
// Stores secret under name (an empty secret removes it). False only when it could not even
// be kept in memory.
bool credential_save(std::string_view name, std::string_view secret);
// Whether secrets outlive the process: false when the store was unavailable at the last use.
bool credential_persistent();

// The functions above as the floors see the store (common::credential_store()).
class SystemCredentialStore : public common::CredentialStore {
public:
    std::optional<std::string> load(std::string_view name) override { return credential_load(name); }
    bool save(std::string_view name, std::string_view secret) override { return credential_save(name, secret); }
    bool persistent() override { return credential_persistent(); }
};

// The operating system's store: nullopt from load and false from save when it cannot be used.
// CUELARK_CREDENTIALS=memory keeps every secret in memory (tests, kiosks).
namespace os_store {
bool available();
std::optional<std::string> load(std::string_view name, bool& ok);
bool save(std::string_view name, std::string_view secret);
}  // namespace os_store

}  // namespace platform
