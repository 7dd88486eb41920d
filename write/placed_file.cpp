#include "write/placed_file.h"

#include <cerrno>
#include <utility>

namespace pelorin {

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

int placed_file::create(const platform::directory& dir) {
  discard();
  temporary_.clear();
  if (int err = dir.create_temporary(file_, temporary_)) return err;
  dir_ = &dir;
  return 0;
}

int placed_file::place(const platform::host_string& name, bool replace) {
  if (dir_ == nullptr) return EBADF;
  const int err = dir_->put_in_place(file_, temporary_, name, replace);
  if (err == 0) {
    dir_ = nullptr;
  } else if (err != EEXIST || replace) {
    discard();
  }
  return err;
}

void placed_file::discard() {
  if (dir_ == nullptr) return;
  dir_->discard(file_, temporary_);
  dir_ = nullptr;
}

}  // namespace pelorin
