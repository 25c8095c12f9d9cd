#pragma once
// Clang's thread-safety annotations: which mutex guards a member, which locks a function needs. They name
// the mutexes of base/mutex.h (std::mutex is no capability to clang); the thread_safety test compiles the
// core with clang's -Wthread-safety and fails on every access the annotations forbid. Other compilers see
// nothing.
//
//   Mutex mu_;
//   std::vector<Item> items_ VL_GUARDED_BY(mu_);
#if defined(__clang__)
#define VL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VL_THREAD_ANNOTATION(x)
#endif

// The member is read and written only with the mutex held.
#define VL_GUARDED_BY(mu) VL_THREAD_ANNOTATION(guarded_by(mu))
// What the pointer member points to is read and written only with the mutex held.
#define VL_PT_GUARDED_BY(mu) VL_THREAD_ANNOTATION(pt_guarded_by(mu))
// The caller holds the mutexes.
#define VL_REQUIRES(...) VL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller holds the mutexes, at least shared.
#define VL_REQUIRES_SHARED(...) VL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the mutexes (the function takes them).
#define VL_EXCLUDES(...) VL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// For the lock types themselves (base/mutex.h).
#define VL_CAPABILITY(name) VL_THREAD_ANNOTATION(capability(name))
#define VL_SCOPED_CAPABILITY VL_THREAD_ANNOTATION(scoped_lockable)
#define VL_ACQUIRE(...) VL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VL_ACQUIRE_SHARED(...) VL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VL_RELEASE(...) VL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VL_RELEASE_SHARED(...) VL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function's body is not checked: it hands a lock over in a way the analysis cannot follow.
#define VL_NO_THREAD_SAFETY_ANALYSIS VL_THREAD_ANNOTATION(no_thread_safety_analysis)
