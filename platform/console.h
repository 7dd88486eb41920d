// The console a run shows in: on Windows, whether it was made for this
// process alone (as when an archive is dropped on the executable, whose
// window closes the moment the run ends).
#pragma once

#include <cstddef>

#include "platform/file.h"

namespace pelorin::platform {

// How many processes are attached to this process's console: 0 where there
// is none, or the host has no such notion (POSIX systems).
unsigned console_processes();

// The path made absolute, as a message shows where the files went; the
// path itself when that cannot be done.
host_string absolute_path(const host_string& path);

// The width of the line a progress display has drawn on standard error, a
// terminal, and not taken away yet (0 when there is none).
void note_drawn_line(std::size_t width);
// Takes that line away, if there is one: a signal or Ctrl+C that ends the
// run calls it first, so that the shell's prompt comes on a clean line.
// Async-signal-safe.
void clear_drawn_line();
// Writes the bytes to standard error with one call of the host's, past any
// buffer; async-signal-safe (each host's own).
void write_to_stderr_at_once(const char* bytes, std::size_t size);

}  // namespace pelorin::platform
