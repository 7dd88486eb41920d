#include "platform/copy.h"

#include <algorithm>

namespace pelorin::platform {
namespace {

// A copy through a buffer moves this much at a time: on a file system that
// must move every byte, a buffer beats the kernel's own copy. 256 KiB
// copies as fast as 1 MiB (W2 and W3, one core or all) and keeps a quarter
// of the memory, 4 MiB for 16 threads.
constexpr std::size_t copy_buffer_size = 256 * 1024;
// A small range costs less as one read and one write than as a copy the
// kernel sets up.
constexpr std::uint64_t small_copy_size = 64 * 1024;

// Makes the buffer hold at least `size` bytes, up to copy_buffer_size.
void grow_buffer(std::vector<unsigned char>& buffer, std::uint64_t size) {
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, copy_buffer_size));
  if (buffer.size() < wanted) buffer.resize(wanted);
}

int read_exact(const file& in, std::uint64_t position, unsigned char* data, std::size_t size) {
  std::size_t got = 0;
  if (int err = in.read_at(position, data, size, got)) return err;
  return got == size ? 0 : error_file_shrank;
}

}  // namespace

copy_outcome copy_range(const file& in, std::uint64_t position, std::uint64_t size, file& out,
                        std::vector<unsigned char>& buffer, std::atomic<bool>& in_kernel) {
  if (size > small_copy_size && in_kernel.load(std::memory_order_relaxed)) {
    bool refused = false;
    if (int err = out.append_in_kernel(in, position, size, refused)) return {err, err == error_file_shrank};
    if (!refused) return {};
    in_kernel.store(false, std::memory_order_relaxed);
  }
  grow_buffer(buffer, size);
  while (size > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    if (int err = read_exact(in, position, buffer.data(), chunk)) return {err, true};
    if (int err = out.write_all(buffer.data(), chunk)) return {err, false};
    position += chunk;
    size -= chunk;
  }
  return {};
}

int read_range(const file& in, std::uint64_t position, std::uint64_t size,
               std::vector<unsigned char>& buffer) {
  grow_buffer(buffer, size);
  for (std::uint64_t done = 0; done < size;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    if (int err = read_exact(in, position + done, buffer.data(), chunk)) return err;
    done += chunk;
  }
  return 0;
}

}  // namespace pelorin::platform
