#include "show/people.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/settings_file.h"

namespace show {
namespace fs = std::filesystem;

const std::vector<DemoFace>& demo_faces() {
    static const std::vector<DemoFace> faces = {
        {"10_10_21_10_1", "vox1.jpg"}, {"10_10_21_10_2", "vox2.jpg"},   {"10_10_19_78_1", "keys.jpg"},
        {"10_10_19_78_2", "guitar.jpg"}, {"10_10_19_78_3", "bass.jpg"}, {"10_10_22_30_1", "host.jpg"},
    };
    return faces;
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
    {
        std::lock_guard lock(mutex_);
        labels_ = std::move(labels);
        colors_ = std::move(colors);
        groups_ = std::move(groups);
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
        for (const auto& face : demo_faces())
            if (!out.contains(face.safe_key)) out[face.safe_key] = 1;
    return out;
}

std::optional<std::string> PeopleStore::photo_bytes(const std::string& safe_key, bool demo) {
    if (safe_key.empty()) return std::nullopt;
    std::error_code ec;
    fs::path stored = data_dir_ / "photos" / (safe_key + ".jpg");
    if (fs::is_regular_file(stored, ec)) {
        auto bytes = common::read_file(stored);
        if (!bytes) throw std::runtime_error("cannot read " + stored.string());
        return bytes;
    }
    if (!demo) return std::nullopt;
    for (const auto& face : demo_faces())
        if (safe_key == face.safe_key) return common::read_file(resource_dir_ / "demo_faces" / face.file);
    return std::nullopt;
}

}  // namespace show
