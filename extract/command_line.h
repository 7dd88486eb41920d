#pragma once

#include <cstdio>
#include <vector>

#include "platform/files.h"

namespace pelorin {

// The whole tool: checks the command line (the program, then its arguments)
// and extracts the archive it names. Messages go to `err`; returns the exit
// status.
int run(const std::vector<platform::host_string>& args, std::FILE* err);

}  // namespace pelorin
