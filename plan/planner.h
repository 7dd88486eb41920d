// The planner: walks the archive's entries in table order and decides, for
// each, the files it gives (their names, their directories, their bytes),
// handing them to a consumer (walk_consumer.h). It writes nothing.
#pragma once

#include <optional>
#include <optional>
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

// The same walk taken one entry at a time, for a caller that walks two
// archives side by side: each next() hands the consumer what walk_archive
// hands it for one entry. The table's records may be left unread
// (entry_table::records_read false): they are then read a piece at a time
// as the walk reaches them, so that the walk holds no table.
class archive_walk {
 public:
  archive_walk(archive_reader& reader, const entry_table& table, walk_consumer& consumer,
               const plan_options& options = {}, pattern_tally* tally = nullptr);
  // Over a context of the caller's.
  archive_walk(archive_reader& reader, const entry_table& table, planner_context& ctx);
  archive_walk(const archive_walk&) = delete;
  archive_walk& operator=(const archive_walk&) = delete;
  // Walks the next entry (first, the table's own messages). False once the
  // walk is over: every entry walked, or the walk stopped (said).
  bool next();
  // Walks entry `i` alone (its record read alone), without the table's
  // messages: an entry walked again.
  void walk_entry(std::uint64_t i);
  // The table's messages are said already.
  void skip_table_messages() { started_ = true; }
  // Whether the walk stopped early: a read of the archive failed.
  bool stopped() const { return stopped_; }

 private:
  bool record(std::uint64_t i, entry_record& out);
  archive_reader& reader_;
  const entry_table& table_;
  std::optional<planner_context> own_;
  planner_context& ctx_;
  std::uint64_t next_ = 0;
  bool started_ = false, over_ = false, stopped_ = false, alone_ = false;
  // The records read last, when the table's are not held.
  std::vector<unsigned char> piece_;
  std::uint64_t piece_first_ = 0, piece_count_ = 0;  // which records it holds
};

// Repairs a disguised PNG signature in the block, names the output by
// `role` and adds it to the plan.
plan_result plan_output(block_view data, const std::string& entry_name, output_role role, planner_context& ctx);

}  // namespace pelorin
