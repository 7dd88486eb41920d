#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace pelorin {
namespace {

// Threads that add to one count under the lock, taking it both ways and
// letting it go and taking it again as the writers do: no addition is lost
// and no two threads hold it at once, so that the lock is really held
// whether the spin or the sleep got it.
TEST(LockSoon, EveryHoldIsTheOnlyOne) {
  std::mutex lock;
  long count = 0;
  std::atomic<int> holders{0};
  std::atomic<bool> shared{false};
  constexpr int threads = 6, rounds = 20000;
  const auto under_lock = [&](std::unique_lock<std::mutex>& hold) {
    if (!hold.owns_lock() || holders.fetch_add(1) != 0) shared = true;
    ++count;
    holders.fetch_sub(1);
  };
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::unique_lock<std::mutex> hold = platform::lock_soon(lock);
        under_lock(hold);
        hold.unlock();
        platform::lock_soon(hold);
        under_lock(hold);
      }
    });
  }
  for (std::thread& t : running) t.join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(count, 2L * threads * rounds);
}

// A lock held elsewhere is waited for, not taken beside its holder.
TEST(LockSoon, WaitsForAHolderThatStays) {
  std::mutex lock;
  std::unique_lock<std::mutex> held(lock);
  std::atomic<bool> taken{false};
  std::thread other([&] {
    const std::unique_lock<std::mutex> hold = platform::lock_soon(lock);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  held.unlock();
  other.join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace pelorin
