// One entry's data: a range of the archive, and the few bytes rewritten in
// it on the way out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "archive/archive_file.h"

namespace pelorin {

// Bytes of an output that come from memory instead of the archive: a
// repaired signature.
struct byte_patch {
  std::uint32_t at = 0;  // from the output's first byte
  std::uint32_t count = 0;
  std::array<unsigned char, 4> bytes{};
};

// The patches of one output, in order and apart.
struct byte_patches {
  std::array<byte_patch, 2> items{};
  std::uint32_t count = 0;
};

// Lays the patches over `size` bytes read from the archive at the output's
// position `at`: what of them the output holds, as extraction writes it.
inline void overlay_patches(const byte_patches& patches, std::uint64_t at, unsigned char* bytes, std::size_t size) {
  for (std::uint32_t p = 0; p < patches.count; ++p) {
    const byte_patch& patch = patches.items[p];
    for (std::uint32_t k = 0; k < patch.count; ++k) {
      const std::uint64_t position = std::uint64_t{patch.at} + k;
      if (position >= at && position - at < size) bytes[position - at] = patch.bytes[k];
    }
  }
}

// The data is read only where it is looked at, and copied straight from the
// archive to the output. A rewrite stays in memory with the block, so what
// is rewritten through one view is seen by every later view of the block.
class data_block {
 public:
  data_block(archive_reader& reader, std::uint64_t offset, std::uint32_t size)
      : reader_(&reader), offset_(offset), size_(size) {}

  std::uint32_t size() const { return size_; }
  std::uint64_t offset() const { return offset_; }  // in the archive
  const archive_source& archive() const { return reader_->archive(); }
  archive_reader& reader() const { return *reader_; }

  // Reads out.size() bytes from position `at` of the block, rewrites
  // applied; the caller keeps the range inside the block. Returns 0, or an
  // error as read_exact() gives it. The first bytes, which every entry looks
  // at, are read from the archive once and kept.
  int read(std::uint32_t at, std::span<unsigned char> out) const;

  // Replaces the four bytes at `at`; the caller keeps them inside the block.
  void rewrite(std::uint32_t at, const std::array<unsigned char, 4>& bytes);

  // The rewrites that fall inside [start, start + size), relative to start.
  byte_patches patches_within(std::uint32_t start, std::uint32_t size) const;

 private:
  struct rewrite_at {
    std::uint32_t at;
    std::array<unsigned char, 4> bytes;
  };
  archive_reader* reader_;
  std::uint64_t offset_;
  std::uint32_t size_;
  std::vector<rewrite_at> rewrites_;  // two at most: one per image
  static constexpr std::uint32_t kept_head_size = 64;
  mutable std::array<unsigned char, kept_head_size> head_;
  mutable bool head_kept_ = false;
};

// A range of a block: the whole of a plain entry, or one image of a container.
struct block_view {
  data_block* block;
  std::uint32_t start;
  std::uint32_t size;
};

}  // namespace pelorin
