/*
 * Builds an archive through one running total, size_, which gives names and the table their
 * offsets. Appends advance it even after a failure, when they no longer write anything. The header
 * goes first and finish() last, because the table follows whatever was appended. An early copy
 * runs beside the caller and enters the total only in take_early_copy().
 */
#include "archive/archive_builder.h"

#include <algorithm>
#include <array>

#include "archive/encode.h"
#include "archive/entry_data.h"

namespace pelorin {
namespace {

// The table goes out in pieces of about this much, so that the records are
// not held twice.
constexpr std::size_t table_piece_size = 128 * 1024;

}  // namespace

// Also false when an earlier failure stands. The min keeps the subtraction from wrapping once
// size_ has passed the limit: at a size of 0xFFFFFFF0, 15 more bytes fit and 16 do not.
bool archive_builder::room_for(std::uint64_t bytes) {
  // Said over any failure before it: no archive could hold what was asked.
  if (bytes > largest_offset - std::min(size_, largest_offset)) failure_ = {build_failure::kind::too_large, 0, {}};
  return !failed();
}

void archive_builder::append_header(std::span<const unsigned char> leading) {
  std::array<unsigned char, archive_layout::header_size> header{};
  std::copy_n(leading.begin(), std::min(leading.size(), header.size()), header.begin());
  append(header.data(), header.size());
}

void archive_builder::append(const void* data, std::size_t count) {
  if (!failed()) write_failed(out_.write_all(data, count));
  size_ += count;
}

void archive_builder::append_from(const platform::file& in, const platform::host_string& in_path,
                                  std::uint64_t offset, std::uint64_t count) {
  if (!failed() && count != 0) copied(platform::copy_range(in, offset, count, out_, buffer_, in_kernel_), in_path);
  size_ += count;
}

std::uint64_t archive_builder::append_file(const platform::file& in, const platform::host_string& in_path,
                                           std::uint64_t size, std::string_view first_bytes) {
  // Taken before the append moves size_ on.
  const std::uint64_t at = size_;
  append_from(in, in_path, 0, size);
  if (!first_bytes.empty()) write_at(at, first_bytes.data(), first_bytes.size());
  return at;
}

void archive_builder::append_patched(const platform::file& in, const platform::host_string& in_path,
                                     std::uint64_t offset, std::uint64_t count, const byte_patches& patches,
                                     std::string_view first_bytes) {
  const std::uint64_t start = size_;
  append_from(in, in_path, offset, count);
  for (std::uint32_t p = 0; p < patches.count; ++p) {
    const byte_patch& patch = patches.items[p];
    write_at(start + patch.at, patch.bytes.data(), patch.count);
  }
  // Written after the patches, so these bytes win where both cover the same position.
  if (!first_bytes.empty()) write_at(start, first_bytes.data(), first_bytes.size());
}

// The stored length counts the ending zero, so "abc" gives 4. The caller checks room_for() first,
// as the casts would drop the high bits of a larger size.
record_out archive_builder::append_name(const std::string& stored) {
  record_out r{};
  r.name_offset = static_cast<std::uint32_t>(size_);
  r.name_length = static_cast<std::uint32_t>(stored.size() + 1);
  append(stored.c_str(), stored.size() + 1);
  return r;
}

void archive_builder::write_at(std::uint64_t offset, const void* data, std::size_t count) {
  if (!failed()) write_failed(out_.write_at(offset, data, count));
}

void archive_builder::read_failed(const platform::host_string& path, int err) {
  if (failed() || err == 0) return;
  failure_ = {build_failure::kind::reading, err, path};
}

void archive_builder::start_early_copy(const platform::file& in, const platform::host_string& in_path,
                                       std::uint64_t count) {
  early_from_ = &in;
  early_path_ = in_path;
  early_count_ = count;
  // The work leaves size_ and failure_ alone, and its result waits in early_result_ until the
  // join. It has its own buffer, and in_kernel_, which both copies use, is atomic. Only a pointer
  // to the input is kept, so that file must outlive the copy.
  early_work_ = [this] {
    early_result_ = platform::copy_range(*early_from_, 0, early_count_, out_, early_buffer_, in_kernel_);
  };
  if (!early_.start(early_work_)) early_work_();  // the host starts no thread: the copy is made now
}

void archive_builder::take_early_copy() {
  // The join comes first, since the thread writes early_result_ until it ends.
  early_.join();
  copied(early_result_, early_path_);
  size_ += early_count_;
}

void archive_builder::finish() {
  const std::uint64_t table_size = std::uint64_t{records.size()} * archive_layout::record_size;
  // Passing this check makes both 32-bit casts below exact. With 1000 bytes written and 3 records,
  // the table is 60 bytes at 1000 and the final size is 1060.
  if (!room_for(table_size)) return;
  const std::uint64_t final_size = size_ + table_size;
  const auto table_offset = static_cast<std::uint32_t>(size_);
  encode_table(records, final_size, table_piece_size,
               [this](const unsigned char* bytes, std::size_t size) { append(bytes, size); });
  const auto fields = encode_table_fields(table_offset, static_cast<std::uint32_t>(table_size));
  write_at(archive_layout::table_offset_at, fields.data(), fields.size());
}

// An error of 0 may come through either branch; both ignore it.
void archive_builder::copied(const platform::copy_outcome& outcome, const platform::host_string& in_path) {
  if (outcome.reading) {
    read_failed(in_path, outcome.error);
  } else {
    write_failed(outcome.error);
  }
}

void archive_builder::write_failed(int err) {
  if (!failed() && err != 0) failure_ = {build_failure::kind::writing, err, {}};
}

}  // namespace pelorin
