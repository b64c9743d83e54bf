#pragma once
// Lock annotations that clang's thread-safety analysis checks (-Wthread-safety; scripts/
// thread-safety runs it over src/ in CI). Other compilers see nothing: the macros expand to
// nothing there.
//
//   int count_ GUARDED_BY(mu_);              // read or written only with mu_ held
//   Node* head_ PT_GUARDED_BY(mu_);          // the pointee is guarded, not the pointer
//   void grow_locked() REQUIRES(mu_);        // the caller holds mu_
//   void refresh() EXCLUDES(mu_);            // takes mu_ itself: the caller must not hold it
//
// Only types marked CAPABILITY can be named as locks: std::mutex and std::shared_mutex of
// libstdc++ carry no annotations, so guarded data sits behind the wrappers of support/mutex.h (or
// ReadMostlyLock). Where the analysis cannot follow a hold (a guard moved into another object, a
// lock taken on the caller's behalf through a callback), a function opts out with
// NO_THREAD_SAFETY_ANALYSIS and a one-line comment that says why.
//
// gRPC's headers bring abseil's older annotation macros, some of the same names and meaning
// (GUARDED_BY, NO_THREAD_SAFETY_ANALYSIS, ...): a name already defined is kept.

#if defined(__clang__)
#define KIVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIVO_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) KIVO_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY KIVO_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) KIVO_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) KIVO_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) KIVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) KIVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef REQUIRES
#define REQUIRES(...) KIVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) KIVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) KIVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) KIVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) KIVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) KIVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_GENERIC
#define RELEASE_GENERIC(...) KIVO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) KIVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE_SHARED
#define TRY_ACQUIRE_SHARED(...) KIVO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) KIVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) KIVO_THREAD_ANNOTATION(assert_capability(x))
#endif
#ifndef ASSERT_SHARED_CAPABILITY
#define ASSERT_SHARED_CAPABILITY(x) KIVO_THREAD_ANNOTATION(assert_shared_capability(x))
#endif
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) KIVO_THREAD_ANNOTATION(lock_returned(x))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS KIVO_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
