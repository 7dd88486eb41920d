#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace pelorin::platform {
namespace {

void* thread_main(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

void run_on_threads(unsigned count, const std::function<void()>& work) {
  std::vector<pthread_t> started;
  // The work keeps little on its stack.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  for (unsigned i = 1; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, thread_main, const_cast<std::function<void()>*>(&work)) != 0) break;
    started.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  work();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
}

unsigned core_count() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace pelorin::platform
