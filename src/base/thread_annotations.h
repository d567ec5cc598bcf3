// Clang's thread-safety annotations (-Wthread-safety), after leveldb's port/thread_annotations.h.
// They let the compiler check that a field is only touched with its mutex held and that a
// "...Locked" function is only called with it held. Other compilers see empty macros.
#pragma once

#if defined(__clang__)
#define TAVLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVLO_THREAD_ANNOTATION(x)
#endif

// A type that acts as a lock (our Mutex).
#define CAPABILITY(x) TAVLO_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (our MutexLock).
#define SCOPED_CAPABILITY TAVLO_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with `x` held.
#define GUARDED_BY(x) TAVLO_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points at is read and written only with `x` held.
#define PT_GUARDED_BY(x) TAVLO_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken after / before the named ones.
#define ACQUIRED_AFTER(...) TAVLO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TAVLO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller must hold / must not hold the named locks.
#define REQUIRES(...) TAVLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAVLO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes / releases the named locks (the object itself when none are named).
#define ACQUIRE(...) TAVLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns the named lock.
#define RETURN_CAPABILITY(x) TAVLO_THREAD_ANNOTATION(lock_returned(x))
// Asserts at run time that the lock is held; the analysis then takes it as held.
#define ASSERT_CAPABILITY(x) TAVLO_THREAD_ANNOTATION(assert_capability(x))
// Turns the analysis off for one function; say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS TAVLO_THREAD_ANNOTATION(no_thread_safety_analysis)
