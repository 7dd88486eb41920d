// Putting edited files back: a new archive from a directory, either an
// extraction of a base archive (entries kept byte for byte where nothing
// changed) or a directory of files alone.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "status/reporter.h"

namespace pelorin {

struct rebuild_options {
  platform::host_string directory;  // the files
  platform::host_string output;     // the new archive
  std::optional<platform::host_string> base;
  bool compact = false;       // a fresh layout with no dead space
  bool drop_missing = false;  // a base entry whose file is gone is dropped, not kept
  // A file of the size and modification time extraction gave it (the
  // base's time) is taken as unchanged without being read.
  bool quick = false;
  // Which files of the directory are looked at, as extraction's -i and -x
  // select outputs; the others are left as the base has them.
  std::vector<std::string> includes, excludes;
  bool verbose = false;  // print each file added or changed
  // A changed text whose base was Shift-JIS and whose file is now UTF-8 is
  // stored as Shift-JIS again (else it is stored as it is, with a warning).
  bool to_shift_jis = false;
  bool progress = false;  // a progress line on a terminal, as extraction draws it
  // Say what would become of each entry and file, and write nothing.
  bool dry_run = false;
};

// Writes the new archive (under a temporary name, in place once complete).
// With `verbose`, each file packed anew is printed on `out`; messages go to
// `err`. Returns the exit status (status/exit_status.h).
int rebuild_archive(const rebuild_options& options, reporter& say);

}  // namespace pelorin
