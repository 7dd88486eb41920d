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
  if (slots_for(paths) > slots_.size()) grow(slots_for(paths));
}

std::size_t path_table::home_of(std::uint64_t key) const {
  // The key's top 32 bits scaled to the table: no division, and no wider
  // product than 64 bits (the table has fewer than 2^32 slots).
  return static_cast<std::size_t>(((key >> 32) * static_cast<std::uint64_t>(slots_.size())) >> 32);
}

std::size_t path_table::slot_of(std::uint64_t key) const {
  const std::size_t size = slots_.size();
  std::size_t at = home_of(key);
  while (slots_[at].key() != 0 && slots_[at].key() != key) at = at + 1 == size ? 0 : at + 1;
  return at;
}

void path_table::grow(std::size_t slots) {
  std::vector<slot> old(slots);
  std::swap(old, slots_);
  for (const slot& s : old) {
    if (s.key() != 0) slots_[slot_of(s.key())] = s;
  }
}

std::uint32_t& path_table::value_of(std::uint64_t key) {
  key = stored(key);
  if (slots_.empty() || (used_ + 1) * 8 > slots_.size() * 7) grow(slots_for((used_ + 1) * 2));
  slot& s = slots_[slot_of(key)];
  if (s.key() == 0) {
    s.set_key(key);
    ++used_;
  }
  return s.value;
}

bool path_table::find_file(std::uint64_t key, std::uint32_t& index) const {
  if (slots_.empty()) return false;
  const slot& s = slots_[slot_of(stored(key))];
  const std::uint32_t file = s.key() == 0 ? 0 : s.value & ~directory_bit;
  if (file == 0) return false;
  index = file - 1;
  return true;
}

void path_table::set_file(std::uint64_t key, std::uint32_t index) {
  std::uint32_t& value = value_of(key);
  value = (value & directory_bit) | (index + 1);
}

bool path_table::has_directory(std::uint64_t key) const {
  if (slots_.empty()) return false;
  const slot& s = slots_[slot_of(stored(key))];
  return s.key() != 0 && (s.value & directory_bit) != 0;
}

void path_table::prefetch(std::uint64_t key) const {
#if defined(__GNUC__)
  if (!slots_.empty()) __builtin_prefetch(&slots_[home_of(stored(key))]);
#else
  (void)key;
#endif
}

void path_table::add_directory(std::uint64_t key) { value_of(key) |= directory_bit; }

}  // namespace pelorin
