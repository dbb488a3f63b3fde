// What the floors ask of the host's credential store: one secret per name. The console entry
// (server/app.cpp) wires the operating system's store (platform/credential_store.h) before any
// thread starts; until then, and in tests that wire nothing, secrets live in this process's
// memory.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Threads: any; every call is safe from any thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored secret of name; nullopt when none is stored.
    virtual std::optional<std::string> load(std::string_view name) = 0;
    // Stores secret under name (an empty secret removes it); false when it could not be kept.
    virtual bool save(std::string_view name, std::string_view secret) = 0;
    // Whether secrets outlive the process (false: this session's memory only).
    virtual bool persistent() { return false; }
};

// Secrets in memory for the life of the process.
class MemoryCredentialStore : public CredentialStore {
public:
    std::optional<std::string> load(std::string_view name) override {
        std::lock_guard lock(mutex_);
        if (auto i = secrets_.find(name); i != secrets_.end()) return i->second;
        return std::nullopt;
    }
    bool save(std::string_view name, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (secret.empty()) secrets_.erase(std::string(name));
        else secrets_[std::string(name)] = std::string(secret);
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> secrets_;   // guarded by mutex_
};

namespace detail {
inline MemoryCredentialStore g_memory_credentials;
inline std::atomic<CredentialStore*> g_credentials{&g_memory_credentials};
}  // namespace detail

// The store wired for this process.
inline CredentialStore& credential_store() { return *detail::g_credentials.load(); }
// Wires store for the rest of the process (it must outlive every caller).
inline void wire_credential_store(CredentialStore& store) { detail::g_credentials.store(&store); }

}  // namespace common
