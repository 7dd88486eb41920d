// One run over one archive, from the archive to the files: read the table,
// plan the outputs, then write them, read them, or list them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.h"

namespace pelorin {

struct archive_options {
  enum class run_mode { extract, list, test };
  run_mode mode = run_mode::extract;
  platform::host_string destination = platform::host_string(1, '.');
  bool json = false;           // with list: JSON Lines
  bool raw = false;            // stored bytes under stored names
  bool keep_existing = false;  // never replace an existing file
  bool verbose = false;        // print each path written
  bool progress = false;       // a progress line on a terminal
  std::vector<std::string> includes, excludes;
  std::string message_prefix;  // before every message (the archive, when there are several)
};

// Runs over the archive as `options` say. Listings and written paths go to
// `out`, messages to `err`; returns the exit status (status/exit_status.h).
int run_archive(const platform::host_string& archive_path, const archive_options& options, std::FILE* out,
                    std::FILE* err);

// Runs over each archive (UTF-8 paths) in turn. One alone goes as `options`
// say; of several, each goes into a directory named after it below
// options.destination, each message begins with its path, and a text
// listing names it before its lines. Returns the worst status.
int run_archives(const std::vector<std::string>& archives, const archive_options& options, std::FILE* out,
                     std::FILE* err);

}  // namespace pelorin
