// The Secret Service through libsecret.
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "platform/credential_store.h"

namespace platform::os_store {
namespace {

const SecretSchema* secret_schema() {
    // Static because callers receive a pointer to it; the attribute list ends at the null name.
    static const SecretSchema schema = {
        "org.cuelark.Credential", SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

}  // namespace

bool available() {
    const char* mode = std::getenv("CUELARK_CREDENTIALS");
    if (mode && std::string(mode) == "memory") return false;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty bus address counts as none.
    return bus && *bus;
}

std::optional<std::string> load(std::string_view name, bool& ok) {
    GError* error = nullptr;
    std::string key(name);
    gchar* secret = secret_password_lookup_sync(secret_schema(), nullptr, &error, "name", key.c_str(), nullptr);
    // A name with nothing stored is no error: the lookup returns null and leaves error unset, so
    // ok is true beside a nullopt result and the caller still reports the store as persistent.
    ok = error == nullptr;
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    std::string out(secret);
    // Freed with libsecret's own function, and only after out has its copy.
    secret_password_free(secret);
    return out;
}

bool save(std::string_view name, std::string_view secret) {
    GError* error = nullptr;
    std::string key(name);
    // Success is judged by error alone, so removing a name that was never stored also counts as
    // saved.
    if (secret.empty()) {
        secret_password_clear_sync(secret_schema(), nullptr, &error, "name", key.c_str(), nullptr);
    } else {
        // The C call needs a terminated string, which a string_view does not promise.
        std::string value(secret);
        secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, ("Cuelark " + key).c_str(), value.c_str(), nullptr,
                                   &error, "name", key.c_str(), nullptr);
    }
    bool ok = error == nullptr;
    if (error) g_error_free(error);
    return ok;
}

}  // namespace platform::os_store
