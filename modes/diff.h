// --diff OLD NEW: what changed between two archives, or between an archive
// and a folder of files (an extracted tree), or two folders, compared by
// what extraction gives: a line for each output added, removed or changed.
// It writes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "status/reporter.h"

namespace pelorin {

struct diff_options {
  platform::host_string old_side, new_side;
  std::vector<std::string> includes, excludes;
  bool verbose = false;  // each line with the sizes on both sides
  bool json = false;     // one JSON object for each change
};

// Reads each side once and prints, on standard output, in archive order
// (the new side's order, each removed output where it stood in the old
// side), "A", "D" or "M", a tab, and the path; on standard error what the
// walks of the sides said, prefixed by the side's path, and a closing line
// with the counts. An output damaged on either side is never the same.
// Returns 0 when nothing differs, 1 when something does (or something was
// damaged or could not be compared), 255 when a side cannot be read.
int compare_sides(const diff_options& options, reporter& say);

// compare_sides() in its two steps: the old side is opened (a folder's
// files listed, an archive's header read), then the new side is opened and
// both are walked side by side and compared. Apart so that a test can
// change a folder or an archive between the steps.
class side_comparison {
 public:
  side_comparison(const diff_options& options, reporter& say);
  ~side_comparison();
  side_comparison(const side_comparison&) = delete;
  side_comparison& operator=(const side_comparison&) = delete;

  // Opens the old side. False when it cannot be read (said): the run stops.
  bool read_old();
  // Reads both sides, compares and prints. Returns the exit status.
  int compare_new();
  // For a test: called with the path of a folder's file (in its folder)
  // once it is opened for a compare, before its bytes are read.
  void on_file_opened(std::function<void(const platform::host_string&)> hook);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace pelorin
