// The writers' queue: the plan's items as the planner adds them, held until
// the writers have finished and printed them, with the lock and the waits
// they share. Only plan_writer (and, through output_plan's sink, the
// planner) touch it, and only through these operations.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "plan/output_plan.h"
#include "platform/threads.h"

namespace pelorin {

// One item of the plan with what the writers record of it, under the lock.
struct queued_item : plan_item {
  explicit queued_item(plan_item planned) : plan_item(std::move(planned)) {}
  std::string skipped;    // the message of why the job was skipped (the walk goes on)
  std::string kept;       // why a file the user keeps stands in its place ("kept the existing a.txt")
  bool finished = false;  // done, or skipped
  bool written = false;     // its job's file stands complete
  // A thread has taken the item, and every item from this one to
  // `same_directory_until` (exclusive, when past it) is a small file in the
  // same directory (see plan_writer).
  bool taken = false;
  std::size_t same_directory_until = 0;
  // The next output planned in the same directory, once one is.
  std::size_t next_in_directory = SIZE_MAX;
};

class plan_queue : public plan_sink {
 public:
  using guard = std::unique_lock<std::mutex>;

  // The planner's side. Adds an item; waits first while the window is full
  // (see hold_at_most), once every writer waiting for an item is woken to
  // make room. Otherwise a writer waiting for an item is woken only for
  // work (see wake_for), and none for a superseded output, which gives them
  // nothing to do until the item after it comes.
  void push(plan_item item) override;
  // No more items come: every waiting writer is woken.
  void close() override;

  // The writers' side. Everything below is under the lock that lock() takes.
  // Spinning a moment first (platform::lock_soon): the writers take it for
  // each item.
  guard lock() { return platform::lock_soon(lock_); }
  // Takes the lock again into `hold`, after a write without it.
  void relock(guard& hold) { platform::lock_soon(hold); }
  // Items are known by their index in the whole plan; an item stays where
  // it is until it is released.
  queued_item& item(std::size_t index) { return items_[index - released_]; }
  std::size_t end() const { return released_ + items_.size(); }  // one past the last item added
  std::size_t held() const { return items_.size(); }             // added and not yet released
  bool closed() const { return closed_; }
  // Waits until an item is added or the queue is closed (or for nothing,
  // when woken otherwise): for a writer that found every item taken.
  void wait_for_item(guard& hold);
  // Wakes every writer waiting for an item: the run stopped, or they are
  // done.
  void wake_waiting_writers() { item_added_.notify_all(); }
  // Frees the items before `index`: finished and printed, never looked at
  // again. The planner waits while `window` items are held.
  void release_before(std::size_t index);
  void hold_at_most(std::size_t window) { window_ = window; }
  // A writer waiting for an item is woken once `jobs` outputs to write, or
  // their `bytes`, came since one last found every item taken or was
  // woken: a writer woken for each small output spends more in being woken
  // than in writing it. Until this is called, one is woken for every item
  // but a superseded output.
  void wake_for(std::uint64_t jobs, std::uint64_t bytes) {
    wake_jobs_ = jobs;
    wake_bytes_ = bytes;
  }
  // The writers stop taking items (the run stopped, or they are done): the
  // planner no longer waits for room.
  void writers_gone();

  // The work added so far: the items, and of them the outputs a writer will
  // write (not superseded) with their bytes. Read from any thread without
  // the lock; only the planner adds.
  std::uint64_t items_added() const { return items_added_.load(std::memory_order_relaxed); }
  std::uint64_t jobs_added() const { return jobs_added_.load(std::memory_order_relaxed); }
  std::uint64_t job_bytes_added() const { return job_bytes_added_.load(std::memory_order_relaxed); }

 private:
  // Links the output about to be added to the one before it in its
  // directory.
  void link_directory(std::uint64_t directory);
  // How few items a full window must come down to before planning goes on.
  std::size_t resume_at() const { return window_ - window_ / 8; }

  std::mutex lock_;
  std::condition_variable item_added_;
  std::condition_variable room_;  // items were released
  std::deque<queued_item> items_;
  std::size_t released_ = 0;
  // The last output added in each directory, for queued_item::next_in_directory:
  // where it is released already, it is passed over (and dropped in time).
  // That of the directory of the last output added is `run_` instead.
  std::unordered_map<std::uint64_t, std::size_t> last_in_directory_;
  std::uint64_t run_directory_ = 0;
  std::size_t run_ = SIZE_MAX;
  std::size_t window_ = 0;  // 0: no limit
  bool closed_ = false;
  unsigned hungry_writers_ = 0;  // writers waiting for an item
  std::uint64_t wake_jobs_ = 0, wake_bytes_ = 0;  // see wake_for (0: every item)
  // The outputs to write added since a writer last found every item taken
  // or was woken, with their bytes.
  std::uint64_t fresh_jobs_ = 0, fresh_bytes_ = 0;
  std::atomic<std::uint64_t> items_added_{0}, jobs_added_{0}, job_bytes_added_{0};
};

}  // namespace pelorin
