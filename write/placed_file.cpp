/*
 * Carries one new file from its creation to its name or its removal. A non-null dir_ means the
 * file is still unplaced. create() sets it, and a successful place() or a discard() clears it.
 */
#include "write/placed_file.h"

#include <cerrno>
#include <utility>

namespace pelorin {

// The source's dir_ becomes null, so its destructor leaves the moved file alone.
placed_file::placed_file(placed_file&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), file_(std::move(other.file_)), temporary_(std::move(other.temporary_)) {}

placed_file& placed_file::operator=(placed_file&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::exchange(other.dir_, nullptr);
    file_ = std::move(other.file_);
    temporary_ = std::move(other.temporary_);
  }
  return *this;
}

int placed_file::create(const platform::directory& dir, const platform::host_string& in_place) {
  discard();
  temporary_.clear();
  if (int err = dir.create_temporary(file_, temporary_, in_place)) return err;
  // Set only on success, so a failed create() leaves discard() nothing to do.
  dir_ = &dir;
  return 0;
}

int placed_file::place(const platform::host_string& name, bool replace) {
  if (dir_ == nullptr) return EBADF;
  const int err = dir_->put_in_place(file_, temporary_, name, replace);
  if (err == 0) {
    dir_ = nullptr;
  } else if (err != EEXIST || replace) {
    // EEXIST without replace skips this, so place_over_file() can retry with the same file.
    discard();
  }
  return err;
}

int placed_file::place_over_file(const platform::host_string& name) {
  // Two passes at most: if a name free at the first look then gives EEXIST, the second look
  // refuses a link or directory but replaces a regular file.
  for (bool first = true;; first = false) {
    if (dir_ == nullptr) return EBADF;
    platform::entry_kind kind = platform::entry_kind::none;
    platform::file_identity identity;
    int err = dir_->look_up(name, kind, identity);
    if (err == 0 && kind == platform::entry_kind::link) err = ELOOP;
    if (err == 0 && kind == platform::entry_kind::directory) err = EISDIR;
    if (err == 0 && kind == platform::entry_kind::other) err = platform::error_not_regular_file;
    if (err != 0) {
      discard();
      return err;
    }
    // A free name is taken without replacing anything, so without the
    // flush that a file renamed over another is given first; where
    // something has come there since the look, it is looked at again.
    if (kind == platform::entry_kind::none && first) {
      err = place(name, false);
      if (err != EEXIST) return err;
      continue;
    }
    return place(name, true);
  }
}

void placed_file::discard() {
  if (dir_ == nullptr) return;
  dir_->discard(file_, temporary_);
  dir_ = nullptr;
}

}  // namespace pelorin
