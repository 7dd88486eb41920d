/*
 * Asks getentropy for the whole key in one call and, when that fails, mixes clocks, the process id
 * and addresses instead.
 */
#include "platform/random.h"

#include <chrono>
#include <unistd.h>
#if defined(__linux__) || defined(__APPLE__)
#include <sys/random.h>
#endif

namespace pelorin::platform {

std::array<std::uint64_t, 2> random_key() {
  std::array<std::uint64_t, 2> key{};
  if (::getentropy(key.data(), sizeof key) == 0) return key;
  // No source (an old kernel, or a sandbox that filters the call).
  int local = 0;
  key[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 17;
  // Shifts bind before ^: the process id fills the upper half, then a stack address and a code
  // address are mixed in.
  key[1] = static_cast<std::uint64_t>(::getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&local) ^
           reinterpret_cast<std::uintptr_t>(&random_key);
  return key;
}

}  // namespace pelorin::platform
