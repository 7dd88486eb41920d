/*
 * Messages gather until the next output, a stop or finish(), and go out through say() together
 * with it. The first failed read or stop sets stopped_, after which later callbacks return at once
 * and finish() gives exit_stopped.
 */
#include "modes/data_check.h"

#include <algorithm>

#include "plan/messages.h"
#include "status/exit_status.h"

namespace pelorin {

void inline_check::say(const write_job* job, bool read, const std::string* failure) {
  // What was printed before a message goes first, for whoever reads both
  // streams as one; the message goes out at once.
  const bool speaks = !messages_.empty() || failure;
  if (speaks) std::fflush(report_.say->out());
  item_outcome item;
  item.messages = &messages_;
  item.damage_reports = damage_;
  item.job = job;
  item.failure = failure;
  item.written = read;
  say_item(report_, item, totals_);
  if (speaks) std::fflush(report_.say->err());
  messages_.clear();
  damage_ = 0;
}

void inline_check::on_message(std::string message, bool damage) {
  if (stopped_) return;
  // The bool adds 0 or 1: three messages, two of them damage, leave 2 for the next say().
  damage_ += damage;
  messages_ += message;
}

void inline_check::on_output(write_job job) {
  if (stopped_) return;
  if (int err = output_.read_for_test(job, scratch_)) {
    const std::string failure = could_not_read_message(archive_.path, err);
    say(nullptr, false, &failure);
    stopped_ = true;
    return;
  }
  say(&job, true, nullptr);
}

void inline_check::on_stop(std::string message) {
  if (stopped_) return;
  say(nullptr, false, &message);
  stopped_ = true;
}

int inline_check::finish() {
  // Messages that came after the last output have no job to go with, so they are said alone here.
  if (!stopped_ && !messages_.empty()) say(nullptr, false, nullptr);
  messages_.clear();
  std::fflush(report_.say->out());
  if (report_.progress) report_.progress->finish(!stopped_);
  return stopped_ ? exit_stopped : exit_ok;
}

}  // namespace pelorin
