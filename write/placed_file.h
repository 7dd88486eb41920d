// The one way an output reaches its name: written aside, then placed.
// The file is made in its directory with no name (or a temporary one, where
// the host cannot do without), written through, and given its name only
// when complete, replacing what stood there in one step or not at all. Or,
// under a run's mark, where nothing has its name yet, it is made under that
// name with no permissions and given them when complete. One that is never
// placed is removed; nothing is ever written through an existing file or
// link.
#pragma once

#include "platform/file.h"

namespace pelorin {

class placed_file {
 public:
  placed_file() = default;
  ~placed_file() { discard(); }
  placed_file(placed_file&& other) noexcept;
  placed_file& operator=(placed_file&& other) noexcept;
  placed_file(const placed_file&) = delete;
  placed_file& operator=(const placed_file&) = delete;

  // Makes the new, empty file in `dir`, which outlives this: under
  // `in_place` itself where that is given and the directory can
  // (platform::directory::create_temporary()); EEXIST where something has
  // that name.
  int create(const platform::directory& dir, const platform::host_string& in_place = {});

  bool is_open() const { return dir_ != nullptr; }
  // What to write the bytes through.
  platform::file& file() { return file_; }

  // Gives the file the name `name` in its directory and closes it. Where
  // something has that name already: with `replace`, what stood there (a
  // file or a link, never a directory) is replaced in one step; without,
  // EEXIST and the file stays open, unplaced. After any other failure the
  // file is gone.
  int place(const platform::host_string& name, bool replace);

  // The same, replacing only a regular file (or nothing): where a link
  // stands, ELOOP; a directory, EISDIR; anything else (a pipe, a device),
  // platform::error_not_regular_file. Then the file is gone, and what stood
  // there stays.
  int place_over_file(const platform::host_string& name);

  // Removes the file, when it was made and not placed.
  void discard();

 private:
  const platform::directory* dir_ = nullptr;  // while made and not placed
  platform::file file_;
  platform::host_string temporary_;
};

}  // namespace pelorin
