/*
 * Builds archive and container bytes in memory, leaving the encoding of single records and headers
 * to archive/encode.h. An archive_writer gathers a body and a list of records; add() stores a name
 * and its data through put() and turns the returned positions into a record. The table and header
 * are made only in build(), so calls may come in any order that suits the body. The container
 * functions at the end keep no state.
 */
#include "tests/support/archive_writer.h"

#include <cstdio>

#include "archive/encode.h"

namespace pelorin::testing {
namespace {

template <std::size_t n>
std::string as_string(const std::array<unsigned char, n>& bytes) {
  // The size is passed because encoded fields often hold zero bytes, where a constructor taking
  // only a pointer would stop.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

void put_u32le(std::string& out, std::uint32_t value) {
  unsigned char bytes[4];
  store_u32le(bytes, value);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string encode_record(const record_fields& fields) {
  return as_string(pelorin::encode_record(
      {fields.name_offset, fields.name_length, fields.data_offset, fields.data_length}, fields.unused));
}

std::string encode_header(std::uint32_t table_offset, std::uint32_t table_length, std::string_view first_sixteen) {
  const auto* leading = reinterpret_cast<const unsigned char*>(first_sixteen.data());
  return as_string(pelorin::encode_header({leading, first_sixteen.size()}, table_offset, table_length));
}

archive_writer& archive_writer::add(std::string_view name, std::string_view data, bool counted_zero) {
  record_fields fields;
  std::string stored(name);
  stored += '\0';
  fields.name_offset = put(stored);
  // The zero byte is stored either way: "abc" takes four bytes of the body, and its length is 4,
  // or 3 when the zero is not counted.
  fields.name_length = static_cast<std::uint32_t>(name.size() + (counted_zero ? 1 : 0));
  fields.data_offset = put(data);
  fields.data_length = static_cast<std::uint32_t>(data.size());
  return add_record(fields);
}

std::uint32_t archive_writer::put(std::string_view bytes) {
  // Taken before the append, and counted from the start of the file: with a 24-byte header the
  // first put gives 24, and after 6 bytes the next gives 30.
  const auto at = static_cast<std::uint32_t>(archive_layout::header_size + body_.size());
  body_ += bytes;
  return at;
}

archive_writer& archive_writer::add_record(const record_fields& fields) {
  records_.push_back(fields);
  return *this;
}

archive_writer& archive_writer::header_bytes(std::string_view sixteen) {
  // Longer input is cut and shorter input padded with zeros, so the table fields that follow keep
  // their place.
  header_ = std::string(sixteen.substr(0, archive_layout::table_offset_at));
  header_.resize(archive_layout::table_offset_at, '\0');
  return *this;
}

archive_writer& archive_writer::table_offset(std::uint32_t offset) {
  table_offset_ = offset;
  return *this;
}

archive_writer& archive_writer::table_length(std::uint32_t length) {
  table_length_ = length;
  return *this;
}

archive_writer& archive_writer::trailer(std::string_view bytes) {
  trailer_ = bytes;
  return *this;
}

std::string archive_writer::build() const {
  std::string table;
  for (const record_fields& r : records_) table += encode_record(r);
  // The table is encoded first because its size goes into the header. With a 6-byte body and two
  // 20-byte records, the defaults are offset 30 and length 40; the trailer is not counted.
  std::string out = encode_header(table_offset_.value_or(static_cast<std::uint32_t>(archive_layout::header_size + body_.size())),
                                  table_length_.value_or(static_cast<std::uint32_t>(table.size())), header_);
  out += body_;
  out += table;
  out += trailer_;
  return out;
}

bool archive_writer::write(const std::string& path) const {
  const std::string bytes = build();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; it can also report an
  // error met while flushing buffered bytes.
  return std::fclose(f) == 0 && ok;
}

std::string make_container_header(std::uint32_t first_offset, std::uint32_t first_length,
                                  std::uint32_t second_offset, std::uint32_t second_length) {
  return as_string(encode_container_header({first_offset, first_length}, {second_offset, second_length}));
}

std::string make_container(std::string_view first, std::string_view second) {
  const std::uint32_t first_at = first.empty() ? 0u : container_layout::header_size;
  // With images of 8 and 4 bytes after the 56-byte header, the offsets are 56 and 64; with an
  // empty first image the second starts at 56.
  const auto second_at =
      second.empty() ? 0u : static_cast<std::uint32_t>(container_layout::header_size + first.size());
  std::string out = make_container_header(first_at, static_cast<std::uint32_t>(first.size()), second_at,
                                          static_cast<std::uint32_t>(second.size()));
  out += first;
  out += second;
  return out;
}

}  // namespace pelorin::testing
