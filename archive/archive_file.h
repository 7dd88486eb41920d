// Reading the archive: opening it, its entry table, each entry's name and
// the bytes of any range inside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/format.h"
#include "platform/file.h"

namespace pelorin {

// The archive being read.
struct archive_source {
  platform::file file;
  platform::host_string path;  // as given on the command line, for messages
  std::uint64_t size = 0;
  platform::file_identity identity;  // so that no output replaces it
};

// Opens the archive and learns its size. Returns 0, or an errno value.
int open_archive(const platform::host_string& path, archive_source& out);

// Reads exactly `size` bytes at `offset`. Returns 0, an errno value, or
// platform::error_file_shrank when the file ends first.
int read_exact(const archive_source& archive, std::uint64_t offset, void* data, std::size_t size);

// The entry table: the records that lie wholly inside the file.
struct entry_table {
  bool too_short = false;      // the file is shorter than the header
  std::uint64_t declared = 0;  // records the header counts
  bool outside = false;        // the table begins at or past the end of the file
  // The header's table fields are what a writer of the format gives: the
  // table after the header, a whole number of records, its end within
  // 4 GiB. A file whose table then lies outside it was cut short; one whose
  // fields are not may be no archive at all.
  bool sound_header = false;
  std::vector<unsigned char> records;
  // Where the records begin, and how many lie wholly inside the file.
  std::uint64_t offset = 0;
  std::uint64_t inside = 0;
  // Whether `records` holds them all (else none are read: see
  // read_table_header()).
  bool records_read = true;

  std::uint64_t count() const { return records_read ? records.size() / archive_layout::record_size : inside; }
  entry_record record(std::uint64_t i) const {
    return parse_entry_record(records.data() + i * archive_layout::record_size);
  }
};

// Reads the header and the records inside the file. Returns 0, or the
// errno value of a read that failed.
int read_entry_table(const archive_source& archive, entry_table& table);
// The same without the records, which are read as they are needed.
int read_table_header(const archive_source& archive, entry_table& table);

// The walk's reads of the archive: names and the first bytes of each
// entry's data, small ranges that mostly follow one another through the
// file. They are served from a window of the archive read in one piece,
// which grows (up to 1 MiB) while the reads go forward through it and
// shrinks to a page where they jump about, so that a table in file order
// costs a read a megabyte instead of two an entry, and one in any other
// order costs no more than a read an entry. For one thread.
class archive_reader {
 public:
  explicit archive_reader(const archive_source& archive) : archive_(archive) {}
  const archive_source& archive() const { return archive_; }

  // As read_exact().
  int read(std::uint64_t offset, void* data, std::size_t size);
  // The most that view() shows at once.
  static constexpr std::size_t largest_view = 256 * 1024;
  // As read(), for at most largest_view bytes, without copying them:
  // `bytes` points at them in the window until the next read.
  int view(std::uint64_t offset, std::size_t size, const unsigned char*& bytes);
  // Whether the bytes [offset, offset + size) were read into the window
  // (and so could be read).
  bool holds(std::uint64_t offset, std::uint64_t size) const {
    return offset >= start_ && offset - start_ <= filled_ && size <= filled_ - (offset - start_);
  }
  // The bytes at `offset` where holds() them.
  const unsigned char* held(std::uint64_t offset) const { return window_.data() + (offset - start_); }

 private:
  static constexpr std::size_t smallest_window = 4096;
  static constexpr std::size_t largest_window = 1024 * 1024;
  static_assert(largest_view <= largest_window / 4);
  const archive_source& archive_;
  std::vector<unsigned char> window_;
  std::uint64_t start_ = 0;  // where the window's bytes begin in the archive
  std::size_t filled_ = 0;   // how many it holds
  std::size_t next_size_ = smallest_window;
};

enum class name_status { read, outside_archive, too_long };

// Reads the entry's name: its bytes up to the first zero. Returns 0, or the
// errno value of a read that failed.
int read_entry_name(archive_reader& reader, const entry_record& record, std::string& name, name_status& status);

}  // namespace pelorin
