// Preloaded into the server by the start-up tests to play a process at its limit on
// threads: with TABLEGATE_TEST_THREADS=N set, the first N threads the process starts are
// started as usual, and every one after them fails with EAGAIN, as pthread_create fails
// under RLIMIT_NPROC or a container's limit on tasks.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long allowed() {
  const char* text = std::getenv("TABLEGATE_TEST_THREADS");
  return text == nullptr ? -1 : std::atol(text);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  static const long limit = allowed();
  static std::atomic<long> started{0};
  if (limit >= 0 && started.fetch_add(1) >= limit) return EAGAIN;
  return real(thread, attr, start, arg);
}
