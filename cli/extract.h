// One extraction, from the archive to the files: read the table, plan the
// outputs, write them.
#pragma once

#include <cstdio>

#include "platform/file.h"

namespace pelorin {

// Extracts every entry of the archive into the current directory. Messages
// go to `err`; returns the exit status (cli/exit_status.h).
int extract_archive(const platform::host_string& archive_path, std::FILE* err);

}  // namespace pelorin
