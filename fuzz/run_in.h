// Runs pelorin in-process from a directory, as both fuzz targets do.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/command_line.h"

namespace pelorin::fuzz {

// Runs pelorin with these arguments from `dir`, its messages to `sink`, and
// comes back to the directory it was called from; aborts when the run left
// the current directory elsewhere or its status is none of pelorin's.
inline int run_in(const std::string& dir, const std::vector<std::string>& args, std::FILE* sink) {
  const int home = ::open(".", O_RDONLY | O_DIRECTORY);
  if (home < 0 || ::chdir(dir.c_str()) != 0) std::abort();
  std::vector<platform::host_string> argv = {"pelorin"};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = pelorin::run(argv, sink, sink);
  char cwd[4096];
  const bool stayed = ::getcwd(cwd, sizeof cwd) && dir == cwd;
  if (::fchdir(home) != 0) std::abort();
  ::close(home);
  if (!stayed) {
    std::fprintf(stderr, "the current directory moved\n");
    std::abort();
  }
  if (status != 0 && status != 1 && status != 255) {
    std::fprintf(stderr, "exit status %d\n", status);
    std::abort();
  }
  return status;
}

}  // namespace pelorin::fuzz
