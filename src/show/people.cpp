#include "show/people.h"

#include <algorithm>
#include <chrono>

#include "common/settings_file.h"

namespace show {
namespace fs = std::filesystem;

const std::vector<std::string>& demo_face_keys() {
    static const std::vector<std::string> keys = {
        "10_10_21_10_1", "10_10_21_10_2", "10_10_19_78_1", "10_10_19_78_2", "10_10_19_78_3", "10_10_22_30_1",
    };
    return keys;
}

PeopleStore::PeopleStore(fs::path data_dir, fs::path resource_dir)
    : data_dir_(std::move(data_dir)), resource_dir_(std::move(resource_dir)) {}

Json PeopleStore::_load_map(const fs::path& file) {
    Json j = common::read_settings(file);
    return j.is_object() ? j : Json::object();
}

void PeopleStore::load() {
    Json labels = _load_map(data_dir_ / "labels.json");
    Json colors = _load_map(data_dir_ / "colors.json");
    Json groups = _load_map(data_dir_ / "groups.json");
    Json faces = Json::array();
    std::error_code ec;
    for (const auto& key : demo_face_keys())
        if (fs::exists(resource_dir_ / "demo_faces" / (key + ".jpg"), ec)) faces.push_back(key);
    {
        std::lock_guard lock(mutex_);
        labels_ = std::move(labels);
        colors_ = std::move(colors);
        groups_ = std::move(groups);
        demo_faces_ = std::move(faces);
    }
    refresh_photos();
}

void PeopleStore::refresh_photos() {
    Json photos = Json::object();
    std::error_code ec;
    std::vector<std::pair<std::string, int64_t>> found;
    for (fs::directory_iterator it(data_dir_ / "photos", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".jpg" || !it->is_regular_file(ec)) continue;
        auto mtime = fs::last_write_time(p, ec);
        if (ec) continue;
        auto since_epoch = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
        found.emplace_back(p.stem().string(), std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    }
    std::sort(found.begin(), found.end());
    for (auto& [key, t] : found) photos[key] = t;
    std::lock_guard lock(mutex_);
    photos_ = std::move(photos);
}

Json PeopleStore::labels() { std::lock_guard lock(mutex_); return labels_; }
Json PeopleStore::colors() { std::lock_guard lock(mutex_); return colors_; }
Json PeopleStore::groups() { std::lock_guard lock(mutex_); return groups_; }

Json PeopleStore::photos(bool demo) {
    std::lock_guard lock(mutex_);
    Json out = photos_;
    if (demo)
        for (const auto& key : demo_faces_)
            if (!out.contains(key.get<std::string>())) out[key.get<std::string>()] = 1;
    return out;
}

}  // namespace show
