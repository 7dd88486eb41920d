// The one copy of a file's range into another: inside the kernel where that
// is allowed and the host takes it, else through a buffer. Extraction copies
// entries with it, and an archive being built appends ranges of other files
// with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/file.h"

namespace pelorin::platform {

// How a copy failed: its error (0 for none; error_file_shrank
// when the source ended first), and on which side.
struct copy_outcome {
  int error = 0;
  bool reading = false;  // the source's read failed, not the output's write
};

// Appends `size` bytes of `in`, from `position`, to `out`. A range of more
// than 64 KiB goes inside the kernel while `in_kernel` is set; the first
// copy the host turns down clears it, and it and every later one go
// through `buffer` (grown as needed, up to 1 MiB: a thread that only copies
// small ranges never holds a large one).
copy_outcome copy_range(const file& in, std::uint64_t position, std::uint64_t size, file& out,
                        std::vector<unsigned char>& buffer, std::atomic<bool>& in_kernel);

// Reads `size` bytes of `in` from `position` into nothing, through `buffer`
// as copy_range would: every byte read, none written.
int read_range(const file& in, std::uint64_t position, std::uint64_t size,
               std::vector<unsigned char>& buffer);

}  // namespace pelorin::platform
