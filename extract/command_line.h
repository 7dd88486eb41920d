#pragma once

#include <cstdio>

namespace pelorin {

// The whole tool: checks the command line and extracts the archive it names.
// Messages go to `err`; returns the exit status.
int run(int argc, const char* const* argv, std::FILE* err);

}  // namespace pelorin
