#include "common/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whether another thread could take the mutex now.
bool free_elsewhere(common::Mutex& mutex) {
    return std::async(std::launch::async, [&] {
               if (!mutex.try_lock()) return false;
               mutex.unlock();
               return true;
           })
        .get();
}

TEST(Mutex, EachScopedLockHoldsItUntilItsScopeEndsOrItUnlocks) {
    common::Mutex mutex;
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(free_elsewhere(mutex));
    }
    EXPECT_TRUE(free_elsewhere(mutex));
    {
        common::MutexLock lock(mutex);
        EXPECT_FALSE(free_elsewhere(mutex));
        lock.unlock();
        EXPECT_TRUE(free_elsewhere(mutex));
        lock.lock();
        EXPECT_FALSE(free_elsewhere(mutex));
    }
    EXPECT_TRUE(free_elsewhere(mutex));
}

// A waiter gives the mutex back while it waits, so the thread that sets the flag can take it;
// the wait ends on the flag, long before its limit.
TEST(Mutex, AConditionWaitThroughTheLockLetsTheNotifierIn) {
    struct Flag {
        common::Mutex mutex;
        bool set GUARDED_BY(mutex) = false;
        void raise() {
            std::lock_guard lock(mutex);
            set = true;
        }
    };
    {
        Flag flag;
        std::condition_variable cv;
        std::jthread notifier([&] {
            flag.raise();
            cv.notify_all();
        });
        common::MutexLock lock(flag.mutex);
        EXPECT_TRUE(cv.wait_for(lock.native(), 60s, [&]() REQUIRES(flag.mutex) { return flag.set; }));
    }
    {
        Flag flag;
        std::condition_variable_any cv;
        std::stop_source stop;
        std::jthread notifier([&] {
            flag.raise();
            cv.notify_all();
        });
        common::MutexLock lock(flag.mutex);
        EXPECT_TRUE(cv.wait_for(lock, stop.get_token(), 60s, [&]() REQUIRES(flag.mutex) { return flag.set; }));
    }
}

}  // namespace
