// The remote settings (remote.json): who may recall scenes from outside and how the console
// follower finds its console; and the scene owner they give.
#include "common/settings_file.h"
#include "show/scenes.h"

namespace show {
namespace fs = std::filesystem;

Json default_remote() {
    Json r = Json::object();
    r["allow"] = false;
    r["osc"] = false;
    r["osc_addr"] = "";
    r["osc_mode"] = "poll";
    r["osc_listen_port"] = 10023;
    r["osc_scene_addr"] = "";
    r["osc_store"] = false;
    r["osc_name"] = "";
    r["osc_offset"] = nullptr;   // not stored: the console follower uses its transport's default
    r["osc_family"] = "";
    r["osc_subscribe"] = "/xremote";
    return r;
}

Json load_remote(const fs::path& data_dir) {
    Json file = common::read_settings(data_dir / "remote.json");
    Json out = file.is_object() ? file : Json::object();
    out.erase("source");
    Json defaults = default_remote();
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = it.value();
    return out;
}

std::string scene_owner(const Json& remote) {
    auto on = [&](const char* key) { return remote.is_object() && remote.value(key, Json(false)) == Json(true); };
    if (on("allow") && on("osc") && on("osc_store")) return "console";
    if (on("allow")) return "streamdeck";
    return "manual";
}

// ---- remote settings ----

void SceneStore::load_remote() {
    Json loaded = show::load_remote(data_dir_);
    std::lock_guard lock(remote_mutex_);
    remote_ = std::move(loaded);
}

Json SceneStore::remote() {
    std::lock_guard lock(remote_mutex_);
    return remote_;
}

bool SceneStore::allow_remote() { return remote().value("allow", Json(false)) == Json(true); }

std::string SceneStore::owner() { return scene_owner(remote()); }

Json SceneStore::update_remote(const std::function<void(Json&)>& change) {
    std::lock_guard writer(remote_writer_mutex_);   // the saves land in the order of the changes
    Json before, copy;
    {
        std::lock_guard lock(remote_mutex_);
        before = remote_;
        change(remote_);
        copy = remote_;
    }
    if (common::write_settings(data_dir_ / "remote.json", copy)) return copy;
    {
        std::lock_guard lock(remote_mutex_);
        remote_ = std::move(before);
    }
    common::throw_last_write_failure();
}

}  // namespace show
