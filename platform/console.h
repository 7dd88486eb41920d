// The console a run shows in: on Windows, whether it was made for this
// process alone (as when an archive is dropped on the executable, whose
// window closes the moment the run ends).
#pragma once

#include "platform/file.h"

namespace pelorin::platform {

// How many processes are attached to this process's console: 0 where there
// is none, or the host has no such notion (POSIX systems).
unsigned console_processes();

// The path made absolute, as a message shows where the files went; the
// path itself when that cannot be done.
host_string absolute_path(const host_string& path);

}  // namespace pelorin::platform
