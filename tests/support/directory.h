// Directory helpers for the end-to-end tests and the fuzz target. Every call
// goes from a directory handle, so that trees deeper than PATH_MAX can be
// read and removed.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>

namespace pelorin::testing {

// One entry met by walk_tree: its path below the walked directory ('/'
// separators), its lstat(), and what it holds: a file's bytes (when asked
// for), a link's target, nothing for a directory or anything else.
struct tree_entry {
  std::string path;
  struct stat st;
  std::string contents;
};

// Calls `visit` for every entry below `dir`, a directory before what it
// holds, and never follows a link. Files over `read_limit` bytes are not
// read.
void walk_tree(const std::string& dir, const std::function<void(const tree_entry& entry)>& visit,
               off_t read_limit = 1 << 20);

// Removes everything below `dir`, and with remove_tree `dir` itself too.
void remove_inside(const std::string& dir);
void remove_tree(const std::string& path);

// A new empty directory named `prefix` and six random characters, in
// /dev/shm where there is one, else in $TMPDIR or /tmp; its path with every
// link resolved. Aborts when it cannot be made.
std::string make_scratch_directory(const std::string& prefix);

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace pelorin::testing
