#include "plan/output_plan.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "plan/messages.h"
#include "platform/host_name.h"

namespace pelorin {
namespace {

// A run of superseded outputs is cut after this many, so that the output
// that ends it is always well inside the plan's window.
constexpr std::uint32_t longest_superseded_run = 1024;

// Messages waiting for the next output are let out on their own once they
// pass this size, so that a table whose entries are all skipped does not
// keep every message until its end.
constexpr std::size_t most_pending_bytes = 64 * 1024;

}  // namespace

void output_plan::report_damage(std::string message) {
  damaged_ = true;
  ++pending_damage_;
  warn(std::move(message));
}

void output_plan::warn(std::string message) {
  pending_ += message;
  if (pending_.size() >= most_pending_bytes) let_out_messages();
}

bool output_plan::let_out_messages() {
  if (pending_.empty()) return false;
  push_held();
  ++count_;
  plan_item item;
  item.messages = std::move(pending_);
  pending_.clear();
  item.damage_reports = std::exchange(pending_damage_, 0);
  sink_.push(std::move(item));
  return true;
}

std::uint32_t output_plan::order(write_job& job, bool& fence, std::uint64_t& directory_key, bool& same_file) {
  const std::uint32_t index = count_;
  std::uint32_t barrier = fence_;
  const extraction_paths::placed placed = paths_.add(job.path, index);
  fence = placed.meets;
  directory_key = placed.directory;
  if (placed.again) {
    barrier = std::max(barrier, placed.last + 1);
    job.replaces_own_output = true;
  }
  if (ignore_case_ || ignore_normalization_) {
    // The same file as the last output there, under another name.
    const std::uint64_t exact = path_key(platform::to_utf8(job.path));
    std::uint32_t same = 0;
    same_file = job.replaces_own_output && !(exact_.find_file(exact, same) && same == placed.last);
    exact_.set_file(exact, index);
  }
  if (fence) {
    // Sequentially this output fails, or not, depending on all before it;
    // nothing after it starts until it is done.
    barrier = index;
    fence_ = index + 1;
  }
  return barrier;
}

void output_plan::hold_back(plan_item item, bool fence) {
  // The held output only gets replaced when this one writes the same file,
  // right after it, with no fewer bytes (so that no disk too full for it
  // could take this one), and neither waits on all before it. Whatever
  // stops or passes over this one, its name or what stands there, would
  // have done the same to the held one.
  if (holding_ && may_supersede_ && !fence && !held_fences_ && chain_ + 1 < longest_superseded_run &&
      held_.job.path == item.job.path && held_.job.size <= item.job.size) {
    held_.superseded = true;
    // It waits for what the held one waited for, and replaces what that one
    // would have: a file that stood before the run is replaced whole.
    item.barrier = held_.barrier;
    item.job.replaces_own_output = held_.job.replaces_own_output;
    ++chain_;
  } else {
    chain_ = 0;
  }
  push_held();
  held_ = std::move(item);
  holding_ = true;
  held_fences_ = fence;
}

void output_plan::add_job(write_job job) {
  bool fence = false, same_file = false;
  std::uint64_t directory = 0;
  const std::uint32_t barrier = order(job, fence, directory, same_file);
  if (same_file) report_damage(same_file_message(job.entry_index, job.entry_name, job.path));
  ++count_;
  plan_item item;
  item.messages = std::move(pending_);
  pending_.clear();
  item.damage_reports = std::exchange(pending_damage_, 0);
  item.has_job = true;
  item.job = std::move(job);
  item.barrier = barrier;
  item.directory = directory;
  hold_back(std::move(item), fence);
}

void output_plan::push_held() {
  if (!holding_) return;
  holding_ = false;
  sink_.push(std::move(held_));
  held_ = plan_item();
}

void output_plan::fail(std::string message) {
  push_held();
  ++count_;
  plan_item item;
  item.messages = std::move(pending_);
  pending_.clear();
  item.damage_reports = std::exchange(pending_damage_, 0);
  item.failure = std::move(message);
  sink_.push(std::move(item));
}

void output_plan::finish() {
  push_held();
  let_out_messages();
  sink_.close();
}

}  // namespace pelorin
