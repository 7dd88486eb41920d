#include "platform/console.h"

#include <windows.h>

namespace pelorin::platform {

unsigned console_processes() {
  // Only the count is wanted; the list may be too short for it.
  DWORD processes[4];
  return static_cast<unsigned>(GetConsoleProcessList(processes, 4));
}

host_string absolute_path(const host_string& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return path;
  full.resize(got);
  return full;
}

}  // namespace pelorin::platform
