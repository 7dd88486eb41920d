// Bytes no one can guess: the host's own source of randomness.
#pragma once

#include <array>
#include <cstdint>

namespace pelorin::platform {

// 16 bytes from the host's random source (getentropy, or rand_s on
// Windows); where it gives none, a mix of the time, the process and where
// the system put its memory, which still differs from run to run.
std::array<std::uint64_t, 2> random_key();

}  // namespace pelorin::platform
