#include "write/plan_queue.h"

namespace pelorin {

void plan_queue::push(plan_item item) {
  bool wakes = false;
  {
    guard hold = lock();
    // A full window lets an eighth of itself go before planning goes on:
    // the planner is not woken for every item, and is not kept idle long
    // (it is often what the writers wait for).
    if (window_ != 0 && items_.size() >= window_) {
      // Only the writers make room: none may wait for more work meanwhile.
      if (hungry_writers_ > 0) item_added_.notify_all();
      room_.wait(hold, [&] { return items_.size() <= resume_at() || window_ == 0; });
    }
    items_added_.store(items_added() + 1, std::memory_order_relaxed);
    if (item.has_job && !item.superseded) {
      jobs_added_.store(jobs_added() + 1, std::memory_order_relaxed);
      job_bytes_added_.store(job_bytes_added() + item.job.size, std::memory_order_relaxed);
      ++fresh_jobs_;
      fresh_bytes_ += item.job.size;
    }
    // A superseded output gives the writers nothing to do until the one
    // after it comes: no one is woken for it.
    wakes = hungry_writers_ > 0 && !item.superseded &&
            (wake_jobs_ == 0 || fresh_jobs_ >= wake_jobs_ || fresh_bytes_ >= wake_bytes_);
    if (wakes) fresh_jobs_ = fresh_bytes_ = 0;
    if (item.has_job) link_directory(item.directory);
    items_.emplace_back(std::move(item));
  }
  if (wakes) item_added_.notify_one();
}

void plan_queue::link_directory(std::uint64_t directory) {
  const std::size_t index = end();
  // Outputs in a row in one directory are linked without the table.
  std::size_t last = SIZE_MAX;
  if (run_ != SIZE_MAX && run_directory_ == directory) {
    last = run_;
  } else {
    if (run_ != SIZE_MAX) last_in_directory_[run_directory_] = run_;
    if (const auto found = last_in_directory_.find(directory); found != last_in_directory_.end()) last = found->second;
    run_directory_ = directory;
  }
  if (last != SIZE_MAX && last >= released_) item(last).next_in_directory = index;
  run_ = index;
  // Directories whose outputs are all released go, once they are many.
  if (last_in_directory_.size() > 2 * items_.size() + 1024) {
    std::erase_if(last_in_directory_, [&](const auto& entry) { return entry.second < released_; });
  }
}

void plan_queue::close() {
  {
    guard hold(lock_);
    closed_ = true;
  }
  item_added_.notify_all();
}

void plan_queue::wait_for_item(guard& hold) {
  // Every item is taken: what comes next is fresh.
  fresh_jobs_ = fresh_bytes_ = 0;
  ++hungry_writers_;
  item_added_.wait(hold);
  --hungry_writers_;
}

void plan_queue::release_before(std::size_t index) {
  const bool was_above = window_ != 0 && items_.size() > resume_at();
  while (released_ < index && !items_.empty()) {
    items_.pop_front();
    ++released_;
  }
  if (was_above && items_.size() <= resume_at()) room_.notify_one();
}

void plan_queue::writers_gone() {
  window_ = 0;
  room_.notify_all();
}

}  // namespace pelorin
