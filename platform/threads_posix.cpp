/*
 * Runs each piece of work on a pthread of its own. start() passes the address of the caller's
 * function to thread_main(), which calls it; join(), which the destructor also runs, waits for the
 * threads and empties the list.
 */
#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelorin::platform {
namespace {

void* thread_main(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

struct thread_group::handle {
  pthread_t thread;
};

thread_group::thread_group() = default;
thread_group::~thread_group() { join(); }

bool thread_group::start(const std::function<void()>& work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);  // the work keeps little on its stack
  auto started = std::make_unique<handle>();
  const bool ok =
      pthread_create(&started->thread, &attributes, thread_main, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (ok) threads_.push_back(std::move(started));
  return ok;
}

void thread_group::join() {
  for (const auto& started : threads_) pthread_join(started->thread, nullptr);
  // Emptied so that the destructor's join() after an explicit one does not join a thread twice.
  threads_.clear();
}

unsigned core_count() {
#if defined(__linux__)
  cpu_set_t set;
  // The affinity mask goes first: a process held to 2 of 16 cores gets 2, where sysconf would
  // count 16.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

void share_memory_arenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace pelorin::platform
