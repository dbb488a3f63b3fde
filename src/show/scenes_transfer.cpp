// The scene store's part of a show file: every scene with its photos out, and a file's
// scenes in place of the store's.
#include "common/clock.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "show/photo_blobs.h"
#include "show/scenes.h"
#include "show/show_values.h"

namespace show {
namespace fs = std::filesystem;

namespace {
const char* const META_FILE = "meta.json";
}  // namespace

// Walks the index under the store's lock and reads each scene's meta and photo list from its own
// folder. The exported name is the index key, whatever the meta says. Photo bytes are not copied
// here: ref turns each path into the reference that import_scenes later resolves against blobs.
Json SceneStore::export_scenes(const std::function<std::optional<std::string>(const fs::path&)>& ref) {
    std::lock_guard lock(mutex_);
    Json index = _read_index();
    Json out = Json::array();
    for (auto it = index.begin(); it != index.end(); ++it) {
        fs::path folder = _folder(index, it.key());
        Json meta = common::read_settings(folder / META_FILE);
        // A scene whose meta does not read as an object is left out, so the result can be shorter
        // than the index.
        if (!meta.is_object()) continue;
        Json photos = Json::object();
        // A photo for which ref gives nothing is dropped alone; its scene is still exported.
        for (const auto& [key, path] : list_jpgs(folder / "photos"))
            if (auto reference = ref(path)) photos[key] = std::move(*reference);
        Json scene = Json::object();
        scene["name"] = it.key();
        scene["meta"] = std::move(meta);
        scene["photos"] = std::move(photos);
        out.push_back(std::move(scene));
    }
    return out;
}

// Empties the store first, then rebuilds folders and index entry by entry. Returns the number of
// distinct names, not of entries: two entries both cleaned to "Act 1" count as 1.
int SceneStore::import_scenes(const Json& scenes, const Json& blobs) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_, ec);
    // The folder of the current scene has just been removed; ShowFiles activates the file's
    // current scene after this returns.
    _set_current(std::nullopt, Json());
    Json index = Json::object();
    const double now = common::now_epoch();
    if (scenes.is_array()) {
        for (const auto& scene : scenes) {
            try {
                if (!scene.is_object()) continue;
                std::string name = clean_scene_name(json_text(scene.value("name", Json())));
                if (name.empty()) continue;
                Json meta = scene.value("meta", Json());
                if (!meta.is_object()) meta = Json::object();
                meta["name"] = name;
                auto n = scene_number(meta.value("n", Json()));
                // The index holds just the scenes taken so far, each with its n, so the number
                // follows from those.
                if (!n) n = next_scene_number(index);
                meta["n"] = *n;
                // A name already taken in this import gets its own folder again; a new name gets a
                // free slug.
                std::string slug = index.contains(name) ? _folder(index, name).filename().string() : _free_slug(index, name);
                fs::path folder = dir_ / slug;
                fs::create_directories(folder / "photos", ec);
                remove_jpgs(folder / "photos");   // a repeated name replaces the earlier scene
                common::keep_settings(folder / META_FILE, meta);
                Json photos = scene.value("photos", Json());
                if (photos.is_object()) {
                    for (auto p = photos.begin(); p != photos.end(); ++p) {
                        std::string key = common::safe_key(p.key());
                        if (key.empty()) continue;
                        fs::path file = folder / "photos" / (key + ".jpg");
                        // A photo that does not decode is skipped, while a failed write ends the
                        // whole import.
                        if (auto bytes = decode_photo(*p, blobs); bytes && !write_file_atomic(file, *bytes))
                            common::throw_write_failure(file);
                    }
                }
                Json ts = meta.value("ts", Json());
                Json entry = Json::object();
                entry["slug"] = slug;
                entry["ts"] = ts.is_number() ? ts : Json(now);
                Json hidden = meta.value("hidden", Json());
                // The index carries just the count: three hidden entries give 3.
                entry["hidden"] = hidden.is_array() ? hidden.size() : 0;
                entry["n"] = *n;
                // Entered last, so an entry that throws earlier adds nothing to the index.
                index[name] = entry;
            } catch (const common::WriteError&) {
                throw;   // the disk, not the entry: the rest would fail the same way
            } catch (const std::exception&) {
                // a damaged entry is skipped; the rest still imports
            }
        }
    }
    _write_index(index);
    return static_cast<int>(index.size());
}

}  // namespace show
