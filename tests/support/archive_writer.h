// A tiny writer of archives in the format pelorin reads, for tests, the
// sample archive, fuzz seeds and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::testing {

// Appends a little-endian u32.
void put_u32le(std::string& out, std::uint32_t value);

struct record_fields {
  std::uint32_t name_offset = 0;
  std::uint32_t name_length = 0;
  std::uint32_t data_offset = 0;
  std::uint32_t data_length = 0;
  std::uint32_t unused = 0;  // the record's last four bytes
};

// One entry record (20 bytes), and the header (24 bytes) for an archive
// whose table is at `table_offset`: for archives too large to build in
// memory.
std::string encode_record(const record_fields& fields);
std::string encode_header(std::uint32_t table_offset, std::uint32_t table_length,
                          std::string_view first_sixteen = {});

// Builds an archive: the 24-byte header, then the names and data in the
// order they were added, then the entry table.
class archive_writer {
 public:
  // An entry whose name (followed by a zero byte that name_length counts,
  // unless `counted_zero` is false) and data are appended to the body.
  archive_writer& add(std::string_view name, std::string_view data, bool counted_zero = true);

  // Appends bytes to the body and returns their position in the file.
  std::uint32_t put(std::string_view bytes);

  // A record with fields of the caller's choosing.
  archive_writer& add_record(const record_fields& fields);

  // The header's first 16 bytes, which the reader does not examine.
  archive_writer& header_bytes(std::string_view sixteen);
  // Overrides for the header's table fields; by default they describe the
  // table written after the body.
  archive_writer& table_offset(std::uint32_t offset);
  archive_writer& table_length(std::uint32_t length);
  // Bytes appended after the table.
  archive_writer& trailer(std::string_view bytes);

  std::string build() const;
  bool write(const std::string& path) const;

 private:
  std::string header_ = std::string(16, '\0');
  std::string body_;
  std::vector<record_fields> records_;
  std::optional<std::uint32_t> table_offset_;
  std::optional<std::uint32_t> table_length_;
  std::string trailer_;
};

// An image container: the 56-byte header naming both images, then the two
// images one after the other. An empty image gets offset and length 0.
std::string make_container(std::string_view first, std::string_view second);

// A container header (56 bytes) with fields of the caller's choosing.
std::string make_container_header(std::uint32_t first_offset, std::uint32_t first_length,
                                  std::uint32_t second_offset, std::uint32_t second_length);

}  // namespace pelorin::testing
