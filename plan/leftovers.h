// Files that systems and editors leave beside the ones a user made: a
// folder's thumbnails and settings, a copy's resource forks, an editor's
// backups, swap files and locks, a disk's own folders. A rebuild never
// packs them as new entries unless a pattern names one exactly.
#pragma once

#include <span>
#include <string_view>

namespace pelorin {

struct leftover_row {
  // How a name is matched: exactly, by its beginning, by its end, or by
  // both (the name longer than the two together).
  enum class match : unsigned char { exact, prefix, suffix, both };
  match how;
  const char* first;   // the name, its beginning, or its end
  const char* second;  // with `both`, its end; else empty
  // A folder: every file below it is a leftover too; else a file's name.
  bool folder;
  const char* left_by;  // who leaves it, for the reader of the table
};

// The table, in the order of its rows.
std::span<const leftover_row> leftover_table();

// Whether a path (UTF-8, '/' between its components) is such a file or
// lies in such a folder. Letter case is ignored: the names are ASCII, and
// the systems that make them write them in more than one case
// ("Thumbs.db", "thumbs.db", "$Recycle.Bin").
bool is_leftover(std::string_view path);

// Whether a pattern names the file at `path` exactly: it holds no
// wildcard, and is the file's name (at any depth, as -i takes a name with
// no '/') or its path. A folder's name, which -i takes for everything below
// it, names no file.
bool names_exactly(std::string_view pattern, std::string_view path, bool ignore_case);

}  // namespace pelorin
