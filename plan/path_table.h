// What the plan knows of each path it has seen, by a 64-bit key of the
// path: the last output written to it, and whether a directory of that name
// is made. One flat table, 12 bytes a slot (a key and its value side by
// side, so that a look at a slot touches one place), sized from the entry
// count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace pelorin {

// The run's hash of any bytes: SipHash-2-4 under a key drawn once per run
// from the host's random source, 64 bits wide on every host, 32-bit ones
// included, every byte spread over all of them. Names from an archive or a
// disk cannot be chosen to meet in a table keyed by it, nor to share a key
// but by chance (about one in 10^7 for a million paths).
std::uint64_t run_hash(const void* data, std::size_t size);

// The key of a path (its bytes as the plan folds them).
inline std::uint64_t path_key(std::string_view path) { return run_hash(path.data(), path.size()); }

// The same for the containers of the standard library keyed by host paths.
struct host_path_hash {
  std::size_t operator()(const platform::host_string& path) const {
    return static_cast<std::size_t>(run_hash(path.data(), path.size() * sizeof(platform::host_string::value_type)));
  }
};

class path_table {
 public:
  // Makes room for this many paths without growing.
  void expect(std::size_t paths);

  // Whether an output was planned at this path; its index in `index`.
  bool find_file(std::uint64_t key, std::uint32_t& index) const;
  // Records `index` as the last output at this path.
  void set_file(std::uint64_t key, std::uint32_t index);
  bool has_directory(std::uint64_t key) const;
  void add_directory(std::uint64_t key);
  // Asks for the slot where the key's search begins to be brought into the
  // cache: a table larger than the cache is then searched without waiting
  // for memory, when a caller asks for keys some way ahead of their use.
  void prefetch(std::uint64_t key) const;

 private:
  // A slot's value: the file's index plus one in the low 31 bits (0: no
  // file), the directory in the top bit. A plan holds fewer than 2^31
  // outputs, since a table within 4 GiB holds fewer than 2^28 records.
  static constexpr std::uint32_t directory_bit = 0x80000000u;

  // The slot where the key's search begins.
  std::size_t home_of(std::uint64_t key) const;
  // The slot that holds the key, or the empty one where it would go.
  std::size_t slot_of(std::uint64_t key) const;
  // The key's value, added as 0 if missing.
  std::uint32_t& value_of(std::uint64_t key);
  void grow(std::size_t slots);

  // A key in two halves, which keeps a slot at 12 bytes on every host.
  struct slot {
    std::uint32_t key_low = 0, key_high = 0;  // 0: empty (a key of 0 is stored as 1)
    std::uint32_t value = 0;
    std::uint64_t key() const { return std::uint64_t{key_high} << 32 | key_low; }
    void set_key(std::uint64_t key) {
      key_low = static_cast<std::uint32_t>(key);
      key_high = static_cast<std::uint32_t>(key >> 32);
    }
  };
  static_assert(sizeof(slot) == 12);
  std::vector<slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace pelorin
