// How many generated cases a seeded randomized check runs.
#pragma once

#include <cstdlib>

namespace pelorin::testing {

// `quick` by default, as the README's test command runs the checks; the
// number PELORIN_RANDOM_CASES gives where it is set (CI sets it).
inline unsigned random_cases(unsigned quick) {
  const char* v = std::getenv("PELORIN_RANDOM_CASES");
  const unsigned long n = v ? std::strtoul(v, nullptr, 10) : 0;
  return n ? static_cast<unsigned>(n) : quick;
}

}  // namespace pelorin::testing
