// The format's write side: an archive built front to back into an open
// file. Its header, each entry's stored name and data, then the table of
// the entries' records and the header's fields that point at it. Every
// offset is checked to stay 32-bit before the bytes it needs are written;
// the first failure is kept, on its side (a file read, or the archive
// written), and nothing more is written after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/entry_data.h"
#include "archive/table_out.h"
#include "platform/copy.h"
#include "platform/file.h"
#include "platform/threads.h"

namespace pelorin {

// The largest offset (and size) an archive can hold.
inline constexpr std::uint64_t largest_offset = 0xFFFFFFFFu;

// The header bytes that name the table: what a finished archive gets last.
inline constexpr std::uint32_t table_fields_begin = archive_layout::table_offset_at;
inline constexpr std::uint32_t table_fields_end = archive_layout::table_length_at + sizeof(std::uint32_t);

// What stopped an archive being built, the first time something did.
struct build_failure {
  enum class kind { none, too_large, reading, writing };
  kind what = kind::none;
  int error = 0;
  platform::host_string read_path;  // the file whose read failed, for `reading`
};

class archive_builder {
 public:
  // Builds into `out`, which stays the caller's and is written from its
  // start.
  explicit archive_builder(platform::file& out) : out_(out) {}
  ~archive_builder() { early_.join(); }
  archive_builder(const archive_builder&) = delete;
  archive_builder& operator=(const archive_builder&) = delete;

  // Where the next bytes go: the archive's size so far.
  std::uint64_t size() const { return size_; }
  bool failed() const { return failure_.what != build_failure::kind::none; }
  const build_failure& failure() const { return failure_; }

  // Whether `bytes` more can be added with every offset still 32-bit; when
  // they cannot, the build fails as too large, whatever failed before.
  bool room_for(std::uint64_t bytes);

  // A header whose first bytes are `leading` (at most a header's), the
  // rest zero: the table's fields are written by finish().
  void append_header(std::span<const unsigned char> leading);
  void append(const void* data, std::size_t count);
  // Appends `count` bytes of `in` (named `in_path` when its read fails)
  // from `offset`.
  void append_from(const platform::file& in, const platform::host_string& in_path, std::uint64_t offset,
                   std::uint64_t count);
  // Appends all `size` bytes of `in`, with `first_bytes` written over its
  // first ones (a signature put back as it was stored). Returns where they
  // begin.
  std::uint64_t append_file(const platform::file& in, const platform::host_string& in_path, std::uint64_t size,
                            std::string_view first_bytes = {});
  // Appends `bytes` of `in` from `offset`, with `patches` (at offsets
  // within the range) written over them and `first_bytes` over its first
  // ones.
  void append_patched(const platform::file& in, const platform::host_string& in_path, std::uint64_t offset,
                      std::uint64_t count, const byte_patches& patches, std::string_view first_bytes);
  // Appends a stored name, with the zero that ends it; returns its range.
  record_out append_name(const std::string& stored);
  void write_at(std::uint64_t offset, const void* data, std::size_t count);
  // A read of another file failed: the build fails with it.
  void read_failed(const platform::host_string& path, int err);

  // Starts copying the first `count` bytes of `in` (named `in_path`) on a
  // thread of its own, while the caller decides the rest: the archive
  // begins with them whatever is decided. Nothing else is written until
  // take_early_copy().
  void start_early_copy(const platform::file& in, const platform::host_string& in_path, std::uint64_t count);
  // The early copy's bytes, or 0 when there was none.
  std::uint64_t early_copy_size() const { return early_count_; }
  // Waits for the early copy, which then counts as appended.
  void take_early_copy();

  // The entries' records, in table order, as they will be stored.
  std::vector<record_out> records;

  // Appends the table of `records` and points the header at it.
  void finish();

 private:
  void copied(const platform::copy_outcome& outcome, const platform::host_string& in_path);
  void write_failed(int err);

  platform::file& out_;
  std::uint64_t size_ = 0;
  build_failure failure_;
  std::vector<unsigned char> buffer_;
  std::atomic<bool> in_kernel_{true};
  // The early copy, and its thread (joined before the rest goes).
  const platform::file* early_from_ = nullptr;
  platform::host_string early_path_;
  std::uint64_t early_count_ = 0;
  std::vector<unsigned char> early_buffer_;
  platform::copy_outcome early_result_{};
  std::function<void()> early_work_;
  platform::thread_group early_;
};

}  // namespace pelorin
