// The planner: walks the archive's entries in table order and decides, for
// each, the files it gives (their names, their directories, their bytes),
// adding them to the output plan. It writes nothing.
#pragma once

#include <string>

#include "archive/archive_file.h"
#include "archive/entry_data.h"
#include "plan/naming.h"
#include "plan/output_plan.h"

namespace pelorin {

// What became of one entry, or one output of it, in the plan.
enum class plan_result {
  planned,  // added to the plan
  skipped,  // reported; the walk goes on
  stopped,  // reported; the run ends here with status 255
};

// What the planner keeps while the archive is walked.
struct planner_context {
  output_plan plan;
  std::uint32_t entry_index = 0;  // the entry being planned, for messages
};

// Reports the table's damage, then plans every entry of it in table order.
void plan_archive(const archive_source& archive, const entry_table& table, planner_context& ctx);

// Repairs a disguised PNG signature in the block, names the output by
// `role` and adds it to the plan.
plan_result plan_output(block_view data, const std::string& entry_name, output_role role, planner_context& ctx);

}  // namespace pelorin
