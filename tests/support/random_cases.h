// How many generated cases a seeded randomized check runs.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace pelorin::testing {

// `quick` by default, as the README's test command runs the checks; the
// number PELORIN_RANDOM_CASES gives where it is set (CI sets it).
inline unsigned random_cases(unsigned quick) {
  const char* v = std::getenv("PELORIN_RANDOM_CASES");
  const unsigned long n = v ? std::strtoul(v, nullptr, 10) : 0;
  return n ? static_cast<unsigned>(n) : quick;
}

// The first seed of a seeded check: PELORIN_SEED where it is set, so that
// a failure's seed can be run again, else `fixed`.
inline std::uint32_t first_seed(std::uint32_t fixed) {
  const char* v = std::getenv("PELORIN_SEED");
  return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fixed;
}

}  // namespace pelorin::testing
