// The planner: walks the archive's entries in table order and decides, for
// each, the files it gives (their names, their directories, their bytes),
// adding them to the output plan. It writes nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/entry_data.h"
#include "plan/naming.h"
#include "plan/output_plan.h"
#include "plan/selection.h"

namespace pelorin {

// What became of one entry, or one output of it, in the plan.
enum class plan_result {
  planned,      // added to the plan
  skipped,      // reported; the walk goes on
  not_selected, // left out by the run's filter, unreported
  stopped,      // reported; the run ends here with status 255
};

// One entry as the plan saw it, for a listing.
struct entry_report {
  enum class entry_kind { plain, repaired_png, container, skipped };
  struct output {
    platform::host_string path;
    std::uint64_t source = 0;  // position in the archive
    std::uint32_t size = 0;
    bool repaired = false;  // its disguised PNG signature is put back
    byte_patches patches;   // the bytes written from memory
  };
  std::uint32_t index = 0;
  bool name_read = false;
  std::string name;  // the stored bytes, up to the first zero
  std::uint32_t data_offset = 0;
  std::uint32_t data_size = 0;
  entry_kind kind = entry_kind::skipped;
  std::vector<output> outputs;
  std::vector<std::string> problems;  // what was said of it, a line each
};

// What a run asks of the planner.
struct plan_options {
  bool raw = false;  // each entry's stored bytes under its stored name
  entry_filter filter;
  // Called with each selected entry once it is planned, when set.
  std::function<void(const entry_report&)> listen;
};

// What the planner keeps while the archive is walked.
struct planner_context {
  output_plan plan;
  plan_options options;
  std::uint32_t entry_index = 0;  // the entry being planned, for messages
  entry_report report;            // of that entry
  bool selected = false;          // whether anything of it passed the filter
};

// Reports the table's damage, then plans every entry of it in table order.
void plan_archive(const archive_source& archive, const entry_table& table, planner_context& ctx);

// Repairs a disguised PNG signature in the block, names the output by
// `role` and adds it to the plan.
plan_result plan_output(block_view data, const std::string& entry_name, output_role role, planner_context& ctx);

}  // namespace pelorin
