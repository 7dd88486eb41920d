/*
 * Runs each piece of work on a Win32 thread: start() hands the caller's function by address to
 * thread_main(), and join() waits for each thread.
 */
#include "platform/threads.h"

#include <windows.h>

namespace pelorin::platform {
namespace {

DWORD WINAPI thread_main(LPVOID work) {
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}

}  // namespace

struct thread_group::handle {
  HANDLE thread;
};

thread_group::thread_group() = default;
thread_group::~thread_group() { join(); }

bool thread_group::start(const std::function<void()>& work) {
  // With this flag the 256 KiB is the stack's reserved size; without it, only the part committed
  // at first.
  HANDLE thread = CreateThread(nullptr, 256 * 1024, thread_main, const_cast<std::function<void()>*>(&work),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  threads_.push_back(std::make_unique<handle>(handle{thread}));
  return true;
}

void thread_group::join() {
  for (const auto& started : threads_) {
    WaitForSingleObject(started->thread, INFINITE);
    // Closed only after the wait; the list is then emptied, so a second join() closes nothing
    // twice.
    CloseHandle(started->thread);
  }
  threads_.clear();
}

unsigned core_count() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

void share_memory_arenas() {}  // the Windows heap is shared already

}  // namespace pelorin::platform
