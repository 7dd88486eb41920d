#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "cli/command_line.h"
#include "plan/messages.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/threads.h"
#include "status/exit_status.h"

namespace {

// Running out of memory ends the run with a message, never an abort.
[[noreturn]] void out_of_memory() {
  pelorin::platform::clear_drawn_line();
  pelorin::platform::remove_temporaries_now();
  std::fputs(pelorin::out_of_memory_message(), stderr);
  std::fflush(stderr);
  std::_Exit(pelorin::exit_stopped);
}

}  // namespace

// On Windows the command line is read as Unicode, so that any archive path opens.
#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  std::set_new_handler(out_of_memory);
  pelorin::platform::share_memory_arenas();
  // A directory handle stays open for each directory being written in (or,
  // in a rebuild, read from): as many descriptors as the host allows.
  pelorin::platform::raise_open_file_limit();
  pelorin::platform::remove_temporaries_on_signals();
  return pelorin::run(std::vector<pelorin::platform::host_string>(argv, argv + argc), stdout, stderr);
}
