// Writing the planned files, from several threads where that is faster,
// while the walk is still adding to the plan.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "output/plan.h"
#include "output/writer.h"
#include "platform/threads.h"

namespace pelorin {

// How many threads should write an archive of this many entries and bytes.
unsigned writer_threads(std::uint64_t entries, std::uint64_t bytes);

// What the writing threads share besides the plan.
struct write_state {
  explicit write_state(const archive_source& a) : archive(a) {}
  const archive_source& archive;
  std::mutex directories_lock;
  std::unordered_set<platform::host_string> made_directories;
  std::atomic<bool> kernel_copy{true};  // cleared once the host turns the in-kernel copy down
};

// Takes the plan's items in table order; an item waits for its barrier, and
// its messages are printed once all before it are finished, so the messages
// and the final tree are those of writing the entries one by one.
class plan_writer {
 public:
  plan_writer(output_plan& plan, const archive_source& archive, std::FILE* err);

  // Starts threads that write while the plan is still being made.
  void start_helpers(unsigned count);
  // Writes on the calling thread too until the closed plan is done. Returns
  // false when the run stopped early.
  bool finish();

 private:
  void work();

  output_plan& plan_;
  std::FILE* err_;
  write_state state_;
  std::function<void()> work_;
  platform::thread_group helpers_;
  std::condition_variable progress_;  // an item finished, or the run stopped
  // Under the plan's lock:
  std::size_t next_ = 0;         // the next item to take
  std::size_t done_prefix_ = 0;  // items before this are finished and printed
  std::size_t stop_at_;          // the first item that stopped the run
};

// Creates the directories along a host path, not its last component.
void make_directories(const platform::host_string& path, write_state& state);

// Creates or truncates the job's file and writes its bytes. On failure sets
// `failure` to the message, leaves no partial file and returns stop.
outcome write_file(const write_job& job, write_state& state, std::vector<unsigned char>& buffer,
                   std::string& failure);

}  // namespace pelorin
