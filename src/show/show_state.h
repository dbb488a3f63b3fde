// The show's change tracking and the open show file: the revision of slow-changing data, the
// unsaved flag and the path of the open show, kept in current_file.json so an unsaved show
// stays marked unsaved across a restart. Also the small show records /status reports.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/mutex.h"

namespace show {

// Threads: none; every call is safe from any thread.
class ChangeTracker {
public:
    explicit ChangeTracker(std::filesystem::path data_dir);

    // Reads current_file.json once at start: an existing path becomes the open file with its
    // stored flag; a vanished path keeps only a stored true flag.
    void recall_file();

    // A change of static data: the revision moves; with mark_dirty the show becomes unsaved
    // (and current_file.json records it when the flag turns on).
    void changed(bool mark_dirty = true);
    // A change that needs saving but not a refetch (a chat message).
    void mark_dirty();
    // Save, open and new show: the open file becomes path (none for a new show), the show is
    // clean, and current_file.json records both.
    void set_file(const std::optional<std::string>& path);
    // The open file is gone (damaged): no open file, and the show is unsaved.
    void lose_file();
    // Puts the unsaved flag back to a value taken earlier (a scene recall never dirties).
    void restore_dirty(bool dirty);

    int64_t static_rev() const { return static_rev_.load(); }
    bool dirty();
    std::optional<std::string> current_file();

private:
    // Runs change under mutex_; when it returns true, current_file.json records the result.
    void _change(const std::function<bool()>& change);

    const std::filesystem::path data_dir_;
    std::atomic<int64_t> static_rev_{1};
    common::Mutex writer_mutex_;   // held across a change and its write, before mutex_
    common::Mutex mutex_;
    bool dirty_ GUARDED_BY(mutex_) = false;
    std::optional<std::string> path_ GUARDED_BY(mutex_);
};

// The active scene {name, n}: both null until a scene is recalled, followed or stored.
Json no_current_scene();

}  // namespace show
