#include "tests/support/archive_writer.h"

#include <cstdio>

namespace pelorin::testing {

void put_u32le(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string encode_record(const record_fields& fields) {
  std::string out;
  put_u32le(out, fields.name_offset);
  put_u32le(out, fields.name_length);
  put_u32le(out, fields.data_offset);
  put_u32le(out, fields.data_length);
  put_u32le(out, fields.unused);
  return out;
}

std::string encode_header(std::uint32_t table_offset, std::uint32_t table_length, std::string_view first_sixteen) {
  std::string out(first_sixteen.substr(0, 16));
  out.resize(16, '\0');
  put_u32le(out, table_offset);
  put_u32le(out, table_length);
  return out;
}

archive_writer& archive_writer::add(std::string_view name, std::string_view data, bool counted_zero) {
  record_fields fields;
  std::string stored(name);
  stored += '\0';
  fields.name_offset = put(stored);
  fields.name_length = static_cast<std::uint32_t>(name.size() + (counted_zero ? 1 : 0));
  fields.data_offset = put(data);
  fields.data_length = static_cast<std::uint32_t>(data.size());
  return add_record(fields);
}

std::uint32_t archive_writer::put(std::string_view bytes) {
  const auto at = static_cast<std::uint32_t>(24 + body_.size());
  body_ += bytes;
  return at;
}

archive_writer& archive_writer::add_record(const record_fields& fields) {
  records_.push_back(fields);
  return *this;
}

archive_writer& archive_writer::header_bytes(std::string_view sixteen) {
  header_ = std::string(sixteen.substr(0, 16));
  header_.resize(16, '\0');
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
  std::string out = encode_header(table_offset_.value_or(static_cast<std::uint32_t>(24 + body_.size())),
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
  return std::fclose(f) == 0 && ok;
}

std::string make_container_header(std::uint32_t first_offset, std::uint32_t first_length,
                                  std::uint32_t second_offset, std::uint32_t second_length) {
  std::string out = "YKG000";
  out.resize(40, '\0');
  put_u32le(out, first_offset);
  put_u32le(out, first_length);
  put_u32le(out, second_offset);
  put_u32le(out, second_length);
  return out;
}

std::string make_container(std::string_view first, std::string_view second) {
  const auto first_at = first.empty() ? 0u : 56u;
  const auto second_at = second.empty() ? 0u : static_cast<std::uint32_t>(56 + first.size());
  std::string out = make_container_header(first_at, static_cast<std::uint32_t>(first.size()), second_at,
                                          static_cast<std::uint32_t>(second.size()));
  out += first;
  out += second;
  return out;
}

}  // namespace pelorin::testing
