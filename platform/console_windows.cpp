#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace pelorin::platform {

unsigned console_processes() {
  // Only the count is wanted; the list may be too short for it.
  DWORD processes[4];
  return static_cast<unsigned>(GetConsoleProcessList(processes, 4));
}

// absolute_path is in file_windows.cpp, where full_path makes the one call to
// GetFullPathNameW that it and the long paths share.

namespace {
std::atomic<std::size_t> drawn_width{0};
}  // namespace

void note_drawn_line(std::size_t width) { drawn_width.store(width, std::memory_order_relaxed); }

// Called on the thread Windows gives the console's Ctrl+C.
void clear_drawn_line() {
  std::size_t width = drawn_width.exchange(0, std::memory_order_relaxed);
  if (width == 0) return;
  char blank[256];
  width = std::min(width, sizeof blank - 2);
  std::memset(blank, ' ', width + 2);
  blank[0] = '\r';
  blank[width + 1] = '\r';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), blank, static_cast<DWORD>(width + 2), &written, nullptr);
}

}  // namespace pelorin::platform
