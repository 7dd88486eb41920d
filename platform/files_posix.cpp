#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace pelorin::platform {

int open_file(const host_string& path, int flags, int mode) {
  int host_flags = O_CLOEXEC;
  host_flags |= (flags & rt_o_wronly) ? O_WRONLY : O_RDONLY;
  if (flags & rt_o_creat) host_flags |= O_CREAT;
  if (flags & rt_o_trunc) host_flags |= O_TRUNC;
  // rt_o_binary: POSIX has no newline translation to turn off.
  mode_t host_mode = 0;
  if (mode & rt_s_iread) host_mode |= S_IRUSR | S_IRGRP | S_IROTH;
  if (mode & rt_s_iwrite) host_mode |= S_IWUSR | S_IWGRP | S_IWOTH;
  int fd;
  do {
    fd = ::open(path.c_str(), host_flags, host_mode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

std::int64_t file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t read_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t copy_range(int in, std::uint64_t offset, int out, std::size_t size) {
#if defined(__linux__) && defined(SYS_copy_file_range)
  // The kernel takes a 64-bit loff_t, whatever the width of off_t.
  auto in_offset = static_cast<loff_t>(offset);
  std::size_t done = 0;
  while (done < size) {
    long n = ::syscall(SYS_copy_file_range, in, &in_offset, out, nullptr, size - done, 0u);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Before a byte has moved, any refusal (EXDEV, ENOSYS, EINVAL, or
      // EPERM from a sandbox that filters the call) leaves the copy to the
      // buffer, which reports a real failure itself.
      if (done == 0) return 0;
      return -1;
    }
    if (n == 0) {
      // The source ended early: the caller checked the range, so the archive
      // shrank under us.
      if (done == 0) return 0;
      errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
#else
  (void)in;
  (void)offset;
  (void)out;
  (void)size;
  return 0;
#endif
}

bool close_file(int fd) { return ::close(fd) == 0; }

bool make_directory(const host_string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool remove_file(const host_string& path) { return ::unlink(path.c_str()) == 0; }

std::string error_text(int err) { return std::strerror(err); }

std::string to_utf8(const host_string& text) { return text; }

void write_message(std::FILE* out, const std::string& text) { std::fputs(text.c_str(), out); }

}  // namespace pelorin::platform
