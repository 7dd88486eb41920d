#include "platform/console.h"

#include <climits>
#include <cstdlib>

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

}  // namespace pelorin::platform
