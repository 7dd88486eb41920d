// The format's write side: the bytes of a header, an entry record and an
// image container header, laid out as archive/format.h and
// archive/container.h read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "archive/container.h"
#include "archive/format.h"

namespace pelorin {

using header_bytes = std::array<unsigned char, archive_layout::header_size>;
using record_bytes = std::array<unsigned char, archive_layout::record_size>;
using container_header_bytes = std::array<unsigned char, container_layout::header_size>;

// Where the table lies, for a header that stands: the 8 bytes to write at
// archive_layout::table_offset_at.
inline std::array<unsigned char, archive_layout::header_size - archive_layout::table_offset_at> encode_table_fields(
    std::uint32_t table_offset, std::uint32_t table_length) {
  std::array<unsigned char, archive_layout::header_size - archive_layout::table_offset_at> out{};
  store_u32le(out.data(), table_offset);
  store_u32le(out.data() + (archive_layout::table_length_at - archive_layout::table_offset_at), table_length);
  return out;
}

// A whole header: the bytes before the table fields from `leading` (as many
// as it holds, up to archive_layout::table_offset_at; zero after them), then
// where the table lies.
inline header_bytes encode_header(std::span<const unsigned char> leading, std::uint32_t table_offset,
                                  std::uint32_t table_length) {
  header_bytes out{};
  for (std::size_t i = 0; i < leading.size() && i < archive_layout::table_offset_at; ++i) out[i] = leading[i];
  store_u32le(out.data() + archive_layout::table_offset_at, table_offset);
  store_u32le(out.data() + archive_layout::table_length_at, table_length);
  return out;
}

// One entry record: its four fields, then the record's unused bytes.
inline record_bytes encode_record(const entry_record& record, std::uint32_t unused = 0) {
  record_bytes out{};
  store_u32le(out.data() + archive_layout::name_offset_at, record.name_offset);
  store_u32le(out.data() + archive_layout::name_length_at, record.name_length);
  store_u32le(out.data() + archive_layout::data_offset_at, record.data_offset);
  store_u32le(out.data() + archive_layout::data_length_at, record.data_length);
  store_u32le(out.data() + archive_layout::unused_at, unused);
  return out;
}

// Sets where image `which` (0 the first, 1 the second) lies in a container
// header, leaving its other bytes as they are.
inline void store_container_image(std::span<unsigned char, container_layout::header_size> header, std::size_t which,
                                  container_image image) {
  const std::uint32_t offset_at = which == 0 ? container_layout::first_offset_at : container_layout::second_offset_at;
  const std::uint32_t length_at = which == 0 ? container_layout::first_length_at : container_layout::second_length_at;
  store_u32le(header.data() + offset_at, image.offset);
  store_u32le(header.data() + length_at, image.length);
}

// A container header: the signature ("YKG000"), zero bytes up to the
// images' fields, then where the two images lie.
inline container_header_bytes encode_container_header(container_image first, container_image second) {
  container_header_bytes out{};
  std::size_t at = 0;
  for (char c : container_layout::signature_head) out[at++] = static_cast<unsigned char>(c);
  out[at++] = static_cast<unsigned char>(container_layout::signature_digit);
  out[at++] = static_cast<unsigned char>(container_layout::signature_digit);
  store_container_image(out, 0, first);
  store_container_image(out, 1, second);
  return out;
}

}  // namespace pelorin
