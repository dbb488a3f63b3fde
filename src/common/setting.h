// One settings record kept in memory and in its file: the value, its lock and how it is read
// and written. Readers get a copy and never wait for a disk write; a change runs under the
// record's own writer lock with its save inside, so the saves of a record reach the disk in
// the order of its changes. A change whose save fails is taken back: the record in memory is
// always the one its file holds.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "common/mutex.h"

namespace common {

// Threads: any.
template <typename T>
class Setting {
public:
    using Load = std::function<T()>;
    // Writes the record's file; false when it could not.
    using Save = std::function<bool(const T&)>;

    // Without load the record keeps its initial value; without save it lives in memory only.
    explicit Setting(T initial, Load load = {}, Save save = {})
        : load_(std::move(load)), save_(std::move(save)), value_(std::move(initial)) {}

    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    // Reads the file (a loader keeps its defaults on any failure); returns what it read.
    T load() {
        if (!load_) return get();
        T loaded = load_();
        std::lock_guard lock(mutex_);
        value_ = loaded;
        return loaded;
    }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Stores value and saves it; false when the file could not be written (the record then
    // keeps its old value).
    bool set(T value) {
        std::lock_guard writer(writer_mutex_);
        T before;
        {
            std::lock_guard lock(mutex_);
            before = std::exchange(value_, value);
        }
        if (!save_ || save_(value)) return true;
        std::lock_guard lock(mutex_);
        value_ = std::move(before);
        return false;
    }

    // Read-modify-write: change(value) edits the record in place and returns whether to save
    // it (false leaves the file as it is). Returns the record after the change; saved (when
    // given) tells whether it was written. A failed save takes the change back and returns the
    // record as it was.
    T update(const std::function<bool(T&)>& change, bool* saved = nullptr) {
        std::lock_guard writer(writer_mutex_);
        T before, copy;
        bool write = false;
        {
            std::lock_guard lock(mutex_);
            before = value_;
            write = change(value_);
            copy = value_;
        }
        bool ok = write && (save_ ? save_(copy) : true);
        if (saved) *saved = ok;
        if (write && !ok) {
            std::lock_guard lock(mutex_);
            value_ = before;
            return before;
        }
        return copy;
    }

private:
    Load load_;
    Save save_;
    common::Mutex writer_mutex_;    // taken before mutex_, held across a change and its save
    mutable common::Mutex mutex_;   // guards value_
    T value_ GUARDED_BY(mutex_);
};

}  // namespace common
