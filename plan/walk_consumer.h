// What the walk over the entries hands on, and to whom: the writer's feed
// (write/plan_writer.h), a listing (modes/listing.h) and the rebuild's
// collector each take it through one interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/entry_data.h"
#include "plan/naming.h"
#include "plan/output_plan.h"
#include "platform/file.h"

namespace pelorin {

// One selected entry as the walk saw it: what a listing prints of it, and
// what the rebuild compares with a directory.
struct entry_report {
  enum class entry_kind { plain, repaired_png, container, skipped };
  struct output {
    platform::host_string path;
    std::uint64_t source = 0;  // position in the archive
    std::uint32_t size = 0;
    bool repaired = false;  // its disguised PNG signature is put back
    byte_patches patches;   // the bytes written from memory
    output_role role = output_role::first_image;  // of a container: which image it is
  };
  std::uint32_t index = 0;
  bool name_read = false;
  std::string name;  // the stored bytes, up to the first zero
  std::uint32_t data_offset = 0;
  std::uint32_t data_size = 0;
  entry_kind kind = entry_kind::skipped;
  std::vector<output> outputs;
  std::vector<std::string> problems;  // what was said of it, a line each
  std::vector<std::string> skip_reasons;  // why it, or an output of it, was skipped: one for each skip
};

// Takes what the walk finds, in table order. Messages are lines ending in a
// newline, as printed.
class walk_consumer {
 public:
  virtual ~walk_consumer() = default;
  // Before the first entry: how many entries the table holds.
  virtual void on_table(std::uint64_t entries) = 0;
  // A message about the archive or an entry, before the next output.
  // `damage`: something was skipped or is damaged (the status is 1); else
  // a note that changes nothing about the status.
  virtual void on_message(std::string message, bool damage) = 0;
  // One output file of the entry being walked.
  virtual void on_output(write_job job) = 0;
  // Each selected entry once it is walked, after its messages and outputs;
  // only for a consumer that wants_reports().
  virtual void on_entry(const entry_report& entry) { (void)entry; }
  // The walk stops here (a read of the archive failed): nothing comes after.
  virtual void on_stop(std::string message) = 0;
  // Whether on_entry is to be called: each report copies its entry's paths.
  virtual bool wants_reports() const { return false; }
  // Whether on_output is to be called: a consumer that reads only the
  // reports (a listing) spares the walk a job for each output.
  virtual bool wants_outputs() const { return true; }
  // Whether each job given to on_output carries its path and its entry's
  // name: a consumer that only reads the bytes and prints no path spares
  // the walk making them (where no filter or message needs the path).
  virtual bool wants_names() const { return true; }
};

}  // namespace pelorin
