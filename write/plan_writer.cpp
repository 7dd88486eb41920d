#include "write/plan_writer.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/file.h"

namespace pelorin {
namespace {

// Below this many files, or bytes, per thread, starting threads costs more
// than it saves.
constexpr std::size_t jobs_per_thread = 16;
constexpr std::uint64_t bytes_per_thread = 32u << 20;
constexpr unsigned max_threads = 16;

}  // namespace

unsigned writer_threads(std::uint64_t entries, std::uint64_t bytes) {
  const std::uint64_t wanted =
      std::max<std::uint64_t>(entries / jobs_per_thread, std::min<std::uint64_t>(entries, bytes / bytes_per_thread));
  // More threads than cores: a thread often waits in the file system.
  const unsigned most = std::min(platform::core_count() * 2, max_threads);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 1, most));
}

plan_writer::plan_writer(output_plan& plan, output_writer& output, std::FILE* err)
    : plan_(plan), output_(output), err_(err), work_([this] { work(); }), stop_at_(SIZE_MAX) {}

void plan_writer::start_helpers(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    if (!helpers_.start(work_)) break;
  }
}

bool plan_writer::finish() {
  work();
  helpers_.join();
  return stop_at_ == SIZE_MAX;
}

void plan_writer::work() {
  writer_scratch scratch;
  std::deque<plan_item>& items = plan_.items();
  std::unique_lock<std::mutex> hold(plan_.lock());
  for (;;) {
    plan_.item_added().wait(hold, [&] { return next_ < items.size() || plan_.closed(); });
    if (next_ >= items.size() || next_ > stop_at_) return;
    const std::size_t i = next_++;
    plan_item& item = items[i];
    if (done_prefix_ < item.barrier) {
      progress_.wait(hold, [&] { return done_prefix_ >= item.barrier || stop_at_ < i; });
    }
    if (stop_at_ < i) return;
    hold.unlock();
    write_result result = write_result::written;
    std::string message;
    if (item.has_job && item.failure.empty()) result = output_.write(item.job, scratch, message);
    hold.lock();
    if (result == write_result::passed_over) {
      item.passed_over = std::move(message);
      passed_over_any_ = true;
    } else if (result == write_result::stopped) {
      item.failure = std::move(message);
    }
    item.finished = true;
    bool changed = false;
    if (!item.failure.empty() && i < stop_at_) {
      stop_at_ = i;
      changed = true;
    }
    while (done_prefix_ < items.size() && done_prefix_ <= stop_at_ && items[done_prefix_].finished) {
      const plan_item& ready = items[done_prefix_];
      platform::write_message(err_, ready.messages);
      platform::write_message(err_, ready.passed_over);
      platform::write_message(err_, ready.failure);
      ++done_prefix_;
      changed = true;
    }
    if (changed) {
      std::fflush(err_);
      progress_.notify_all();
    }
  }
}

}  // namespace pelorin
