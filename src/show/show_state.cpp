#include "show/show_state.h"

#include "common/settings_file.h"

namespace show {
namespace fs = std::filesystem;

ChangeTracker::ChangeTracker(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

void ChangeTracker::recall_file() {
    Json file = common::read_settings(data_dir_ / "current_file.json");
    if (!file.is_object()) return;
    bool stored_dirty = file.value("dirty", Json(false)) == Json(true);
    Json path = file.value("path", Json());
    std::error_code ec;
    std::lock_guard lock(mutex_);
    if (path.is_string() && fs::is_regular_file(path.get<std::string>(), ec)) {
        path_ = path.get<std::string>();
        dirty_ = stored_dirty;
    } else if (stored_dirty) {
        dirty_ = true;
    }
}

void ChangeTracker::_remember_file(const std::optional<std::string>& path, bool dirty) {
    Json rec = Json::object();
    rec["path"] = path ? Json(*path) : Json(nullptr);
    rec["dirty"] = dirty;
    common::write_settings(data_dir_ / "current_file.json", rec);   // failures ignored
}

void ChangeTracker::changed(bool mark_dirty) {
    ++static_rev_;
    if (mark_dirty) this->mark_dirty();
}

void ChangeTracker::mark_dirty() {
    std::optional<std::string> path;
    {
        std::lock_guard lock(mutex_);
        if (dirty_) return;
        dirty_ = true;
        path = path_;
    }
    _remember_file(path, true);
}

void ChangeTracker::set_file(const std::optional<std::string>& path) {
    {
        std::lock_guard lock(mutex_);
        path_ = path;
        dirty_ = false;
    }
    _remember_file(path, false);
}

void ChangeTracker::restore_dirty(bool dirty) {
    std::optional<std::string> path;
    {
        std::lock_guard lock(mutex_);
        if (dirty_ == dirty) return;
        dirty_ = dirty;
        path = path_;
    }
    _remember_file(path, dirty);
}

bool ChangeTracker::dirty() {
    std::lock_guard lock(mutex_);
    return dirty_;
}

std::optional<std::string> ChangeTracker::current_file() {
    std::lock_guard lock(mutex_);
    return path_;
}

Json no_current_scene() {
    Json j = Json::object();
    j["name"] = nullptr;
    j["n"] = nullptr;
    return j;
}

}  // namespace show
