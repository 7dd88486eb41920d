// Carrying out the output plan: writing its files from several threads
// where that is faster, while the planner is still adding to it, with the
// result of writing the entries one by one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plan/output_plan.h"
#include "plan/walk_consumer.h"
#include "status/reporter.h"
#include "platform/threads.h"
#include "write/output_file.h"
#include "write/plan_queue.h"
#include "write/progress.h"

namespace pelorin {

// How many threads at most should write an archive of this many entries
// and bytes (they start only as the work comes: another_writer_pays).
unsigned writer_threads(std::uint64_t entries, std::uint64_t bytes);
// How many threads should read (and write nothing of) this many entries
// and bytes: only many bytes in large entries gain from more than one.
unsigned reader_threads(std::uint64_t entries, std::uint64_t bytes);

// Whether one more thread pays, with `running` writing beside the walk
// already, for the work that waits for them: the outputs not yet taken that
// will be written (a superseded one will not) with their bytes.
bool another_writer_pays(unsigned running, std::uint64_t waiting_jobs, std::uint64_t waiting_bytes);
// Whether the walk, with `running` helpers beside it, writes what waits
// itself: the items of the plan not yet taken, which hold memory until a
// writer prints them, pile up where no helper writes them.
bool walk_catches_up(unsigned running, std::uint64_t waiting_items);

class plan_writer;

// The writers' feed: what the walk finds goes into the plan they take their
// items from, and starts another writer when the work waiting pays for one.
class plan_feed : public walk_consumer {
 public:
  explicit plan_feed(output_plan& plan, plan_writer* writers = nullptr) : plan_(plan), writers_(writers) {}
  void on_table(std::uint64_t entries) override { plan_.expect_outputs(static_cast<std::size_t>(entries)); }
  void on_message(std::string message, bool damage) override {
    if (damage) {
      plan_.report_damage(std::move(message));
    } else {
      plan_.warn(std::move(message));
    }
  }
  void on_output(write_job job) override;
  void on_stop(std::string message) override { plan_.fail(std::move(message)); }

 protected:
  output_plan& plan_;
  plan_writer* writers_;
};

// Where a plan writer reports, and what besides the plan's messages.
struct writer_report {
  explicit writer_report(reporter& to) : say(&to) {}
  reporter* say;                  // the plan's messages, each job skipped, what stopped the run
  bool verbose = false;           // each path written too
  std::string path_prefix;        // before each path (the archive's folder, when there are several)
  progress_display* progress = nullptr;
  // When set, called in table order (under the writers' lock) with each
  // output passed over and the message that says why, as printed.
  std::function<void(const write_job& job, const std::string& message)> passed_over;
};

// What became of one item of the plan, as it is said once its turn comes:
// the messages the walk gave before it, its job (when it has one), why the
// job was skipped, the file kept in its place, what stopped the run there,
// and whether its file was written (read, by a test). A string not given
// says nothing.
struct item_outcome {
  const std::string* messages = nullptr;
  std::uint32_t damage_reports = 0;  // of the messages, the problems with the archive
  const write_job* job = nullptr;
  const std::string* skipped = nullptr;
  const std::string* kept = nullptr;
  const std::string* failure = nullptr;
  bool written = false;
};

// What the items said add up to.
struct said_totals {
  std::uint64_t files_written = 0, bytes_written = 0;
  std::uint64_t files_kept = 0;  // kept in place of an output (-k, --keep-newer)
};

// Says one item in the order of writing the entries one by one: its
// messages, why its job was skipped, the file kept (named with -v), what
// stopped the run, its path once written (with -v), then the progress.
// The writers say every item with it, and so does the check of --test on
// the walk's own thread. Flushes nothing. Inline: most items say nothing
// but their count.
void say_item(const writer_report& report, const item_outcome& item, said_totals& totals);

// The parts of say_item(): what it says before the path, and the path.
void say_what_happened(const writer_report& report, const item_outcome& item, said_totals& totals);
void say_path(const writer_report& report, const write_job& job);

inline void say_item(const writer_report& report, const item_outcome& item, said_totals& totals) {
  const auto says = [](const std::string* text) { return text && !text->empty(); };
  if (says(item.messages) || says(item.skipped) || says(item.kept) || says(item.failure)) {
    say_what_happened(report, item, totals);
  }
  if (item.written) {
    ++totals.files_written;
    totals.bytes_written += item.job->size;
    if (report.verbose) say_path(report, *item.job);
  }
  if (item.job && report.progress) report.progress->advance(item.job->entry_index + 1, item.job->size);
}

// Takes the plan's items in table order, except that a thread passes over
// small files in a directory that has its share of writers; an item waits
// for its barrier, and its messages are printed once all before it are
// finished, so the messages and the final tree are those of writing the
// entries one by one.
class plan_writer {
 public:
  plan_writer(plan_queue& queue, job_writer& output, writer_report report);

  // Lets up to `most` threads write beside the caller while the plan is
  // still being made. None starts yet: offer_work() starts each once the
  // work waiting for the writers pays for it, so that an archive whose
  // outputs are few (most superseded), or small, is not handed about
  // between threads.
  void allow_helpers(unsigned most) {
    allowed_ = most;
    reads_ahead_ = most <= 1;
  }
  // From the planner's thread, after an output is planned: starts another
  // helper if it pays (another_writer_pays) and more are allowed; where
  // none runs and none pays, writes what piles up on this thread
  // (walk_catches_up).
  void offer_work();
  // How many helpers started.
  unsigned helpers_started() const { return started_; }
  // Writes on the calling thread too until the closed plan is done. Returns
  // false when the run stopped early.
  bool finish();
  // Carries out, on the calling thread, what is planned so far, without
  // waiting for more: for a run with no helpers that is not to keep its
  // whole plan until the end (offer_work() calls it where the items waiting
  // pay for no helper, and --to-stdout after each output).
  void catch_up() { work(own_scratch_, false); }
  // The files written (read, by a test) with their bytes. Valid after
  // finish().
  std::uint64_t files_written() const { return totals_.files_written; }
  // The files kept in place of an output (-k, --keep-newer).
  std::uint64_t files_kept() const { return totals_.files_kept; }
  std::uint64_t bytes_written() const { return totals_.bytes_written; }

