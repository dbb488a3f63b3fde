// Scenes: numbered pictures of the cards (names, faces, colours, groups and the shared layout)
// that the host, outside surfaces and a console follower recall between acts; and the remote
// settings (remote.json) that decide who may create and recall them.
//
// On disk, in the data folder's "snapshots": index.json (name -> {slug, ts, hidden, n}, member
// order is the index order), one folder per scene with meta.json and photos/, current.json
// (the active scene) and _archive/<time>/ with archived scene sets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "show/scenes_remote.h"

namespace show {

class PeopleStore;
class ChangeTracker;

constexpr size_t SCENE_NAME_MAX = 60;
constexpr size_t SLUG_MAX = 60;
constexpr int64_t UNNUMBERED_SORT = 9999;   // where a scene without a number sorts
inline const char* const SCENES_DIR = "snapshots";

// Letters, digits, "_", space and "-" kept, trimmed, cut to 60; "" is not a name.
std::string clean_scene_name(std::string_view raw);
// The safe key of the name cut to 60, "snapshot" when that is empty. Two names can share one
// ("Act 1", "Act-1"): the store then gives the later scene a folder of its own.
std::string scene_slug(std::string_view name);
// A scene number: a positive whole number (2.0 counts as 2); nullopt for anything else.
std::optional<int64_t> scene_number(const Json& v);
// One more than the highest number of the index; 1 for an empty one.
int64_t next_scene_number(const Json& index);

// The shared card view as the scene store reads and restores it.
struct ViewAccess {
    std::function<Json()> get;
    // Merges a patch by the view rules, saves the view and returns it.
    std::function<Json(const Json& patch)> update;
};

struct RecallResult {
    int status = 404;   // 200, 403 (remote recall off), 404 (no such scene), 500 (load failed)
    std::string name;   // the recalled scene on 200
};

// Threads: request threads and (later) the console follower call it. One store mutex is
// held around every index operation and every recall, so two of them never lose each other's
// change; the active scene and the remote settings have small locks of their own so /status
// never waits for a photo copy. Lock order: the store mutex, then the people store and the
// server state (reached through ViewAccess); neither calls back into the store.
class SceneStore {
public:
    SceneStore(std::filesystem::path data_dir, PeopleStore& people, ChangeTracker& changes, ViewAccess view);

    // Start-up: remote.json, then the active scene when it still exists.
    void load_remote();
    void load_current_scene();

    // A change the store cannot write throws common::WriteError and leaves the index as it
    // was (a recall may have replaced the cards before the failed write).
    Json scene_index();   // the index; {} when it cannot be read
    bool save_scene(const std::string& name);
    bool load_scene(const std::string& name);
    bool delete_scene(const std::string& name);
    bool rename_scene(const std::string& name, const std::string& new_name);
    bool update_scene(const std::string& name);   // re-capture of an existing scene
    void renumber_scenes(const std::vector<std::string>& names);
    // The number of scene folders moved aside; when the archive or the emptied index cannot be
    // written, the folders come back and the index stays.
    int archive_scenes();

    // The scenes for a show file: {name, meta, photos}; photos map safe key -> ref(photo file),
    // leaving out the photos ref could not read.
    Json export_scenes(const std::function<std::optional<std::string>(const std::filesystem::path&)>& ref);
    // Replaces the whole store (archives included) and clears the active scene; returns the
    // number of scenes imported.
    int import_scenes(const Json& scenes, const Json& blobs);

    // {n, name, active} ordered by number; ties keep the index order.
    Json scenes_list();
    // The cleaned name is a scene of the index.
    bool has_scene(const std::string& name);
    bool has_scene_number(int64_t number);
    // Captures the current cards as the scene numbered `number` (the console's numbering wins
    // over the order scenes were made in), named `name` or "Scene N", and makes it active.
    bool console_store(int64_t number, const std::string& name);
    RecallResult remote_recall(std::optional<int64_t> number, const std::optional<std::string>& name);

    // A scene's meta.json; nullopt when the index has no such scene or it cannot be read.
    std::optional<Json> scene_meta(const std::string& name);
    // Changes a scene's meta.json in place (its name and number stay the store's) and marks
    // the show changed; false when there is no such scene. Throws common::WriteError when the
    // file cannot be written (the scene stays as it was).
    bool edit_scene(const std::string& name, const std::function<void(Json& meta)>& edit);

    Json current();   // {name, n}
    // Makes the named scene active with its index number; false when the index has no such
    // scene (nothing changes) or current.json could not be written.
    bool activate(const std::string& name);

    // A member of its own that every scene keeps in meta.json: capture gives it when a scene is
    // saved (null leaves it out); recalled gets it back when a scene is recalled (nullptr for a
    // scene saved without it). Set once, before any thread uses the store.
    void keep_with_scenes(std::string key, std::function<Json()> capture, std::function<void(const Json*)> recalled);

    RemoteSettings remote();
    bool allow_remote();
    std::string owner();
    // Changes the remote settings and saves them; returns the record after the change. When
    // remote.json cannot be written the change is taken back and common::WriteError thrown.
    RemoteSettings update_remote(const std::function<void(RemoteSettings&)>& change);

private:
    std::filesystem::path _folder(const Json& index, const std::string& name) const;
    std::string _free_slug(const Json& index, const std::string& name) const;
    Json _read_index() const;
    void _write_index(const Json& index);   // throws common::WriteError
    bool _load_locked(const std::string& name);
    bool _save_locked(const std::string& name);
    // The members of the scene's meta.json a capture does not build itself go into meta.
    void _keep_written_members(const std::filesystem::path& folder, Json& meta) const;
    // False when current.json could not be written (the active scene is set in memory).
    bool _set_current(const std::optional<std::string>& name, const Json& n);

    // Set in the constructor, then constant.
    const std::filesystem::path data_dir_;
    const std::filesystem::path dir_;
    PeopleStore& people_;
    ChangeTracker& changes_;
    const ViewAccess view_;
    struct Kept {
        std::string key;
        std::function<Json()> capture;
        std::function<void(const Json*)> recalled;
    };
    std::vector<Kept> kept_;   // set before the threads start

    common::Mutex mutex_;   // the store mutex: index, scene folders, archives

    common::Mutex current_mutex_;
    Json current_ GUARDED_BY(current_mutex_);

    common::Mutex remote_writer_mutex_;   // held across a change of remote_ and its save
    common::Mutex remote_mutex_;
    RemoteSettings remote_ GUARDED_BY(remote_mutex_);
};

}  // namespace show
