#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pelorin::platform {

// Threads that run one piece of work each until it returns. Where the host
// will not start a thread, start() says so and the caller does with fewer.
class thread_group {
 public:
  thread_group();
  thread_group(const thread_group&) = delete;
  thread_group& operator=(const thread_group&) = delete;
  ~thread_group();

  // `work` must outlive the thread.
  bool start(const std::function<void()>& work);
  void join();

 private:
  struct handle;
  std::vector<std::unique_ptr<handle>> threads_;
};

// The number of cores the process may use.
unsigned core_count();

// Takes `lock` into `hold` (which must not own it yet), trying for a moment
// first without sleeping where the process has more than one core. For a
// lock that many threads each take for a few hundred nanoseconds at a time
// (the writers' queue, their table of directories), a sleep and a wake-up
// take far longer than the wait: on 15 cores a run of 20,000 small files
// slept 6,861 times on them, and 1,011 times spinning first. On one core
// the holder cannot run while this thread spins, so it sleeps at once.
void lock_soon(std::unique_lock<std::mutex>& hold);
// The same, for a new hold of `lock`.
std::unique_lock<std::mutex> lock_soon(std::mutex& lock);

// Keeps the C library from giving every thread a memory arena of its own,
// each of which reserves address space, so that a limit on address space
// is spent on data.
void share_memory_arenas();

}  // namespace pelorin::platform
