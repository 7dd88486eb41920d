// Before a run over several archives writes anything: the arguments that
// are no archive, read as tar, unzip and 7-Zip users mean them.
#pragma once

#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "platform/file.h"

namespace pelorin {

// The archives of the command line, each opened (`open_errors` says how
// that went). When one that is no archive (missing, too short, or with its
// table outside it where the header is no archive's) is the name or a
// pattern of entries of the first archive (`pelorin a.ykc readme.txt`),
// or a pattern of nothing there, or when the first is a command letter of
// 7-Zip (`pelorin l a.ykc`), returns the message that stops the run with
// the command that does what was meant; else nothing. Reads nothing of an
// archive unless one argument is no archive.
std::string misread_arguments(const std::vector<platform::host_string>& archives,
                              const std::vector<archive_source>& sources, const std::vector<int>& open_errors,
                              bool ignore_case);

}  // namespace pelorin
