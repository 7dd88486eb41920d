/*
 * Builds the key from four rand_s calls of 32 bits each, and falls back to clocks, the process id
 * and addresses if one of them fails.
 */
#define _CRT_RAND_S  // before stdlib.h: rand_s, from the system's own generator
#include "platform/random.h"

#include <chrono>
#include <cstdlib>
#include <windows.h>

namespace pelorin::platform {

std::array<std::uint64_t, 2> random_key() {
  std::array<std::uint64_t, 2> key{};
  bool got = true;
  for (std::uint64_t& word : key) {
    unsigned int high = 0, low = 0;
    // Once a call fails, got stays false and && skips the remaining calls; both words are then
    // overwritten below.
    got = got && rand_s(&high) == 0 && rand_s(&low) == 0;
    word = std::uint64_t{high} << 32 | low;
  }
  if (got) return key;
  int local = 0;
  key[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 17;
  key[1] = std::uint64_t{GetCurrentProcessId()} << 32 ^ reinterpret_cast<std::uintptr_t>(&local) ^
           reinterpret_cast<std::uintptr_t>(&random_key);
  return key;
}

}  // namespace pelorin::platform
