#include "platform/threads.h"

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace pelorin::platform {
namespace {

// Tells the core that this thread waits: another thread on it runs the
// faster, and the wait costs less power.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Tries for about as long as a few hundred nanoseconds of work under the lock.
constexpr int spins = 128;

}  // namespace

void lock_soon(std::unique_lock<std::mutex>& hold) {
  static const bool spin_pays = core_count() > 1;
  if (spin_pays) {
    for (int i = 0; i < spins; ++i) {
      if (hold.try_lock()) return;
      spin_pause();
    }
  }
  hold.lock();
}

std::unique_lock<std::mutex> lock_soon(std::mutex& lock) {
  std::unique_lock<std::mutex> hold(lock, std::defer_lock);
  lock_soon(hold);
  return hold;
}

}  // namespace pelorin::platform
