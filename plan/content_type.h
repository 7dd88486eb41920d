// Choosing a file-name suffix from a block's signature.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pelorin {

// The suffix (".bmp", ".png", ...) for a block of `size` bytes, or "" when no
// signature matches. `head` holds the block's first bytes and `tail` its last
// ones, at least as many of each as the block has up to suffix_head_bytes and
// suffix_tail_bytes; a caller with the whole block passes it as both.
std::string detect_suffix(std::span<const unsigned char> head, std::span<const unsigned char> tail,
                          std::uint32_t size);

inline std::string detect_suffix(const unsigned char* data, std::uint32_t size) {
  return detect_suffix({data, size}, {data, size}, size);
}

}  // namespace pelorin