 private:
  // Takes items until the closed plan is done or the run stopped; with
  // `wait_for_more` false, also when the items planned so far are done.
  void work(writer_scratch& scratch, bool wait_for_more = true);
  // Under the queue's lock: the first item not taken, up to the one that
  // stopped the run, that is not a small file in a directory with its share
  // of writers, or SIZE_MAX; with `take`, marked taken. Where `scratch` is
  // given, first the next small file in the directory its thread wrote
  // last, if one is planned that can be written now, ahead of its turn: a
  // file system keeps the blocks of the directory it creates in at hand,
  // and 20,000 files spread over 300 directories in turn took longer to
  // create by an eighth than the same files a directory at a time. On 15
  // cores this took a fifth longer instead, while it let more threads than
  // a directory's share follow one another into it; no longer.
  std::size_t find(bool take, const writer_scratch* scratch = nullptr);
  // Under the queue's lock: that next small file, from the item `from`
  // (writer_scratch::next_in_directory) on, or SIZE_MAX; SIZE_MAX too
  // where the directory has its share of writers already.
  std::size_t next_in_directory(std::size_t from, std::size_t end);
  // Under the queue's lock: a thread takes the item.
  void mark_taken(queued_item& item);
  // Under the queue's lock: the first item after `index` that is not one
  // more small file in its directory, or the end of the plan.
  std::size_t end_of_directory_run(std::size_t index);
  // Under the queue's lock, before a thread writes or waits: wakes a thread
  // waiting for room in a directory when there is an item it could take
  // (a thread only waits for room when there is none).
  void pass_on_room();
  // Whether the item is a small file that takes a share of its directory.
  bool crowds(const queued_item& item) const;
  // Under the queue's lock: one past the last item a thread may take.
  std::size_t takeable_end() const;
  // Under the queue's lock: how many threads write in the directory now, and
  // a thread starting and ending there.
  unsigned writers_in(std::uint64_t directory);
  void enter(std::uint64_t directory);
  void leave(std::uint64_t directory);
  // Under the queue's lock: wakes the threads whose barrier is now behind.
  void wake_waiters();
  // The steps of work(), each under the queue's lock (which a step lets go
  // of while it writes). The next item to write, waiting for one while
  // `wait_for_more`; SIZE_MAX when there is none to take.
  std::size_t take(plan_queue::guard& hold, bool wait_for_more, const writer_scratch& scratch);
  // Waits until every item before the item's barrier is finished. Returns
  // false when the run stopped before the item.
  bool wait_for_turn(plan_queue::guard& hold, std::size_t index);
  // Writes the item's job, counted among its directory's writers.
  write_outcome write_item(plan_queue::guard& hold, queued_item& item, writer_scratch& scratch);
  // Records the outcome of the item and of the superseded outputs just
  // before it. Returns whether that stopped the run.
  bool settle_with_superseded(plan_queue::guard& hold, std::size_t index, write_outcome outcome,
                              writer_scratch& scratch);
  // Prints every finished item whose turn has come. Returns whether any.
  bool print_finished();
  // After a change: flushes what was printed, releases the printed items
  // and wakes the threads whose turn came.
  void let_go();
  // Under the queue's lock: records what became of an item. Returns true
  // when that stops the run here.
  bool settle(std::size_t index, write_outcome outcome);

  struct waiter {
    std::size_t barrier;
    std::condition_variable ready;
  };

  plan_queue& queue_;

  job_writer& output_;
  writer_report report_;
  std::function<void()> work_;  // a helper's
  platform::thread_group helpers_;
  unsigned allowed_ = 0, started_ = 0;  // helpers, on the planner's thread
  // Whether at most two threads write, each then taking outputs that
  // mostly follow each other: each reads the archive through a window of
  // its own (writer_scratch::reads_ahead). Set before any helper starts.
  bool reads_ahead_ = true;
  // What the writers took of the queue's work (see plan_queue::jobs_added):
  // written under its lock, read by offer_work without it.
  std::atomic<std::uint64_t> items_taken_{0}, jobs_taken_{0}, job_bytes_taken_{0};
  // Under the queue's lock:
  std::vector<waiter*> waiters_;  // threads waiting for their barrier
  // Threads writing in each directory now; a directory with none is dropped.
  using busy_list = std::vector<std::pair<std::uint64_t, unsigned>>;
  busy_list busy_directories_;
  busy_list::iterator busy_entry(std::uint64_t directory);
  std::condition_variable directory_room_;  // for threads that found only such items
  unsigned crowded_ = 0;                    // threads waiting on it
  std::size_t next_ = 0;         // the first item not taken
  std::size_t done_prefix_ = 0;  // items before this are finished and printed
  std::size_t stop_at_;          // the first item that stopped the run
  said_totals totals_;  // of the items printed
  writer_scratch own_scratch_;  // the caller's, kept from one catch_up() to the next
};

}  // namespace pelorin
