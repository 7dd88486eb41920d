// The archive: its header, its entry table and the walk over the entries.
#pragma once

#include <cstdint>
#include <string>

#include <cstdio>

#include "platform/files.h"

namespace pelorin {

// Layout of the archive. Integers are unsigned 32-bit little-endian; positions
// count from the first byte of the file.
namespace archive_layout {
inline constexpr std::uint32_t header_size = 24;  // the first 16 bytes are not examined
inline constexpr std::uint32_t table_offset_at = 16;
inline constexpr std::uint32_t table_length_at = 20;

inline constexpr std::uint32_t record_size = 20;  // the last 4 bytes are not examined
inline constexpr std::uint32_t name_offset_at = 0;
inline constexpr std::uint32_t name_length_at = 4;
inline constexpr std::uint32_t data_offset_at = 8;
inline constexpr std::uint32_t data_length_at = 12;

// An entry name ends at its first zero byte, which must lie among the first
// this many bytes of the name: a name holds at most 4095 bytes.
inline constexpr std::uint32_t name_buffer_size = 4096;
}  // namespace archive_layout

inline std::uint32_t load_u32le(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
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

entry_record parse_entry_record(const unsigned char* record);

// Exit statuses of a run.
inline constexpr int exit_ok = 0;         // every entry was written
inline constexpr int exit_damaged = 1;    // the walk ended, but something was skipped or damaged
inline constexpr int exit_stopped = 255;  // the run stopped early

// Extracts every entry of the archive into the current directory and returns
// the exit status: 0 when all were written, 1 when something was skipped or
// damaged, 255 when the run stopped early.
int extract_archive(const platform::host_string& archive_path, std::FILE* err);

}  // namespace pelorin
