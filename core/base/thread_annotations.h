#pragma once
// Clang's thread-safety annotations: which mutex guards a member, which locks a function needs. Clang
// checks them with -Wthread-safety; other compilers see nothing.
//
//   std::mutex mu_;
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
// The caller must not hold the mutexes (the function takes them).
#define VL_EXCLUDES(...) VL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
