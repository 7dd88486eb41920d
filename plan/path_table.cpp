#include "plan/path_table.h"

#include <algorithm>
#include <utility>

#include "base/siphash.h"
#include "platform/random.h"

namespace pelorin {
namespace {

std::uint64_t stored(std::uint64_t key) { return key == 0 ? 1 : key; }

// Three slots in four used for the paths expected, so that a search ends
// soon; the table grows only past seven in eight (directories besides).
std::size_t slots_for(std::size_t paths) { return paths + paths / 3 + 16; }

}  // namespace

std::uint64_t run_hash(const void* data, std::size_t size) {
  static const siphash_key key = platform::random_key();
  return siphash24(key, data, size);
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
