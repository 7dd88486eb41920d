// --test where its reads are small: the walk's own thread reads each
// output's bytes as the walk gives it, with no writer threads and no plan.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "plan/walk_consumer.h"
#include "status/reporter.h"
#include "write/output_file.h"
#include "write/plan_writer.h"
#include "write/progress.h"

namespace pelorin {

// Reads each output's bytes in table order, as the writers would in
// read-only mode: the same check of the bytes (output_writer's), and each
// output said as they say it (say_item), so that the messages, their order
// and the status are theirs.
class inline_check : public walk_consumer {
 public:
  // With `verbose`, each output's path is printed once its bytes are
  // read, as extraction prints what it writes, with `path_prefix` before it.
  inline_check(const archive_source& archive, reporter& say, progress_display* progress, bool verbose,
               std::string path_prefix = {})
      : archive_(archive), output_(archive, platform::directory(), write_mode::verify), report_(say) {
    report_.verbose = verbose;
    report_.path_prefix = std::move(path_prefix);
    report_.progress = progress;
  }
  void on_table(std::uint64_t) override {}
  void on_message(std::string message, bool damage) override;
  void on_output(write_job job) override;
  void on_stop(std::string message) override;
  // Only a path printed needs the path.
  bool wants_names() const override { return report_.verbose; }
  // Reads each output through the window of the walk's reader, which
  // has often read its bytes already (its name and first bytes lie
  // beside them), instead of a window of its own.
  void read_through(archive_reader& walk_reader) { scratch_.walk_reader = &walk_reader; }

  // Prints what is left. Returns the exit status.
  int finish();
  // The outputs read whole, and their bytes.
  std::uint64_t files_read() const { return totals_.files_written; }
  std::uint64_t bytes_read() const { return totals_.bytes_written; }

 private:
  // Says the messages since the last output with `job` (when there is
  // one) and `failure`.
  void say(const write_job* job, bool read, const std::string* failure);
  const archive_source& archive_;
  output_writer output_;
  writer_scratch scratch_;
  writer_report report_;
  said_totals totals_;
  std::string messages_;  // said since the last output
  std::uint32_t damage_ = 0;  // of them, the problems with the archive
  bool stopped_ = false;  // nothing after this is looked at
};

}  // namespace pelorin
