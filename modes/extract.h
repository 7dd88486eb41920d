// One run over one archive, from the archive to the files: read the table,
// plan the outputs, then write them, read them, or list them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plan/pattern_tally.h"
#include "status/reporter.h"
#include "platform/file.h"

namespace pelorin {

// What the runs over a command line's archives add up to, for what is
// printed at the end (what they reported, the reporter counts).
struct run_totals {
  std::uint64_t files = 0;     // files written (read, by a test; sent, to standard output)
  std::uint64_t bytes = 0;     // their bytes
  std::uint64_t kept = 0;      // files kept in place of an output (-k, --keep-newer)
  std::uint64_t problems = 0;  // reported: each thing skipped or damaged, and what stopped a run
  pattern_tally patterns;      // which patterns matched some path
};

struct archive_options {
  // to_stdout: each output's bytes to `out`, in table order; nothing made.
  enum class run_mode { extract, list, test, to_stdout };
  run_mode mode = run_mode::extract;
  platform::host_string destination = platform::host_string(1, '.');
  // Of several archives: this one's own directory, one component below
  // `destination`, made and opened from it and never through a link.
  platform::host_string folder;
  bool json = false;           // with list: JSON Lines
  bool raw = false;            // stored bytes under stored names
  bool keep_existing = false;  // never replace an existing file
  bool keep_newer = false;     // never replace a file modified since the archive was
  bool verbose = false;        // print each path written
  bool quiet = false;          // no closing line of a test
  bool progress = false;       // a progress line on a terminal
  std::vector<std::string> includes, excludes;
  platform::host_string gallery;  // with extract: also write this page of the entries (modes/gallery.h)
};

// Runs over each archive in turn, adding to `totals`, and
// tells `say` what happens (listings and written paths on its standard
// output, messages on its standard error). One alone goes as `options`
// say; of several, each goes into a directory named after it below
// options.destination, each message begins with its path, and a text
// listing names it before its lines. Then each include or exclude pattern
// that matched no path is named (unless a run stopped early), an include
// making the status 1, and --verbose prints its closing line. A gallery
// has a section for each archive, and is put in place after the last
// unless a run stopped early. Returns the worst status.
int run_archives(const std::vector<platform::host_string>& archives, const archive_options& options, reporter& say,
                 run_totals& totals);

}  // namespace pelorin
