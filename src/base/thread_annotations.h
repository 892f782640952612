// Clang's thread-safety annotations (-Wthread-safety). Other compilers see nothing. They let the
// compiler check the lock contract written in each header: which mutex guards which field and
// which functions must be called with a lock held.
#pragma once

#if defined(__clang__)
#define VOK_TSA(x) __attribute__((x))
#else
#define VOK_TSA(x)
#endif

#define CAPABILITY(x) VOK_TSA(capability(x))
#define SCOPED_CAPABILITY VOK_TSA(scoped_lockable)
#define GUARDED_BY(x) VOK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VOK_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VOK_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VOK_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VOK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VOK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VOK_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VOK_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VOK_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VOK_TSA(lock_returned(x))
#define ASSERT_CAPABILITY(x) VOK_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS VOK_TSA(no_thread_safety_analysis)
