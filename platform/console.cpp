/*
 * Keeps the drawn line's width in one atomic, so that a signal handler can blank that line.
 */
#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace pelorin::platform {
namespace {
std::atomic<std::size_t> drawn_width{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free, "read in a signal handler");
}  // namespace

void note_drawn_line(std::size_t width) { drawn_width.store(width, std::memory_order_relaxed); }

void clear_drawn_line() {
  // Reading the width also zeroes it, so of two racing calls only one blanks the line.
  std::size_t width = drawn_width.exchange(0, std::memory_order_relaxed);
  if (width == 0) return;
  char blank[256];
  // Two bytes stay free for the carriage returns: 300 becomes 254.
  width = std::min(width, sizeof blank - 2);
  std::memset(blank, ' ', width + 2);
  blank[0] = '\r';
  blank[width + 1] = '\r';
  write_to_stderr_at_once(blank, width + 2);
}

}  // namespace pelorin::platform
