// The people on the cards: names, tape colours and groups keyed by card key, and the photo
// map. Kept in memory and refreshed by their writers, so /status never touches the disk.
#pragma once

#include <filesystem>
#include <mutex>

#include "common/json.h"

namespace show {

// The six demo cards that have a demo face, by safe key.
const std::vector<std::string>& demo_face_keys();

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

private:
    static Json _load_map(const std::filesystem::path& file);

    const std::filesystem::path data_dir_;
    const std::filesystem::path resource_dir_;
    std::mutex mutex_;
    Json labels_ = Json::object();   // guarded by mutex_
    Json colors_ = Json::object();
    Json groups_ = Json::object();
    Json photos_ = Json::object();
    Json demo_faces_ = Json::array();
};

}  // namespace show
