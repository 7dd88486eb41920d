#include "platform/console.h"

#include <windows.h>

namespace pelorin::platform {

unsigned console_processes() {
  // Only the count is wanted; the list may be too short for it.
  DWORD processes[4];
  return static_cast<unsigned>(GetConsoleProcessList(processes, 4));
}

// absolute_path is in file_windows.cpp, where full_path makes the one call to
// GetFullPathNameW that it and the long paths share.

}  // namespace pelorin::platform
