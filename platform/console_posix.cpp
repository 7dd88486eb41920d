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

namespace {
std::atomic<std::size_t> drawn_width{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free, "read in a signal handler");
}  // namespace

void note_drawn_line(std::size_t width) { drawn_width.store(width, std::memory_order_relaxed); }

void clear_drawn_line() {
  std::size_t width = drawn_width.exchange(0, std::memory_order_relaxed);
  if (width == 0) return;
  char blank[256];
  width = std::min(width, sizeof blank - 2);
  std::memset(blank, ' ', width + 2);
  blank[0] = '\r';
  blank[width + 1] = '\r';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, blank, width + 2);
}

}  // namespace pelorin::platform
