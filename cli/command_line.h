// The command line: what the arguments ask for, and the usage text.
#pragma once

#include <cstdio>
#include <vector>

#include "platform/file.h"

namespace pelorin {

// The whole tool: checks the command line (the program, then its arguments)
// and extracts the archive it names. Messages go to `err`; returns the exit
// status.
int run(const std::vector<platform::host_string>& args, std::FILE* err);

}  // namespace pelorin
