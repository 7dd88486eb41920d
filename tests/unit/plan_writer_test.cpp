// When the writers start threads: only once the work that waits for them
// pays for another.
#include "write/plan_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace pelorin {
namespace {

TEST(WriterThreads, AnotherStartsOnlyForItsShareOfTheWork) {
  struct row {
    const char* what;
    unsigned running;
    std::uint64_t jobs, bytes;
    bool pays;
  };
  constexpr std::uint64_t mib = 1u << 20;
  const row rows[] = {
      {"nothing waits", 0, 0, 0, false},
      {"a few small files", 0, 15, 15 * 1024, false},
      {"sixteen small files", 0, 16, 16 * 1024, true},
      {"sixteen more for a second", 1, 16, 16 * 1024, false},
      {"thirty-two for a second", 1, 32, 32 * 1024, true},
      {"one large file", 0, 1, 32 * mib, true},
      {"a large file each", 2, 3, 95 * mib, false},
      {"a large file each and more", 2, 3, 96 * mib, true},
  };
  for (const row& r : rows) {
    EXPECT_EQ(another_writer_pays(r.running, r.jobs, r.bytes), r.pays) << r.what;
  }
}

TEST(WriterThreads, TheWalkWritesWhatPilesUpWhereNoHelperRuns) {
  struct row {
    const char* what;
    unsigned running;
    std::uint64_t items;
    bool catches_up;
  };
  const row rows[] = {
      {"a few items", 0, 1023, false},
      {"an eighth of the window", 0, 1024, true},
      {"a helper writes them", 1, 8192, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(walk_catches_up(r.running, r.items), r.catches_up) << r.what;
  }
}

// A plan made through the writers' feed, as the walk makes it, with room
// for fifteen helpers: how many the walk started, the work the queue
// counted for them (superseded outputs are not written, so not counted),
// how many outputs the walk wrote itself before the plan was closed, and
// how many items the plan still held then.
struct started {
  unsigned helpers;
  std::uint64_t jobs, bytes;
  unsigned written_by_walk;
  std::size_t held;
  bool operator==(const started&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const started& s) {
    return out << s.helpers << " helpers for " << s.jobs << " outputs of " << s.bytes << " bytes, "
               << s.written_by_walk << " written by the walk, " << s.held << " items held";
  }
};

// Writes nothing. A helper's job is held until the plan is closed: what the
// helpers took meanwhile never changes what the walk sees waiting, so the
// count of helpers is the plan's alone, whatever the threads' order. A job
// on the walk's own thread (the one that made the writer) is done at once,
// and counted while the plan is open.
class held_writer : public job_writer {
 public:
  write_outcome write(const write_job&, writer_scratch&) override {
    std::unique_lock<std::mutex> hold(lock_);
    if (std::this_thread::get_id() == walk_) {
      if (!open_) ++written_by_walk_;
      return {};
    }
    opened_.wait(hold, [this] { return open_; });
    return {};
  }
  bool makes_files() const override { return true; }
  void open() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }
  unsigned written_by_walk() {
    std::lock_guard<std::mutex> hold(lock_);
    return written_by_walk_;
  }

 private:
  const std::thread::id walk_ = std::this_thread::get_id();
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
  unsigned written_by_walk_ = 0;
};

started run_plan(const std::vector<std::pair<std::string, std::uint32_t>>& jobs) {
  plan_queue queue;
  output_plan plan(queue, false);
  plan.allow_superseding();
  held_writer output;
  reporter say(stdout, stderr);
  plan_writer writer(queue, output, writer_report(say));
  writer.allow_helpers(15);
  plan_feed feed(plan, &writer);
  for (const auto& [path, size] : jobs) {
    write_job job;
    job.path = platform::from_utf8(path);
    job.size = size;
    feed.on_output(std::move(job));
  }
  plan.finish();
  const unsigned written_by_walk = output.written_by_walk();
  std::size_t held = 0;
  {
    const plan_queue::guard hold = queue.lock();
    held = queue.held();
  }
  output.open();
  EXPECT_TRUE(writer.finish());
  return {writer.helpers_started(), queue.jobs_added(), queue.job_bytes_added(), written_by_walk, held};
}

TEST(WriterThreads, StartFromTheOutputsReallyWritten) {
  std::vector<std::pair<std::string, std::uint32_t>> one_name, few, large;
  // Five thousand outputs of one name: all but the last of each run of
  // 1,024 are superseded. Five outputs to write pay for no helper: the walk
  // writes each run's last once 1,024 items wait, and lets go of the run, so
  // that the plan does not hold every item until its end (the fifth comes
  // as it closes).
  for (std::uint32_t i = 0; i < 5000; ++i) one_name.emplace_back("same.dat", 16);
  for (std::uint32_t i = 0; i < 10; ++i) few.emplace_back("f" + std::to_string(i), 16);
  // Two large files: the first, planned once the second shows it is not
  // superseded, is a helper's share of bytes alone.
  large = {{"a.bin", 64u << 20}, {"b.bin", 64u << 20}};
  EXPECT_EQ(run_plan(one_name), (started{0, 5, 5 * 16, 4, 5000 - 4096}));
  EXPECT_EQ(run_plan(few), (started{0, 10, 10 * 16, 0, 10}));
  EXPECT_EQ(run_plan(large), (started{1, 2, 128u << 20, 0, 2}));
}

// Writes nothing, and records the order the jobs came in.
class recording_writer : public job_writer {
 public:
  explicit recording_writer(bool makes_files) : makes_files_(makes_files) {}
  write_outcome write(const write_job& job, writer_scratch&) override {
    std::string path = platform::to_utf8(job.path);
    std::replace(path.begin(), path.end(), static_cast<char>(platform::host_separator), '/');
    std::lock_guard<std::mutex> hold(lock_);
    order_ += (order_.empty() ? "" : " ") + path;
    return {};
  }
  bool makes_files() const override { return makes_files_; }
  std::string order() {
    std::lock_guard<std::mutex> hold(lock_);
    return order_;
  }

