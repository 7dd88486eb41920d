// The archive's layout: its header, its entry records and the checks on the
// ranges they name. Integers are unsigned 32-bit little-endian; positions
// count from the first byte of the file. (archive/encode.h writes them.)
#pragma once

#include <cstdint>

namespace pelorin {

namespace archive_layout {
inline constexpr std::uint32_t header_size = 24;  // the first 16 bytes are not examined
inline constexpr std::uint32_t table_offset_at = 16;
inline constexpr std::uint32_t table_length_at = 20;

inline constexpr std::uint32_t record_size = 20;  // the last 4 bytes are not examined
inline constexpr std::uint32_t name_offset_at = 0;
inline constexpr std::uint32_t name_length_at = 4;
inline constexpr std::uint32_t data_offset_at = 8;
inline constexpr std::uint32_t data_length_at = 12;
inline constexpr std::uint32_t unused_at = 16;

// An entry name ends at its first zero byte, which must lie among the first
// this many bytes of the name: a name holds at most 4095 bytes.
inline constexpr std::uint32_t name_buffer_size = 4096;
}  // namespace archive_layout

inline std::uint32_t load_u32le(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void store_u32le(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// Whether `length` bytes at `offset` lie inside something of `size` bytes;
// cannot wrap.
constexpr bool range_inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return length <= size && offset <= size - length;
}

struct entry_record {
  std::uint32_t name_offset;
  std::uint32_t name_length;
  std::uint32_t data_offset;
  std::uint32_t data_length;
};

// The record that starts at `record` (archive_layout::record_size bytes).
inline entry_record parse_entry_record(const unsigned char* record) {
  return {load_u32le(record + archive_layout::name_offset_at), load_u32le(record + archive_layout::name_length_at),
          load_u32le(record + archive_layout::data_offset_at), load_u32le(record + archive_layout::data_length_at)};
}

}  // namespace pelorin
