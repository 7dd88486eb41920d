// The output plan: every file the archive gives, in table order, with what is
// printed before it. The walk makes the plan; write_plan() carries it out.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/files.h"

namespace pelorin {

// Bytes of an output that come from memory instead of the archive: a
// repaired signature.
struct rewritten_bytes {
  std::uint32_t at;  // from the output's first byte
  std::uint32_t count;
  std::array<unsigned char, 4> bytes;
};

// One output file: its host path and the range of the archive it copies.
struct write_job {
  platform::host_string path;  // components joined by the host separator
  std::uint64_t source = 0;    // position of the output's first byte in the archive
  std::uint32_t size = 0;
  std::array<rewritten_bytes, 2> rewrites{};  // in order, apart
  std::uint32_t rewrite_count = 0;
};

struct plan_item {
  std::string messages;  // printed, in table order, before the job is written
  bool has_job = false;
  write_job job;
  std::string failure;  // the message of what stopped the run here
  // Every item before this index must be finished before this one starts:
  // outputs that share a path, or where one needs a directory where another
  // has a file, are written in table order.
  std::uint32_t barrier = 0;
  bool finished = false;  // written, or passed over
};

// Made by one thread, the walk, while the writers (write_plan.h) take its
// items as they come.
class output_plan {
 public:
  // A message printed before the next output.
  void note(std::string message, bool damage);
  // An output, after every note so far.
  void add_job(write_job job);
  // Stops the run here, once everything before is written.
  void fail(std::string message);
  // Ends the plan: notes after the last output are kept.
  void finish();

  bool damaged() const { return damaged_; }

  // For the writers. Items are taken under the lock; an item, once added,
  // stays where it is.
  std::mutex& lock() { return lock_; }
  std::condition_variable& item_added() { return item_added_; }
  std::deque<plan_item>& items() { return items_; }  // under the lock
  bool closed() const { return closed_; }            // under the lock

 private:
  void push(plan_item item);

  std::mutex lock_;
  std::condition_variable item_added_;
  std::deque<plan_item> items_;
  bool closed_ = false;

  // The walk's own state.
  std::uint32_t count_ = 0;
  std::string pending_;
  bool damaged_ = false;
  // Paths as keys that fold letter case, so that outputs which are one file
  // on a case-insensitive file system are ordered too. A shared key only
  // orders outputs that need not be; it is never wrong.
  std::unordered_map<std::uint64_t, std::uint32_t> last_file_;
  std::unordered_set<std::uint64_t> directories_;
  std::uint32_t fence_ = 0;
};

}  // namespace pelorin
