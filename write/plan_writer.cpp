#include "write/plan_writer.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plan/messages.h"
#include "platform/file.h"

namespace pelorin {
namespace {

// Below this many files, or bytes, per thread, starting threads costs more
// than it saves.
constexpr std::size_t jobs_per_thread = 16;
constexpr std::uint64_t bytes_per_thread = 32u << 20;
constexpr unsigned max_threads = 16;
// Reading only, threads pay where entries hold this many bytes on average.
constexpr std::uint64_t large_average_entry = 256 * 1024;

// How many planned items may wait for the writers: enough to keep every
// thread busy, few enough that memory does not grow with the table.
constexpr std::size_t plan_window = 8192;

// Threads that create files in one directory at once queue on its lock in
// the kernel: beyond a few, a thread gains more from the next directory.
// A larger file spends its time in its bytes, not in the directory, and
// neither waits for room nor takes it.
constexpr unsigned writers_per_directory = 3;
constexpr std::uint32_t crowding_size = 1u << 20;

bool crowds_directory(const queued_item& item) { return item.has_job && item.job.size <= crowding_size; }

}  // namespace

unsigned writer_threads(std::uint64_t entries, std::uint64_t bytes) {
  const std::uint64_t wanted =
      std::max<std::uint64_t>(entries / jobs_per_thread, std::min<std::uint64_t>(entries, bytes / bytes_per_thread));
  // More threads than cores: a thread often waits in the file system.
  const unsigned most = std::min(platform::core_count() * 2, max_threads);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 1, most));
}

unsigned reader_threads(std::uint64_t entries, std::uint64_t bytes) {
  // Handing an entry to another thread costs more than reading a small one
  // (W1, 20,000 entries of 1-16 KiB: 0.15 s on 3 threads, 0.09 s on one):
  // only where entries are large on average do threads gain.
  if (entries == 0 || bytes / entries < large_average_entry) return 1;
  const unsigned most = std::min(platform::core_count() * 2, max_threads);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(std::min(entries, bytes / bytes_per_thread), 1, most));
}

plan_writer::plan_writer(plan_queue& queue, job_writer& output, writer_report report)
    : queue_(queue), output_(output), report_(std::move(report)), work_([this] {
        writer_scratch scratch;
        work(scratch);
      }), stop_at_(SIZE_MAX) {}

bool another_writer_pays(unsigned running, std::uint64_t waiting_jobs, std::uint64_t waiting_bytes) {
  // Each thread running, and the one to start, should have its share
  // waiting: a thread started for less spends its time handed items, and
  // the others in waiting for the lock that hands them out.
  const std::uint64_t share = std::uint64_t{running} + 1;
  return waiting_jobs >= share * jobs_per_thread || waiting_bytes >= share * bytes_per_thread;
}

bool walk_catches_up(unsigned running, std::uint64_t waiting_items) {
  // Items that pay for no thread (superseded outputs, messages, a few small
  // files) would otherwise wait in memory until the walk ends.
  return running == 0 && waiting_items >= plan_window / 8;
}

void plan_feed::on_output(write_job job) {
  plan_.add_job(std::move(job));
  if (writers_) writers_->offer_work();
}

void plan_writer::offer_work() {
  const auto waiting = [](std::uint64_t added, const std::atomic<std::uint64_t>& taken) {
    const std::uint64_t gone = taken.load(std::memory_order_relaxed);
    return added > gone ? added - gone : 0;
  };
  // Once every helper allowed runs, nothing is read of what the writers
  // take (they change it all the time).
  if (started_ >= allowed_ || !another_writer_pays(started_, waiting(queue_.jobs_added(), jobs_taken_),
                                                   waiting(queue_.job_bytes_added(), job_bytes_taken_))) {
    // No thread pays for what waits: the walk writes it itself once it
    // piles up, as one thread would.
    if (started_ == 0 && walk_catches_up(started_, waiting(queue_.items_added(), items_taken_))) catch_up();
    return;
  }
  if (!helpers_.start(work_)) {
    allowed_ = started_;  // the host will not start more
    return;
  }
  if (started_++ == 0) {
    // With writers running beside it, planning keeps a window of items
    // ahead of them instead of the whole plan.
    const plan_queue::guard hold = queue_.lock();
    if (stop_at_ == SIZE_MAX) queue_.hold_at_most(plan_window);
    // A helper waiting for work is woken for its share of it.
    queue_.wake_for(jobs_per_thread, bytes_per_thread);
  }
}

