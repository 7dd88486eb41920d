#include "platform/console.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace pelorin::platform {

// A terminal stays open after the run: there is nothing to hold up.
unsigned console_processes() { return 0; }

host_string absolute_path(const host_string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  host_string out(resolved);
  std::free(resolved);
  return out;
}

void write_to_stderr_at_once(const char* bytes, std::size_t size) {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, bytes, size);
}

}  // namespace pelorin::platform
