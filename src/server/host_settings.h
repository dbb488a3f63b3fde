// Host-wide settings the page reads: the host label and the shared card view.
#pragma once

#include <filesystem>
#include <optional>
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

namespace server {

constexpr size_t VIEW_KEYS_MAX = 512;
constexpr size_t JSON_BODY_MAX = 200000;

// A view key: 1 to 64 characters, each a letter or digit (any script), "_", ".", ":", "*", "-".
bool view_key_ok(const Json& key);

// Merges a patch into view by the view rules (allowed sizes and sort modes, type filter,
// order and hidden lists of valid keys cut to 512). Returns false when the patch is not an
// object (nothing changes).
bool merge_view_patch(Json& view, const Json& patch);

// True unless update.json says {"on": false}.
bool load_update_pref(const std::filesystem::path& data_dir);

// Writes {"name": label} / {"on": on}; false when the file cannot be written.
bool save_host_label_file(const std::filesystem::path& data_dir, const std::string& label);
bool save_update_pref(const std::filesystem::path& data_dir, bool on);

// The pairing token of remote_token.json when it is text of 16 characters or more; otherwise
// a new one, written like every settings file (temporary, rename), so a crash in the write
// never leaves a file that unpairs every phone. Throws common::WriteError when the new token
// cannot be kept (a folder that cannot be written does not start).
std::string load_pairing_token(const std::filesystem::path& data_dir);

// The text of the named document ("guide", "privacy", "eula"), read anew from the resource
// folder; nullopt for another name or an unreadable file.
std::optional<std::string> read_doc(const std::filesystem::path& resource_dir, const std::string& name);

}  // namespace server