bool plan_writer::finish() {
  work(own_scratch_);
  helpers_.join();
  if (report_.progress) report_.progress->finish(stop_at_ == SIZE_MAX);
  return stop_at_ == SIZE_MAX;
}

void plan_writer::wake_waiters() {
  for (waiter* w : waiters_) {
    if (done_prefix_ >= w->barrier || stop_at_ != SIZE_MAX) w->ready.notify_one();
  }
}

bool plan_writer::settle(std::size_t index, write_outcome outcome) {
  queued_item& item = queue_.item(index);
  item.superseded = false;
  item.finished = true;
  if (outcome.result == write_result::skipped) {
    item.skipped = skipped_message(item.job.entry_index, item.job.entry_name, outcome.reason);
  } else if (outcome.result == write_result::kept) {
    item.kept = std::move(outcome.reason);
  } else if (outcome.result == write_result::stopped) {
    item.failure = std::move(outcome.failure);
  }
  item.written = item.has_job && outcome.result == write_result::done && item.failure.empty();
  if (item.failure.empty() || index >= stop_at_) return false;
  stop_at_ = index;
  queue_.writers_gone();
  queue_.wake_waiting_writers();
  directory_room_.notify_all();
  return true;
}

plan_writer::busy_list::iterator plan_writer::busy_entry(std::uint64_t directory) {
  return std::find_if(busy_directories_.begin(), busy_directories_.end(),
                      [&](const auto& entry) { return entry.first == directory; });
}

unsigned plan_writer::writers_in(std::uint64_t directory) {
  const auto at = busy_entry(directory);
  return at == busy_directories_.end() ? 0 : at->second;
}

void plan_writer::enter(std::uint64_t directory) {
  const auto at = busy_entry(directory);
  if (at == busy_directories_.end()) {
    busy_directories_.emplace_back(directory, 1);
  } else {
    ++at->second;
  }
}

void plan_writer::leave(std::uint64_t directory) {
  const auto at = busy_entry(directory);
  if (--at->second == 0) {
    *at = busy_directories_.back();
    busy_directories_.pop_back();
  }
}

std::size_t plan_writer::end_of_directory_run(std::size_t index) {
  // Every item walked over learns where the run ends, so that the next
  // look from any of them takes one step.
  const std::uint64_t directory = queue_.item(index).directory;
  const std::size_t end = queue_.end();
  std::size_t until = index + 1;
  for (;;) {
    until = std::max(until, queue_.item(until - 1).same_directory_until);
    if (until >= end || !crowds(queue_.item(until)) || queue_.item(until).directory != directory) break;
    ++until;
  }
  for (std::size_t k = index; k < until && queue_.item(k).same_directory_until < until;) {
    const std::size_t step = std::max(k + 1, queue_.item(k).same_directory_until);
    queue_.item(k).same_directory_until = until;
    k = step;
  }
  return until;
}

std::size_t plan_writer::takeable_end() const {
  return stop_at_ == SIZE_MAX ? queue_.end() : std::min(queue_.end(), stop_at_ + 1);
}

