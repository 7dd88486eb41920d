/*
 * Reads an archive's header, table and names, treating every offset and length in the file as a
 * claim to be checked against its real size. open_archive() must come first, as the later checks
 * rely on the size it stores. Damage in the header or in a name's range is reported through fields
 * or a status with a return of 0, while nonzero returns mean that a read failed or came up short.
 * archive_reader keeps one window of bytes that successive small reads share.
 */
#include "archive/archive_file.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pelorin {

int open_archive(const platform::host_string& path, archive_source& out) {
  out.path = path;
  if (int err = platform::file::open_archive(path, out.file)) return err;
  if (int err = out.file.size(out.size)) return err;
  return out.file.identity(out.identity);
}

int read_exact(const archive_source& archive, std::uint64_t offset, void* data, std::size_t size) {
  std::size_t got = 0;
  if (int err = archive.file.read_at(offset, data, size, got)) return err;
  return got == size ? 0 : platform::error_file_shrank;
}

namespace {

int read_header(const archive_source& archive, entry_table& table) {
  std::array<unsigned char, archive_layout::header_size> header;
  std::size_t got = 0;
  // Cleared first, so that a failed read or a short file leaves no records to count.
  table.inside = 0;
  if (int err = archive.file.read_at(0, header.data(), header.size(), got)) return err;
  if (got < header.size()) {
    table.too_short = true;
    return 0;
  }
  // Only the records that lie wholly inside the file are read, so a huge
  // table length costs nothing.
  const std::uint32_t table_offset = load_u32le(header.data() + archive_layout::table_offset_at);
  const std::uint32_t table_length = load_u32le(header.data() + archive_layout::table_length_at);
  // The division drops a partial record at the end.
  table.declared = table_length / archive_layout::record_size;
  table.outside = table_offset >= archive.size;
  table.sound_header = table_offset >= archive_layout::header_size && table_length > 0 &&
                       table_length % archive_layout::record_size == 0 &&
                       std::uint64_t{table_offset} + table_length <= std::uint64_t{1} << 32;
  // The test keeps the subtraction from wrapping when the table begins past the end. In a file of
  // 1000 bytes, a table at 900 with length 200 declares 10 records, but only 5 lie inside.
  const std::uint64_t room =
      table_offset <= archive.size ? (archive.size - table_offset) / archive_layout::record_size : 0;
  table.offset = table_offset;
  table.inside = std::min(table.declared, room);
  return 0;
}

}  // namespace

// After a nonzero return the records must not be used: they may already be sized but not filled.
int read_entry_table(const archive_source& archive, entry_table& table) {
  table.records_read = true;
  table.records.clear();
  if (int err = read_header(archive, table)) return err;
  table.records.resize(static_cast<std::size_t>(table.inside * archive_layout::record_size));
  return read_exact(archive, table.offset, table.records.data(), table.records.size());
}

int read_table_header(const archive_source& archive, entry_table& table) {
  table.records_read = false;
  table.records.clear();
  return read_header(archive, table);
}

int archive_reader::view(std::uint64_t offset, std::size_t size, const unsigned char*& bytes) {
  if (!holds(offset, size)) {
    // Forward from inside the window, or just past it: the next window is
    // larger. Anywhere else: a page.
    const bool forward = filled_ > 0 && offset >= start_ && offset - start_ < filled_ + next_size_;
    // Sequential reads double the window from 4 KiB, reaching 1 MiB after eight doublings; one
    // jump elsewhere starts again at 4 KiB.
    next_size_ = forward ? std::min(next_size_ * 2, largest_window) : smallest_window;
    const std::size_t wanted = std::max(next_size_, size);
    // The buffer never shrinks, and growing it may move it, which is one reason why pointers from
    // earlier views do not last.
    if (window_.size() < wanted) window_.resize(wanted);
    // Emptied before the read, so that if it fails, old bytes are not served as if they lay at the
    // new start.
    filled_ = 0;
    start_ = offset;
    std::size_t got = 0;
    if (int err = archive_.file.read_at(offset, window_.data(), wanted, got)) return err;
    filled_ = got;
    // The window may reach past the end of the file, so a short read matters only when it misses
    // bytes the caller asked for.
    if (got < size) return platform::error_file_shrank;
  }
  bytes = window_.data() + (offset - start_);
  return 0;
}

int archive_reader::read(std::uint64_t offset, void* data, std::size_t size) {
  if (size == 0) return 0;
  // A large range goes straight to the caller's buffer and leaves the window as it was.
  if (size > largest_view && !holds(offset, size)) return read_exact(archive_, offset, data, size);
  const unsigned char* bytes = nullptr;
  if (int err = view(offset, size, bytes)) return err;
  std::memcpy(data, bytes, size);
  return 0;
}

// The name is changed only when the status is read, and the status is set only when the return is
// 0.
int read_entry_name(archive_reader& reader, const entry_record& record, std::string& name, name_status& status) {
  const archive_source& archive = reader.archive();
  if (!range_inside(record.name_offset, record.name_length, archive.size)) {
    status = name_status::outside_archive;
    return 0;
  }
  // The name is the bytes up to the first zero among the first
  // name_buffer_size: a name of 4095 bytes and its zero fit; one with no
  // zero there does not.
  static_assert(archive_layout::name_buffer_size <= archive_reader::largest_view);
  const std::uint32_t wanted = std::min(record.name_length, archive_layout::name_buffer_size);
  const unsigned char* bytes = nullptr;
  if (wanted > 0) {
    if (int err = reader.view(record.name_offset, wanted, bytes)) return err;
  }
  const char* text = reinterpret_cast<const char*>(bytes);
  const std::size_t length = wanted == 0 ? 0 : ::strnlen(text, wanted);
  // Only a full 4096 bytes without a zero is too long. A shorter range without one is accepted
  // whole: 10 such bytes make a name of 10.
  if (length == archive_layout::name_buffer_size) {
    status = name_status::too_long;
    return 0;
  }
  name.assign(text ? text : "", length);
  status = name_status::read;
  return 0;
}

}  // namespace pelorin
