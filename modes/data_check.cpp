#include "modes/data_check.h"

#include <algorithm>

#include "plan/messages.h"
#include "status/exit_status.h"

namespace pelorin {
namespace {

// The paths read are printed in pieces of about this size, or before a message.
constexpr std::size_t paths_printed_at = 64 * 1024;

}  // namespace

void inline_check::print_paths() {
  if (paths_.empty()) return;
  say_.report(event_kind::written, paths_);
  std::fflush(say_.out());
  paths_.clear();
}

void inline_check::print(const std::string& stop) {
  if (messages_.empty() && stop.empty()) return;
  // What was read before goes first, for whoever reads both as one stream.
  print_paths();
  say_.report(damage_ ? event_kind::damaged : event_kind::note, messages_, damage_);
  if (!stop.empty()) say_.report(event_kind::stopped, stop);
  std::fflush(say_.err());
  messages_.clear();
  damage_ = 0;
}

void inline_check::on_message(std::string message, bool damage) {
  if (stopped_) return;
  damage_ += damage;
  messages_ += message;
}

void inline_check::on_output(write_job job) {
  if (stopped_) return;
  print();
  if (int err = output_.read_for_test(job, scratch_)) {
    print(could_not_read_message(archive_.path, err));
    stopped_ = true;
    return;
  }
  ++files_read_;
  bytes_read_ += job.size;
  if (progress_) progress_->advance(job.entry_index + 1, job.size);
  if (verbose_) {
    paths_ += path_prefix_;
    append_printable_text(paths_, platform::to_utf8(job.path));
    paths_ += '\n';
    if (paths_.size() >= paths_printed_at) print_paths();
  }
}

void inline_check::on_stop(std::string message) {
  if (stopped_) return;
  print(message);
  stopped_ = true;
}

int inline_check::finish() {
  if (!stopped_) print();
  messages_.clear();
  print_paths();
  if (progress_) progress_->finish(!stopped_);
  return stopped_ ? exit_stopped : exit_ok;
}

}  // namespace pelorin