std::size_t plan_writer::next_in_directory(std::size_t from, std::size_t end) {
  // An item before done_prefix_ is finished, and may be let go already.
  for (std::size_t k = from; k < end && k >= done_prefix_; k = queue_.item(k).next_in_directory) {
    queued_item& item = queue_.item(k);
    if (item.taken || item.finished || item.superseded || !crowds(item)) continue;
    // One that must wait for others before it is left for its turn.
    if (item.barrier > done_prefix_) break;
    // Where other threads take their share of the directory already, this
    // one goes to the next in turn.
    if (writers_in(item.directory) >= writers_per_directory) break;
    return k;
  }
  return SIZE_MAX;
}

std::size_t plan_writer::find(bool take, const writer_scratch* scratch) {
  const std::size_t end = takeable_end();
  // Everything before the printed items was taken, and may be released.
  next_ = std::max(next_, done_prefix_);
  while (next_ < end && queue_.item(next_).taken) ++next_;
  if (take && scratch) {
    if (const std::size_t k = next_in_directory(scratch->next_in_directory, end); k != SIZE_MAX) {
      mark_taken(queue_.item(k));
      return k;
    }
  }
  for (std::size_t k = next_; k < end;) {
    queued_item& item = queue_.item(k);
    if (item.taken) {
      ++k;
      continue;
    }
    if (!crowds(item) || item.superseded || item.finished ||
        writers_in(item.directory) < writers_per_directory) {
      if (take) mark_taken(item);
      return k;
    }
    k = end_of_directory_run(k);
  }
  return SIZE_MAX;
}