 private:
  const bool makes_files_;
  std::mutex lock_;
  std::string order_;
};

// The order one thread writes a plan in, the plan made first (paths with
// '/', as the host separates them). A writer
// that waits for an item's turn which never comes fails the test instead
// of holding it.
std::string written_order(const std::vector<std::pair<std::string, std::uint32_t>>& jobs, bool makes_files,
                          unsigned helpers) {
  plan_queue queue;
  output_plan plan(queue, false);
  plan.allow_superseding();
  recording_writer output(makes_files);
  reporter say(stdout, stderr);
  plan_writer writer(queue, output, writer_report(say));
  writer.allow_helpers(helpers);
  plan_feed feed(plan, &writer);
  for (const auto& [path, size] : jobs) {
    write_job job;
    job.path = platform::from_utf8(path);
    std::replace(job.path.begin(), job.path.end(), decltype(platform::host_separator){'/'}, platform::host_separator);
    job.size = size;
    feed.on_output(std::move(job));
  }
  plan.finish();
  EXPECT_EQ(writer.helpers_started(), 0u);
  auto finished = std::async(std::launch::async, [&] { return writer.finish(); });
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "the writer waits for ever, having written %s\n", output.order().c_str());
    std::_Exit(1);
  }
  EXPECT_TRUE(finished.get());
  return output.order();
}

TEST(PlanWriter, WritersTakeTheSmallFilesOfADirectoryTogether) {
  using jobs = std::vector<std::pair<std::string, std::uint32_t>>;
  constexpr std::uint32_t large = 2u << 20;
  struct row {
    const char* what;
    jobs plan;
    bool makes_files;
    unsigned helpers;
    const char* order;
  };
  const row rows[] = {
      {"three directories in turn", {{"a/1", 16}, {"b/2", 16}, {"c/3", 16}, {"a/4", 16}, {"b/5", 16}, {"a/6", 16}},
       true, 1, "a/1 a/4 a/6 b/2 b/5 c/3"},
      {"outputs in a row in one directory", {{"a/0", 16}, {"b/1", 16}, {"a/2", 16}, {"a/3", 16}, {"b/4", 16}}, true,
       1, "a/0 a/2 a/3 b/1 b/4"},
      {"the destination is a directory too", {{"1", 16}, {"a/2", 16}, {"3", 16}, {"a/4", 16}}, true, 0, "1 3 a/2 a/4"},
      // The second a/x is not superseded (it is shorter): it waits until
      // every item before it is written, b/1 too.
      {"a file that must wait for its turn", {{"a/0", 16}, {"b/1", 16}, {"a/x", 16}, {"a/x", 8}}, true, 1,
       "a/0 a/x b/1 a/x"},
      {"a large file keeps its turn", {{"a/1", 16}, {"b/2", 16}, {"a/3", large}, {"a/4", 16}}, true, 1,
       "a/1 a/4 b/2 a/3"},
      {"bytes to one stream", {{"a/1", 16}, {"b/2", 16}, {"a/3", 16}}, false, 1, "a/1 b/2 a/3"},
      {"room for many threads", {{"a/1", 16}, {"b/2", 16}, {"a/3", 16}}, true, 15, "a/1 a/3 b/2"},
  };
  for (const row& r : rows) EXPECT_EQ(written_order(r.plan, r.makes_files, r.helpers), r.order) << r.what;
}

}  // namespace
}  // namespace pelorin
