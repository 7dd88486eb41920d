// The planner: walks the archive's entries in table order and decides, for
// each, the files it gives (their names, their directories, their bytes),
// handing them to a consumer (walk_consumer.h). It writes nothing.
#pragma once

#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/entry_data.h"
#include "plan/naming.h"
#include "plan/pattern_tally.h"
#include "plan/selection.h"
#include "plan/walk_consumer.h"

namespace pelorin {

// What became of one entry, or one output of it, in the plan.
enum class plan_result {
  planned,      // added to the plan
  skipped,      // reported; the walk goes on
  not_selected, // left out by the run's filter, unreported
  stopped,      // reported; the run ends here with status 255
};

// What a run asks of the planner.
struct plan_options {
  bool raw = false;  // each entry's stored bytes under its stored name
  entry_filter filter;
};

// What the planner keeps while the archive is walked.
struct planner_context {
  explicit planner_context(walk_consumer& to)
      : consumer(to), reports(to.wants_reports()), outputs(to.wants_outputs()), names(to.wants_names()) {}
  walk_consumer& consumer;
  plan_options options;
  pattern_tally* tally = nullptr;  // told every path the filter is asked about, when set
  bool reports;                   // whether the consumer takes entry reports
  bool outputs;                   // whether it takes a job for each output
  bool names;                     // whether that job carries its path and entry name
  std::uint32_t entry_index = 0;  // the entry being planned, for messages
  entry_report report;            // of that entry
  bool selected = false;          // whether anything of it passed the filter
  // Room kept from one entry to the next, so that most entries cost the
  // walk no allocation: the entry's name, an output's name and path, the
  // path as the host spells it where no job carries it, and the strings of
  // the last report's paths.
  std::string entry_name;
  std::string output_name;
  output_path path;
  platform::host_string path_text;
  std::vector<platform::host_string> spare_paths;
};

// Reports the table's damage, then plans every entry of it in table order.
void plan_archive(const archive_source& archive, const entry_table& table, planner_context& ctx);
void plan_archive(archive_reader& reader, const entry_table& table, planner_context& ctx);

// The one walk over an archive, for every mode: each entry's messages,
// outputs and report, in table order, as extraction gives them, handed to
// `consumer`; `tally`, when set, learns which patterns matched.
void walk_archive(const archive_source& archive, const entry_table& table, walk_consumer& consumer,
                  const plan_options& options = {}, pattern_tally* tally = nullptr);
// The same through `reader`, whose window then holds what the walk read
// last: a consumer may take an entry's bytes from it in on_entry.
void walk_archive(archive_reader& reader, const entry_table& table, walk_consumer& consumer,
                  const plan_options& options = {}, pattern_tally* tally = nullptr);

// Repairs a disguised PNG signature in the block, names the output by
// `role` and adds it to the plan.
plan_result plan_output(block_view data, const std::string& entry_name, output_role role, planner_context& ctx);

}  // namespace pelorin
