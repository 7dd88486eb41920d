// The output plan: every file the archive gives, in table order, with what is
// printed before it and what it must wait for. The planner (planner.h)
// makes it and hands each item to a sink: the writers' queue
// (write/plan_queue.h), which the plan writer carries out while the plan is
// still being made.
#pragma once

#include <cstdint>
#include <string>

#include "archive/entry_data.h"
#include "plan/extraction_paths.h"
#include "plan/path_table.h"
#include "platform/file.h"
#include "platform/host_name.h"

namespace pelorin {

// One output file: where it goes, the range of the archive it copies, and
// the entry it comes from, for messages.
struct write_job {
  platform::host_string path;  // components joined by the host separator
  std::uint64_t source = 0;    // position of the output's first byte in the archive
  std::uint32_t size = 0;
  byte_patches patches;  // bytes that come from memory instead
  // An earlier output of this run has the same path (letter case aside
  // only where names ignore case): what stands there is the run's own.
  bool replaces_own_output = false;
  std::uint32_t entry_index = 0;
  std::string entry_name;
};

struct plan_item {
  std::string messages;  // printed, in table order, before the job is written
  std::uint32_t damage_reports = 0;  // of them, the problems with the archive
  bool has_job = false;
  write_job job;
  std::string failure;  // the message of what stopped the run here
  // Every item before this index must be finished before this one starts:
  // outputs that share a path, or where one needs a directory where another
  // has a file, are written in table order.
  std::uint32_t barrier = 0;
  // The next item writes the same file, with at least as many bytes, and
  // nothing comes between them: this job's file would only be replaced. It
  // is not written; it ends as that item does (see plan_writer).
  bool superseded = false;
  // The key of the directory the job writes in (as the plan's path keys),
  // for the writers to spread over directories.
  std::uint64_t directory = 0;
};

// Where the plan's items go, in order, as they are made.
class plan_sink {
 public:
  virtual ~plan_sink() = default;
  virtual void push(plan_item item) = 0;
  // The plan is complete.
  virtual void close() = 0;
};

// Made by one thread, the planner; its items go to `sink` as they are
// made (the last output is held until the next shows whether it is
// superseded).
class output_plan {
 public:
  // Paths that differ only in letter case are taken for one file where
  // `ignore_case` (by default, as this host decides), and for two elsewhere;
  // so are paths that differ only in their Unicode normal form where
  // `ignore_normalization`.
  explicit output_plan(plan_sink& sink, bool ignore_case = platform::names_ignore_case(),
                       bool ignore_normalization = false)
      : sink_(sink),
        ignore_case_(ignore_case),
        ignore_normalization_(ignore_normalization),
        paths_(ignore_case, ignore_normalization) {}

  // A problem with the archive, printed before the next output; the run
  // ends with status 1.
  void report_damage(std::string message);
  // A note that changes nothing about the status (a name made relative).
  void warn(std::string message);
  // An output, after every message so far.
  void add_job(write_job job);
  // Stops the run here, once everything before is written.
  void fail(std::string message);
  // Ends the plan: messages after the last output are kept.
  void finish();
  // Adds the messages so far to the plan as an item of their own, so that
  // they need not wait for the next output. Returns whether there were any.
  bool let_out_messages();
  // Makes room for the paths of this many outputs at once.
  void expect_outputs(std::size_t count) {
    paths_.expect(count);
    if (ignore_case_ || ignore_normalization_) exact_.expect(count);
  }
  // Lets an output that the next one replaces be marked superseded instead
  // of written. Only for runs that write, and replace what stands.
  void allow_superseding() { may_supersede_ = true; }

  bool damaged() const { return damaged_; }

 private:
  // Records the job's path and the directories along it. Returns the index
  // of the item before which all must be finished before the job starts;
  // sets `fence` when that is every item before it, `directory_key` to the
  // key of the directory it writes in.
  // Sets `same_file` when an earlier output of another name writes the
  // same file.
  std::uint32_t order(write_job& job, bool& fence, std::uint64_t& directory_key, bool& same_file);
  // Holds the output back until the next shows whether it is superseded;
  // the one held so far goes to the sink, superseded by it or not.
  void hold_back(plan_item item, bool fence);
  // Adds the held output, if any, to the plan.
  void push_held();

  plan_sink& sink_;

  std::uint32_t count_ = 0;
  std::string pending_;
  std::uint32_t pending_damage_ = 0;  // damage reports in it
  bool damaged_ = false;
  const bool ignore_case_;
  const bool ignore_normalization_;
  // The outputs' paths as the destination compares them (letter case
  // folded where names ignore case, composed where normal forms are one),
  // so that outputs which are one file there are ordered too. Where case
  // counts, the key keeps it: a shared path also marks the later output as
  // replacing the earlier one's file (write_job::replaces_own_output), and
  // that file would be another, one the run did not write.
  extraction_paths paths_;
  // Where names are folded: the files' paths as they are, to tell an
  // output of another name that is one file with an earlier one.
  path_table exact_;
  std::uint32_t fence_ = 0;
  // The last output is held back until the next one shows whether it is
  // superseded.
  plan_item held_;
  bool holding_ = false;
  bool held_fences_ = false;
  std::uint32_t chain_ = 0;  // superseded outputs in a row just before the held one
  bool may_supersede_ = false;
};

}  // namespace pelorin
