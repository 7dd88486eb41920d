#pragma once

#include <functional>
#include <memory>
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

// Keeps the C library from giving every thread a memory arena of its own,
// each of which reserves address space, so that a limit on address space
// is spent on data.
void share_memory_arenas();

}  // namespace pelorin::platform
