#include "plan/path_table.h"

#include <algorithm>
#include <utility>

namespace pelorin {
namespace {

// The hash multiplies and adds modulo 2^64 on purpose; the build that
// checks for wrapped unsigned values is told so.
#if defined(__clang__)
#define PELORIN_WRAPS_ON_PURPOSE __attribute__((no_sanitize("unsigned-integer-overflow")))
#else
#define PELORIN_WRAPS_ON_PURPOSE
#endif

constexpr std::uint64_t rotate_left(std::uint64_t x, int by) { return x << by | x >> (64 - by); }

PELORIN_WRAPS_ON_PURPOSE std::uint64_t mix_block(std::uint64_t block) {
  return rotate_left(block * 0x87C37B91114253D5u, 31) * 0x4CF5AD432745937Fu;
}

// Every bit of the state reaches every bit of the result.
PELORIN_WRAPS_ON_PURPOSE std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  return h ^ (h >> 33);
}

std::uint64_t stored(std::uint64_t key) { return key == 0 ? 1 : key; }

// Three slots in four used for the paths expected, so that a search ends
// soon; the table grows only past seven in eight (directories besides).
std::size_t slots_for(std::size_t paths) { return paths + paths / 3 + 16; }

}  // namespace

// Eight bytes at a time, taken little-endian whatever the host, each mixed
// in with multiplies; the length goes into the start, so that a path and
// the same path with zero bytes after it differ.
PELORIN_WRAPS_ON_PURPOSE std::uint64_t path_key(std::string_view path) {
  std::uint64_t h = 0x9E3779B97F4A7C15u ^ (static_cast<std::uint64_t>(path.size()) * 0xC2B2AE3D27D4EB4Fu);
  for (std::size_t at = 0; at < path.size(); at += 8) {
    std::uint64_t block = 0;
    const std::size_t n = std::min<std::size_t>(8, path.size() - at);
    for (std::size_t k = 0; k < n; ++k) block |= std::uint64_t{static_cast<unsigned char>(path[at + k])} << (8 * k);
    h = rotate_left(h ^ mix_block(block), 27) * 5 + 0x52DCE729u;
  }
  return finish(h);
}

void path_table::expect(std::size_t paths) {
  if (slots_for(paths) > keys_.size()) grow(slots_for(paths));
}

std::size_t path_table::slot_of(std::uint64_t key) const {
  const std::size_t size = keys_.size();
  // The key's top 32 bits scaled to the table: no division, and no wider
  // product than 64 bits (the table has fewer than 2^32 slots).
  auto slot = static_cast<std::size_t>(((key >> 32) * static_cast<std::uint64_t>(size)) >> 32);
  while (keys_[slot] != 0 && keys_[slot] != key) slot = slot + 1 == size ? 0 : slot + 1;
  return slot;
}

void path_table::grow(std::size_t slots) {
  std::vector<std::uint64_t> keys(slots, 0);
  std::vector<std::uint32_t> values(slots, 0);
  std::swap(keys, keys_);
  std::swap(values, values_);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == 0) continue;
    const std::size_t slot = slot_of(keys[i]);
    keys_[slot] = keys[i];
    values_[slot] = values[i];
  }
}

std::uint32_t& path_table::value_of(std::uint64_t key) {
  key = stored(key);
  if (keys_.empty() || (used_ + 1) * 8 > keys_.size() * 7) grow(slots_for((used_ + 1) * 2));
  const std::size_t slot = slot_of(key);
  if (keys_[slot] == 0) {
    keys_[slot] = key;
    ++used_;
  }
  return values_[slot];
}

bool path_table::find_file(std::uint64_t key, std::uint32_t& index) const {
  if (keys_.empty()) return false;
  const std::size_t slot = slot_of(stored(key));
  const std::uint32_t file = keys_[slot] == 0 ? 0 : values_[slot] & ~directory_bit;
  if (file == 0) return false;
  index = file - 1;
  return true;
}

void path_table::set_file(std::uint64_t key, std::uint32_t index) {
  std::uint32_t& value = value_of(key);
  value = (value & directory_bit) | (index + 1);
}

bool path_table::has_directory(std::uint64_t key) const {
  if (keys_.empty()) return false;
  const std::size_t slot = slot_of(stored(key));
  return keys_[slot] != 0 && (values_[slot] & directory_bit) != 0;
}

void path_table::add_directory(std::uint64_t key) { value_of(key) |= directory_bit; }

}  // namespace pelorin
