// The remote settings (remote.json): who may recall scenes from outside and how the console
// follower finds its console; the scene owner they give; and the store's copy of them.
#include "common/settings_file.h"
#include "show/scenes.h"
#include "show/scenes_remote.h"

namespace show {
namespace fs = std::filesystem;

namespace {

// The members remote_json writes for the follower's settings.
bool console_member(const std::string& key) {
    static const Json names = [] {
        Json j = Json::object();
        console::store_console_settings(console::ConsoleSettings{}, j);
        return j;
    }();
    return names.contains(key);
}

}  // namespace

RemoteSettings remote_from_json(const Json& file) {
    RemoteSettings r;
    if (!file.is_object()) return r;
    r.allow = file.value("allow", Json(false)) == Json(true);
    r.console = console::console_settings_from(file);
    for (auto it = file.begin(); it != file.end(); ++it)
        if (it.key() != "allow" && it.key() != "source" && !console_member(it.key())) r.other[it.key()] = it.value();
    return r;
}

Json remote_json(const RemoteSettings& r) {
    Json out = Json::object();
    out["allow"] = r.allow;
    console::store_console_settings(r.console, out);
    for (auto it = r.other.begin(); it != r.other.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = it.value();
    return out;
}

RemoteSettings load_remote(const fs::path& data_dir) { return remote_from_json(common::read_settings(data_dir / REMOTE_FILE)); }

std::string scene_owner(const RemoteSettings& r) {
    if (r.allow && r.console.osc && r.console.store) return "console";
    if (r.allow) return "streamdeck";
    return "manual";
}

// ---- remote settings ----

void SceneStore::load_remote() {
    RemoteSettings loaded = show::load_remote(data_dir_);
    std::lock_guard lock(remote_mutex_);
    remote_ = std::move(loaded);
}

RemoteSettings SceneStore::remote() {
    std::lock_guard lock(remote_mutex_);
    return remote_;
}

bool SceneStore::allow_remote() { return remote().allow; }

std::string SceneStore::owner() { return scene_owner(remote()); }

RemoteSettings SceneStore::update_remote(const std::function<void(RemoteSettings&)>& change) {
    std::lock_guard writer(remote_writer_mutex_);   // the saves land in the order of the changes
    RemoteSettings before, copy;
    {
        std::lock_guard lock(remote_mutex_);
        before = remote_;
        change(remote_);
        copy = remote_;
    }
    if (common::write_settings(data_dir_ / REMOTE_FILE, remote_json(copy))) return copy;
    {
        std::lock_guard lock(remote_mutex_);
        remote_ = std::move(before);
    }
    common::throw_last_write_failure();
}

}  // namespace show
