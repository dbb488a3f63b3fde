/*
 * Tracks whether the show has unsaved changes and which file is open, and mirrors both in
 * current_file.json. The setters for that pair go through _change, which alters it under mutex_
 * and writes the file after releasing that lock. recall_file reads the pair back at start and
 * writes nothing. The revision counter is a separate atomic that is not stored.
 */
#include "show/show_state.h"

#include "common/settings_file.h"

namespace show {
namespace fs = std::filesystem;

ChangeTracker::ChangeTracker(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

void ChangeTracker::recall_file() {
    Json file = common::read_settings(data_dir_ / "current_file.json");
    if (!file.is_object()) return;
    // Comparing with Json(true) accepts just a real boolean, so a stored 1 or "true" counts as not
    // dirty and does not throw.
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

// The writer lock spans the change and the write, so the file always ends with the latest
// pair even when two threads change it; readers only wait for mutex_.
void ChangeTracker::_change(const std::function<bool()>& change) {
    std::lock_guard writer(writer_mutex_);
    Json rec = Json::object();
    {
        std::lock_guard lock(mutex_);
        if (!change()) return;
        rec["path"] = path_ ? Json(*path_) : Json(nullptr);
        rec["dirty"] = dirty_;
    }
    common::write_settings(data_dir_ / "current_file.json", rec);   // failures ignored
}

void ChangeTracker::changed(bool mark_dirty) {
    // The revision moves even when the show is already unsaved, since mark_dirty may return early.
    ++static_rev_;
    if (mark_dirty) this->mark_dirty();
}

void ChangeTracker::mark_dirty() {
    {
        std::lock_guard lock(mutex_);
        if (dirty_) return;   // the common case: no file lock, no write
    }
    _change([this]() REQUIRES(mutex_) {
        // Tested again because another thread may have set the flag after the check above released
        // the lock. Returning false skips the write.
        if (dirty_) return false;
        dirty_ = true;
        return true;
    });
}

void ChangeTracker::set_file(const std::optional<std::string>& path) {
    _change([&]() REQUIRES(mutex_) {
        path_ = path;
        dirty_ = false;
        return true;
    });
}

void ChangeTracker::lose_file() {
    _change([&]() REQUIRES(mutex_) {
        path_.reset();
        dirty_ = true;
        return true;
    });
}

void ChangeTracker::restore_dirty(bool dirty) {
    _change([&]() REQUIRES(mutex_) {
        if (dirty_ == dirty) return false;
        dirty_ = dirty;
        return true;
    });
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
