// The host's file calls. The rest of the program speaks in the terms of the
// Windows C runtime (descriptor calls, _O_* open flags, _S_* permission bits);
// this layer maps those onto the system it runs on.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pelorin::platform {

// A path as the host's file calls take it: UTF-16 on Windows, UTF-8 bytes
// on POSIX systems.
#if defined(_WIN32)
using host_string = std::wstring;
inline constexpr wchar_t host_separator = L'\\';
#else
using host_string = std::string;
inline constexpr char host_separator = '/';
#endif

// A host string as UTF-8, for messages.
std::string to_utf8(const host_string& text);

// Prints UTF-8 text, so that it shows as written: on a Windows console
// through the wide-character call.
void write_message(std::FILE* out, const std::string& text);

// Open flags and permission bits with the values the Windows C runtime gives
// them; open_file() translates them for the host.
inline constexpr int rt_o_rdonly = 0x0000;
inline constexpr int rt_o_wronly = 0x0001;
inline constexpr int rt_o_creat = 0x0100;
inline constexpr int rt_o_trunc = 0x0200;
inline constexpr int rt_o_binary = 0x8000;
inline constexpr int rt_s_iread = 0x0100;
inline constexpr int rt_s_iwrite = 0x0080;

// Returns a descriptor, or -1 with errno set. Files are created readable and
// writable for everyone the umask lets through.
int open_file(const host_string& path, int flags, int mode);

// Size of the open file in bytes, or -1 with errno set.
std::int64_t file_size(int fd);

// Reads up to `size` bytes at `offset` without moving a shared file position,
// retrying short reads. Returns the count read (less than `size` only at the
// end of the file), or -1 with errno set.
std::int64_t read_at(int fd, void* data, std::size_t size, std::uint64_t offset);

// Reads exactly `size` bytes at `offset`. Returns 0, or an errno value: EIO
// when the file ends first.
inline int read_exact(int fd, void* data, std::size_t size, std::uint64_t offset) {
  const std::int64_t got = read_at(fd, data, size, offset);
  if (got < 0) return errno;
  return static_cast<std::uint64_t>(got) == size ? 0 : EIO;
}

// Writes all `size` bytes. Returns false with errno set when that fails.
bool write_all(int fd, const void* data, std::size_t size);

// Copies `size` bytes from `in` at `offset` to the current end of `out` inside
// the kernel where the host can. Returns the count copied, 0 when the host
// cannot do it for these files (the caller then copies through a buffer), or
// -1 with errno set on a real failure.
std::int64_t copy_range(int in, std::uint64_t offset, int out, std::size_t size);

// Returns false with errno set when the close reports an error.
bool close_file(int fd);

// Creates one directory; returns false with errno set when it does not.
bool make_directory(const host_string& path);

bool remove_file(const host_string& path);

// The system's text for an errno value.
std::string error_text(int err);

}  // namespace pelorin::platform
