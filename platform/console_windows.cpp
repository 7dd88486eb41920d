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

// Called on the thread Windows gives the console's Ctrl+C, through
// clear_drawn_line.
void write_to_stderr_at_once(const char* bytes, std::size_t size) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes, static_cast<DWORD>(size), &written, nullptr);
}

}  // namespace pelorin::platform
