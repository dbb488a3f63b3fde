// The people on the cards: names, tape colours and groups keyed by card key, and the photo
// map. Kept in memory and refreshed by their writers, so /status never touches the disk.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace show {

struct DemoFace {
    const char* safe_key;
    const char* file;   // in the resource folder's demo_faces
};

// The demo cards that have a face picture.
const std::vector<DemoFace>& demo_faces();

// Threads: none; every call is safe from any thread.
class PeopleStore {
public:
    PeopleStore(std::filesystem::path data_dir, std::filesystem::path resource_dir);

    void load();   // labels.json, colors.json, groups.json and the photos folder
    Json labels();
    Json colors();
    Json groups();
    // Safe key -> whole-second modification time of the stored photo; in demo mode every
    // demo face without a stored photo is added with 1.
    Json photos(bool demo);
    void refresh_photos();   // after a photo is written or removed

    // The stored photo of a safe key, else (in demo mode) its demo face; nullopt when neither
    // exists. A stored file that cannot be read throws, as a failure of the caller.
    std::optional<std::string> photo_bytes(const std::string& safe_key, bool demo);

private:
    static Json _load_map(const std::filesystem::path& file);

    const std::filesystem::path data_dir_;
    const std::filesystem::path resource_dir_;
    std::mutex mutex_;
    Json labels_ = Json::object();   // guarded by mutex_
    Json colors_ = Json::object();
    Json groups_ = Json::object();
    Json photos_ = Json::object();
};

}  // namespace show