void plan_writer::mark_taken(queued_item& item) {
  item.taken = true;
  items_taken_.store(items_taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (item.has_job && !item.superseded) {
    jobs_taken_.store(jobs_taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    job_bytes_taken_.store(job_bytes_taken_.load(std::memory_order_relaxed) + item.job.size,
                           std::memory_order_relaxed);
  }
}

bool plan_writer::crowds(const queued_item& item) const {
  // Where nothing is made, a directory holds no lock to queue on.
  return output_.makes_files() && crowds_directory(item);
}

void plan_writer::pass_on_room() {
  if (crowded_ > 0 && find(false) != SIZE_MAX) directory_room_.notify_one();
}

std::size_t plan_writer::take(plan_queue::guard& hold, bool wait_for_more, const writer_scratch& scratch) {
  for (;;) {
    if (const std::size_t i = find(true, &scratch); i != SIZE_MAX) return i;
    if (!wait_for_more) return SIZE_MAX;
    if (next_ >= takeable_end()) {
      if (queue_.closed() || stop_at_ != SIZE_MAX) {
        // The rest are taken: the threads still waiting for one are done too.
        queue_.wake_waiting_writers();
        directory_room_.notify_all();
        return SIZE_MAX;
      }
      // Every item is taken: wait for the planner's next.
      queue_.wait_for_item(hold);
    } else {
      // What is left writes in directories that have their share of
      // writers: wait for a thread to leave one.
      ++crowded_;
      directory_room_.wait(hold);
      --crowded_;
    }
  }
}

bool plan_writer::wait_for_turn(plan_queue::guard& hold, std::size_t index) {
  const std::uint32_t barrier = queue_.item(index).barrier;
  if (done_prefix_ < barrier) {
    pass_on_room();
    // Only this thread is woken when its turn comes.
    waiter me{barrier, {}};
    waiters_.push_back(&me);
    me.ready.wait(hold, [&] { return done_prefix_ >= barrier || stop_at_ < index; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
  }
  return stop_at_ >= index;
}

write_outcome plan_writer::write_item(plan_queue::guard& hold, queued_item& item, writer_scratch& scratch) {
  const bool counted = crowds(item);
  if (counted) enter(item.directory);
  scratch.shares_directory = counted && writers_in(item.directory) > 1;
  pass_on_room();
  hold.unlock();
  write_outcome outcome;
  if (item.has_job && item.failure.empty()) outcome = output_.write(item.job, scratch);
  queue_.relock(hold);
  if (counted) leave(item.directory);
  return outcome;
}

bool plan_writer::settle_with_superseded(plan_queue::guard& hold, std::size_t index, write_outcome outcome,
                                         writer_scratch& scratch) {
  // The outputs this one superseded, just before it.
  std::size_t first = index;
  while (first > done_prefix_ && queue_.item(first - 1).superseded) --first;
  bool changed = false;
  if (outcome.result == write_result::stopped) {
    // What stopped this one may have spared them: they are written after
    // all, in order, as if nothing had been superseded.
    for (std::size_t k = first; k < index && k < stop_at_; ++k) {
      // Looked up under the lock, since the plan grows and shrinks at its
      // ends meanwhile; an item not yet printed stays where it is.
      const write_job& job = queue_.item(k).job;
      hold.unlock();
      write_outcome written_after_all = output_.write(job, scratch);
      queue_.relock(hold);
      changed |= settle(k, std::move(written_after_all));
    }
  } else {
    // Otherwise they end as it did: the same file, the same name, the
    // same reason to pass it over.
    for (std::size_t k = first; k < index; ++k) settle(k, outcome);
  }
  changed |= settle(index, std::move(outcome));
  return changed;
}

void say_what_happened(const writer_report& report, const item_outcome& item, said_totals& totals) {
  reporter& say = *report.say;
  if (item.messages && !item.messages->empty()) {
    say.report(item.damage_reports ? event_kind::damaged : event_kind::note, *item.messages, item.damage_reports);
  }
  if (item.skipped && !item.skipped->empty()) {
    say.report(event_kind::damaged, *item.skipped);
    if (report.passed_over) report.passed_over(*item.job, *item.skipped);
  }
  if (item.kept && !item.kept->empty()) {
    // No problem: what the user asked for. Named with -v, counted always.
    ++totals.files_kept;
    const std::string line = kept_file_message(*item.kept);
    if (report.verbose) say.report(event_kind::note, line);
    if (report.passed_over) report.passed_over(*item.job, line);
  }
  if (item.failure && !item.failure->empty()) say.report(event_kind::stopped, *item.failure);
}

void say_path(const writer_report& report, const write_job& job) {
  report.say->report(event_kind::written, report.path_prefix + printable_text(platform::to_utf8(job.path)) + "\n");
}

bool plan_writer::print_finished() {
  bool printed = false;
  while (done_prefix_ < queue_.end() && done_prefix_ <= stop_at_ && queue_.item(done_prefix_).finished) {
    const queued_item& ready = queue_.item(done_prefix_);
    item_outcome said;
    said.messages = &ready.messages;
    said.damage_reports = ready.damage_reports;
    said.job = ready.has_job ? &ready.job : nullptr;
    said.skipped = &ready.skipped;
    said.kept = &ready.kept;
    said.failure = &ready.failure;
    said.written = ready.written;
    say_item(report_, said, totals_);
    ++done_prefix_;
    printed = true;
  }
  return printed;
}

void plan_writer::let_go() {
  report_.say->flush();
  queue_.release_before(std::min(done_prefix_, stop_at_));
  wake_waiters();
}

void plan_writer::work(writer_scratch& scratch, bool wait_for_more) {
  scratch.reads_ahead = reads_ahead_;
  plan_queue::guard hold = queue_.lock();
  for (;;) {
    const std::size_t i = take(hold, wait_for_more, scratch);
    if (i == SIZE_MAX) return;
    queued_item& item = queue_.item(i);
    if (item.superseded || item.finished) continue;  // it ends with the item after it
    if (!wait_for_turn(hold, i)) return;
    write_outcome outcome = write_item(hold, item, scratch);
    // Read before the item may be let go; outputs planned while it was
    // written are linked to it by now.
    scratch.next_in_directory = item.next_in_directory;
    bool changed = settle_with_superseded(hold, i, std::move(outcome), scratch);
    changed |= print_finished();
    if (changed) let_go();
  }
}

}  // namespace pelorin
