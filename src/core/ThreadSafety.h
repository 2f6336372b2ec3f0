#pragma once
// Clang's thread-safety annotations: what a mutex guards, what a function
// needs held, and in which order mutexes are taken. Checked by clang with
// -Wthread-safety; empty for other compilers.
#if defined(__clang__)
#define QUILLON_TSA(x) __attribute__((x))
#else
#define QUILLON_TSA(x)
#endif

// A type that is a lock ("mutex").
#define QUILLON_CAPABILITY(name) QUILLON_TSA(capability(name))
// An RAII type that holds a lock for its lifetime.
#define QUILLON_SCOPED_CAPABILITY QUILLON_TSA(scoped_lockable)
// The member is read and written only with the mutex held.
#define QUILLON_GUARDED_BY(mutex) QUILLON_TSA(guarded_by(mutex))
// What the pointer points to is guarded by the mutex.
#define QUILLON_PT_GUARDED_BY(mutex) QUILLON_TSA(pt_guarded_by(mutex))
// Lock order: this mutex is taken only after (or before) the named ones.
#define QUILLON_ACQUIRED_AFTER(...) QUILLON_TSA(acquired_after(__VA_ARGS__))
#define QUILLON_ACQUIRED_BEFORE(...) QUILLON_TSA(acquired_before(__VA_ARGS__))
// The caller must hold (or must not hold) the mutex.
#define QUILLON_REQUIRES(...) QUILLON_TSA(requires_capability(__VA_ARGS__))
#define QUILLON_EXCLUDES(...) QUILLON_TSA(locks_excluded(__VA_ARGS__))
// The function takes or lets go of the mutex.
#define QUILLON_ACQUIRE(...) QUILLON_TSA(acquire_capability(__VA_ARGS__))
#define QUILLON_RELEASE(...) QUILLON_TSA(release_capability(__VA_ARGS__))
#define QUILLON_TRY_ACQUIRE(...) QUILLON_TSA(try_acquire_capability(__VA_ARGS__))
// The same for a lock that many readers may hold at once.
#define QUILLON_ACQUIRE_SHARED(...) QUILLON_TSA(acquire_shared_capability(__VA_ARGS__))
#define QUILLON_RELEASE_SHARED(...) QUILLON_TSA(release_shared_capability(__VA_ARGS__))
#define QUILLON_TRY_ACQUIRE_SHARED(...) QUILLON_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define QUILLON_REQUIRES_SHARED(...) QUILLON_TSA(requires_shared_capability(__VA_ARGS__))
// A scoped lock's end, whether it held the mutex alone or shared.
#define QUILLON_RELEASE_GENERIC(...) QUILLON_TSA(release_generic_capability(__VA_ARGS__))
// The function checks at run time that the mutex is held.
#define QUILLON_ASSERT_CAPABILITY(x) QUILLON_TSA(assert_capability(x))
#define QUILLON_RETURN_CAPABILITY(x) QUILLON_TSA(lock_returned(x))
// For the few places the analysis cannot follow; say why beside it.
#define QUILLON_NO_THREAD_SAFETY_ANALYSIS QUILLON_TSA(no_thread_safety_analysis)
