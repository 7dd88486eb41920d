// The file calls on Windows: the C runtime's descriptor calls in their
// wide-character forms, so that no name goes through the ANSI code page.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwchar>
#include <string>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/host_name.h"

namespace pelorin::platform {
namespace {

// Paths of MAX_PATH characters or more work only in their \\?\ form, which
// must be absolute.
std::wstring long_path(const host_string& path) {
  if (path.size() < 240 || path.rfind(L"\\\\?\\", 0) == 0) return path;
  // Without a buffer the call returns the size including the terminator; on success the second
  // call returns the length without it. So got >= needed means the result did not fit, and the
  // path goes on unchanged.
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return path;
  full.resize(got);
  // A network path takes its own prefix in place of its two backslashes: \\server\share\a becomes
  // \\?\UNC\server\share\a.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The descriptor still owns the handle, so it is closed through close_file() and not by
// CloseHandle.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_HANDLE_EOF: return 0;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_ACCESS_DENIED: return EACCES;
    default: return EIO;
  }
}

}  // namespace

// _O_NOINHERIT keeps child processes from inheriting the descriptor, as O_CLOEXEC does across exec
// on POSIX.
int open_file(const host_string& path, int flags, int mode) {
  // The runtime's flags and permission bits are the values the program
  // already uses.
  return _wopen(long_path(path).c_str(), flags | _O_NOINHERIT, mode);
}

std::int64_t file_size(int fd) { return _filelengthi64(fd); }

std::int64_t read_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // ReadFile takes a 32-bit count, so larger reads go in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    // The offset is split into 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (!ReadFile(handle_of(fd), out + done, chunk, &got, &at)) {
      const DWORD error = GetLastError();
      // With an explicit offset, a read starting at the end of the file fails with this error; it
      // ends the loop with the count so far, which read_exact() turns into EIO if short.
      if (error == ERROR_HANDLE_EOF) break;
      errno = errno_of(error);
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<std::int64_t>(done);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // _write returns an int, so the cap also keeps the count it reports positive.
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    const int n = _write(fd, in, chunk);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// 0 sends the caller to its buffered copy.
std::int64_t copy_range(int, std::uint64_t, int, std::size_t) { return 0; }

bool close_file(int fd) { return _close(fd) == 0; }

bool make_directory(const host_string& path) { return _wmkdir(long_path(path).c_str()) == 0; }

bool remove_file(const host_string& path) { return _wunlink(long_path(path).c_str()) == 0; }

std::string error_text(int err) {
  wchar_t text[256];
  if (_wcserror_s(text, sizeof text / sizeof text[0], err) != 0) return "error " + std::to_string(err);
  return to_utf8(text);
}

std::string to_utf8(const host_string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A surrogate pair is joined into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. An unpaired half is passed on by itself.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00);
    }
    append_utf8(out, c);
  }
  return out;
}

void write_message(std::FILE* out, const std::string& text) {
  const HANDLE console = handle_of(_fileno(out));
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, which makes it the test for redirected
  // output.
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
    std::fputs(text.c_str(), out);  // a file or a pipe: UTF-8
    return;
  }
  // WriteConsoleW bypasses the stdio buffer, so text already waiting there must go out first to
  // keep its order.
  std::fflush(out);
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  DWORD written = 0;
  WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace pelorin::platform
