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
#include "write/progress.h"

namespace pelorin {

// Reads each output's bytes in table order, after printing the messages
// the walk gave before it, as the writers would in read-only mode: the
// same check of the bytes (output_writer's), the same messages, in the same
// order, and the same status.
class inline_check : public walk_consumer {
 public:
  // With `verbose`, each output's path is printed once its bytes are
  // read, as extraction prints what it writes, with `path_prefix` before it.
  inline_check(const archive_source& archive, reporter& say, progress_display* progress, bool verbose,
               std::string path_prefix = {})
      : archive_(archive),
        output_(archive, platform::directory(), write_mode::verify),
        say_(say),
        progress_(progress),
        verbose_(verbose),
        path_prefix_(std::move(path_prefix)) {}
  void on_table(std::uint64_t) override {}
  void on_message(std::string message, bool damage) override;
  void on_output(write_job job) override;
  void on_stop(std::string message) override;
  // Only a path printed needs the path.
  bool wants_names() const override { return verbose_; }
  // Reads each output through the window of the walk's reader, which
  // has often read its bytes already (its name and first bytes lie
  // beside them), instead of a window of its own.
  void read_through(archive_reader& walk_reader) { scratch_.walk_reader = &walk_reader; }

  // Prints what is left. Returns the exit status.
  int finish();
  // The outputs read whole, and their bytes.
  std::uint64_t files_read() const { return files_read_; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  // Says the messages since the last output, then `stop` when there is one.
  void print(const std::string& stop = {});
  void print_paths();
  const archive_source& archive_;
  output_writer output_;
  writer_scratch scratch_;
  reporter& say_;
  progress_display* progress_;
  bool verbose_;
  std::string path_prefix_;
  std::string paths_;  // read, not yet printed
  std::string messages_;  // said since the last output
  std::uint64_t damage_ = 0;  // of them, the problems with the archive
  bool stopped_ = false;  // nothing after this is looked at
  std::uint64_t files_read_ = 0, bytes_read_ = 0;
};

}  // namespace pelorin
