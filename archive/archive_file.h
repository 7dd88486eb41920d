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
  std::vector<unsigned char> records;

  std::uint64_t count() const { return records.size() / archive_layout::record_size; }
  entry_record record(std::uint64_t i) const {
    return parse_entry_record(records.data() + i * archive_layout::record_size);
  }
};

// Reads the header and the records inside the file. Returns 0, or the
// errno value of a read that failed.
int read_entry_table(const archive_source& archive, entry_table& table);

enum class name_status { read, outside_archive, too_long };

// Reads the entry's name: its bytes up to the first zero. Returns 0, or the
// errno value of a read that failed.
int read_entry_name(const archive_source& archive, const entry_record& record, std::string& name,
                    name_status& status);

}  // namespace pelorin
