// Must not compile under the lock check: the read below does not hold the member's mutex.
#include "common/mutex.h"

struct Counter {
    common::Mutex mutex;
    int value GUARDED_BY(mutex) = 0;
    int read_unlocked() { return value; }
};

int main() {
    Counter c;
    return c.read_unlocked();
}
