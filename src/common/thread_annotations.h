// What the compiler checks about locks: which mutex guards a member, which a function needs
// held. clang's -Wthread-safety reads these; every other compiler sees nothing.
#pragma once

#if defined(__clang__)
#define CUELARK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CUELARK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (common::Mutex) or holds one for a scope (common::MutexLock).
#define CAPABILITY(name) CUELARK_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY CUELARK_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with the named mutex held.
#define GUARDED_BY(mutex) CUELARK_THREAD_ANNOTATION(guarded_by(mutex))
// What the member points to is reached only with the named mutex held.
#define PT_GUARDED_BY(mutex) CUELARK_THREAD_ANNOTATION(pt_guarded_by(mutex))
// Lock order: this mutex is taken before (after) the named ones.
#define ACQUIRED_BEFORE(...) CUELARK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CUELARK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the mutex (REQUIRES), must not hold it (EXCLUDES).
#define REQUIRES(...) CUELARK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CUELARK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (releases) the mutex and returns with it held (not held).
#define ACQUIRE(...) CUELARK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CUELARK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CUELARK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) CUELARK_THREAD_ANNOTATION(lock_returned(x))
// Tells the checker the mutex is held where it cannot see it (checked by nothing).
#define ASSERT_CAPABILITY(x) CUELARK_THREAD_ANNOTATION(assert_capability(x))

// For the rare function whose locking the checker cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS CUELARK_THREAD_ANNOTATION(no_thread_safety_analysis)
