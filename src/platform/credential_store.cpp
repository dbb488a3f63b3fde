/*
 * Keeps a secret in process memory when the operating system's store does not take it. Loading
 * looks in memory first, so a secret kept there wins over an older one in the store.
 */
#include "common/mutex.h"
#include "platform/credential_store.h"

#include <atomic>
#include <map>
#include <mutex>

namespace platform {
namespace {

common::Mutex g_mutex;
std::map<std::string, std::string, std::less<>> g_memory GUARDED_BY(g_mutex);
std::atomic<bool> g_persistent{true};

}  // namespace

std::optional<std::string> credential_load(std::string_view name) {
    {
        // The lock ends with this block and is not held during the calls into os_store.
        std::lock_guard lock(g_mutex);
        if (auto i = g_memory.find(name); i != g_memory.end()) return i->second;
    }
    if (!os_store::available()) {
        g_persistent = false;
        return std::nullopt;
    }
    bool ok = false;
    auto value = os_store::load(name, ok);
    g_persistent = ok;
    return value;
}

bool credential_save(std::string_view name, std::string_view secret) {
    bool stored = os_store::available() && os_store::save(name, secret);
    g_persistent = stored;
    std::lock_guard lock(g_mutex);
    // Once stored, the memory copy must go, or credential_load would keep returning the old
    // secret.
    if (stored) g_memory.erase(std::string(name));
    else if (secret.empty()) g_memory.erase(std::string(name));
    else g_memory[std::string(name)] = std::string(secret);
    return true;
}

bool credential_persistent() { return g_persistent.load(); }

}  // namespace platform
