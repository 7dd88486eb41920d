/*
 * Reads table records back in their stored form, and turns a finished record list into table bytes
 * that reach the caller's sink through one reused buffer.
 */
#include "archive/table_out.h"

namespace pelorin {

record_out stored_record(const entry_table& table, std::uint64_t i) {
  const entry_record r = table.record(i);
  record_out out{r.name_offset, r.name_length, r.data_offset, r.data_length};
  out.unused = load_u32le(table.records.data() + i * archive_layout::record_size + archive_layout::unused_at);
  return out;
}

void encode_table(std::vector<record_out>& records, std::uint64_t final_size, std::size_t piece_size,
                  const std::function<void(const unsigned char* bytes, std::size_t size)>& put) {
  std::vector<unsigned char> piece;
  piece.reserve(piece_size + archive_layout::record_size);
  for (record_out& r : records) {
    // The check needs the archive's full length, and the moved offset is written back into the
    // caller's records.
    if (r.name_outside && range_inside(r.name_offset, r.name_length, final_size)) r.name_offset = offset_outside;
    if (r.data_outside && range_inside(r.data_offset, r.data_length, final_size)) r.data_offset = offset_outside;
    const record_bytes bytes = encode_record({r.name_offset, r.name_length, r.data_offset, r.data_length}, r.unused);
    piece.insert(piece.end(), bytes.begin(), bytes.end());
    if (piece.size() + bytes.size() > piece_size) {
      put(piece.data(), piece.size());
      piece.clear();
    }
  }
  // Runs even with nothing left over: an empty table, or one whose last record filled a piece,
  // ends with a call of size zero.
  put(piece.data(), piece.size());
}

}  // namespace pelorin
