// The format's write side for the entry table of an archive being
// written: each entry's record as it will be stored, and the table's
// bytes once every name and data range is in place. archive/encode.h
// lays out the single fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "archive/archive_file.h"
#include "archive/encode.h"

namespace pelorin {

// An offset past the end of every archive this program writes, for a range
// of at least one byte: where a range that lay outside the archive goes
// when the new archive would have it inside.
inline constexpr std::uint32_t offset_outside = 0xFFFFFFFFu;

struct record_out {
  std::uint32_t name_offset = 0, name_length = 0, data_offset = 0, data_length = 0;
  std::uint32_t unused = 0;  // the record's last bytes, as stored
  // A range that lay outside the archive it comes from, and must lie
  // outside the new one too, so that extraction skips the entry as before.
  bool name_outside = false, data_outside = false;
};

// Record `i` of a table as it is stored, its unused bytes included.
record_out stored_record(const entry_table& table, std::uint64_t i);

// The table of `records` for an archive that ends with it, `final_size`
// bytes in all: each record as stored, a range that must lie outside moved
// past the end where it would fall inside. Handed to `put` in pieces of
// about `piece_size` bytes, so that the records are not held twice.
void encode_table(std::vector<record_out>& records, std::uint64_t final_size, std::size_t piece_size,
                  const std::function<void(const unsigned char* bytes, std::size_t size)>& put);

}  // namespace pelorin
