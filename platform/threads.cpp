#include "platform/threads.h"

#include <pthread.h>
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
  for (unsigned i = 1; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_main, const_cast<std::function<void()>*>(&work)) != 0) break;
    started.push_back(thread);
  }
  work();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
}

unsigned core_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace pelorin::platform
