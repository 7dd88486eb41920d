/*
 * Serves an entry's bytes with its rewrites laid over them, either into a buffer through read() or
 * as patches for a copy of the raw range. The kept head stays as the archive has it, so rewrites
 * are applied again on each read.
 */
#include "archive/entry_data.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace pelorin {

int data_block::read(std::uint32_t at, std::span<unsigned char> out) const {
  const std::uint32_t head_size = std::min(size_, kept_head_size);
  // Testing the size first keeps the subtraction from wrapping. With a 64-byte head, 4 bytes at 60
  // come from it and 4 at 61 from the reader.
  if (out.size() <= head_size && at <= head_size - out.size()) {
    if (!head_kept_) {
      if (int err = reader_->read(offset_, head_.data(), head_size)) return err;
      // Set only after a successful read, so a failed one is tried again.
      head_kept_ = true;
    }
    std::memcpy(out.data(), head_.data() + at, out.size());
  } else if (int err = reader_->read(offset_ + at, out.data(), out.size())) {
    return err;
  }
  const std::uint64_t begin = at;
  const std::uint64_t end = begin + out.size();
  for (const rewrite_at& r : rewrites_) {
    for (std::uint64_t k = 0; k < r.bytes.size(); ++k) {
      const std::uint64_t p = r.at + k;
      if (p >= begin && p < end) out[static_cast<std::size_t>(p - begin)] = r.bytes[static_cast<std::size_t>(k)];
    }
  }
  return 0;
}

void data_block::rewrite(std::uint32_t at, const std::array<unsigned char, 4>& bytes) {
  rewrites_.push_back({at, bytes});
}

byte_patches data_block::patches_within(std::uint32_t start, std::uint32_t size) const {
  byte_patches patches;
  const std::uint64_t end = std::uint64_t{start} + size;
  for (const rewrite_at& r : rewrites_) {
    const std::uint64_t from = std::max<std::uint64_t>(r.at, start);
    const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{r.at} + r.bytes.size(), end);
    // Rewrites outside the range are skipped.
    if (from >= to || patches.count == patches.items.size()) continue;
    byte_patch& out = patches.items[patches.count++];
    // A rewrite at 10 seen from a start of 12 becomes a patch at 0 holding its last 2 bytes.
    out.at = static_cast<std::uint32_t>(from - start);
    out.count = static_cast<std::uint32_t>(to - from);
    std::memcpy(out.bytes.data(), r.bytes.data() + (from - r.at), out.count);
  }
  static_assert(std::tuple_size_v<decltype(patches.items)> == 2, "two patches at most: keep them in order");
  if (patches.count == 2 && patches.items[1].at < patches.items[0].at) std::swap(patches.items[0], patches.items[1]);
  return patches;
}

}  // namespace pelorin
