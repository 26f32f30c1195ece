#ifndef TOVRA_TESTING_SANITIZERS_H_
#define TOVRA_TESTING_SANITIZERS_H_

// TOVRA_SANITIZED is 1 in a build with AddressSanitizer or ThreadSanitizer, whose allocators
// and shadow memory make memory figures meaningless; TOVRA_THREAD_SANITIZED is 1 with
// ThreadSanitizer, under which code runs several times slower still. GCC and clang say so
// differently.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVRA_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TOVRA_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVRA_THREAD_SANITIZED 1
#endif
#endif

#endif  // TOVRA_TESTING_SANITIZERS_H_
