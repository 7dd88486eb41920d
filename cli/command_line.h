// The command line: what the arguments ask for, the help and usage texts.
#pragma once

#include <cstdio>
#include <vector>

#include "platform/file.h"

namespace pelorin {

// The whole tool: reads the command line (the program, then its
// arguments) and runs what it asks for. One argument is an archive to
// extract, unless it is exactly --help or --version, or begins with '-' and
// names no file (then it is read as an option); otherwise options are read
// only from two arguments on. Listings, help and written paths go to
// `out`, messages to `err`; returns the exit status.
int run(const std::vector<platform::host_string>& args, std::FILE* out, std::FILE* err);

}  // namespace pelorin
