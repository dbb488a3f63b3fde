// A mutex and its scoped locks that the compiler's lock check understands: std::mutex with the
// annotations libstdc++ lacks, nothing more.
#pragma once

#include <mutex>

#include "common/thread_annotations.h"

namespace common {

// Threads: any; as std::mutex.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // For a condition variable's wait through MutexLock::native().
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex from construction to the end of its scope, or to unlock(). It can be handed
// to std::condition_variable_any's waits as it is, and to std::condition_variable's through
// native(); a wait gives the mutex back before it returns. A predicate that reads guarded
// members says so: [this]() REQUIRES(mutex_) { return ready_; }.
// Threads: the thread that made it.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace common

// std::lock_guard over a common::Mutex is a checked scope too, so the plain form
// `std::lock_guard lock(mutex_);` needs no wrapper of its own.
template <>
class SCOPED_CAPABILITY std::lock_guard<common::Mutex> {
public:
    using mutex_type = common::Mutex;
    explicit lock_guard(common::Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    lock_guard(common::Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
    ~lock_guard() RELEASE() { mutex_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    common::Mutex& mutex_;
};
