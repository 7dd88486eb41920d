// SipHash-2-4 (Aumasson and Bernstein): a keyed hash whose collisions no
// one can choose without the key, for the tables keyed by names that come
// from an archive or a disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelorin {

using siphash_key = std::array<std::uint64_t, 2>;  // its 16 bytes, little-endian

// The 64-bit SipHash-2-4 of `size` bytes at `data` under `key`, the same
// on every host.
std::uint64_t siphash24(const siphash_key& key, const void* data, std::size_t size);

}  // namespace pelorin
