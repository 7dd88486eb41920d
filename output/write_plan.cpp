#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "output/write_plan.h"

#include "output/messages.h"

namespace pelorin {
namespace {

constexpr std::size_t copy_buffer_size = 128 * 1024;

constexpr int output_flags =
    platform::rt_o_wronly | platform::rt_o_creat | platform::rt_o_trunc | platform::rt_o_binary;
constexpr int output_mode = platform::rt_s_iread | platform::rt_s_iwrite;

// Below this many files, or bytes, per thread, starting threads costs more
// than it saves.
constexpr std::size_t jobs_per_thread = 16;
constexpr std::uint64_t bytes_per_thread = 32u << 20;
constexpr unsigned max_threads = 16;

// The file being written, while it is incomplete.
struct open_output {
  int fd;
  const write_job& job;
  write_state& state;
  std::vector<unsigned char>& buffer;
  std::string& failure;

  // Ends a write that failed: reports it and leaves no partial file behind.
  outcome abandon(int err, bool reading) {
    platform::close_file(fd);
    platform::remove_file(job.path);
    failure = reading ? could_not_read_message(state.archive.path, err) : could_not_write_message(job.path, err);
    return outcome::stop;
  }
};

// Copies `size` bytes of the archive from `position` to the output.
outcome copy_archive_range(std::uint64_t position, std::uint64_t size, open_output& out) {
  const int archive = out.state.archive.fd;
  if (size > 0 && out.state.kernel_copy.load(std::memory_order_relaxed)) {
    const std::int64_t copied = platform::copy_range(archive, position, out.fd, static_cast<std::size_t>(size));
    if (copied < 0) return out.abandon(errno, false);
    if (copied > 0) return outcome::written;
    out.state.kernel_copy.store(false, std::memory_order_relaxed);
  }
  std::vector<unsigned char>& buffer = out.buffer;
  if (buffer.size() < copy_buffer_size) buffer.resize(copy_buffer_size);
  while (size > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    if (int err = platform::read_exact(archive, buffer.data(), chunk, position)) return out.abandon(err, true);
    if (!platform::write_all(out.fd, buffer.data(), chunk)) return out.abandon(errno, false);
    position += chunk;
    size -= chunk;
  }
  return outcome::written;
}

}  // namespace

// Creates the directories along a host path; the last component is the file
// and is not created. Results are not examined: a directory that cannot be
// made shows as the failure to open the file inside it.
void make_directories(const platform::host_string& path, write_state& state) {
  for (std::size_t at = path.find(platform::host_separator); at != platform::host_string::npos;
       at = path.find(platform::host_separator, at + 1)) {
    platform::host_string prefix = path.substr(0, at);
    // A directory asked for once needs no second call: the run never removes
    // one. The call is made under the lock, so that no other thread opens a
    // file inside it before it exists.
    std::lock_guard<std::mutex> hold(state.directories_lock);
    if (state.made_directories.count(prefix) != 0) continue;
    platform::make_directory(prefix);
    state.made_directories.insert(std::move(prefix));
  }
}

int open_or_exit(const platform::host_string& path, int flags, int mode, std::string& failure) {
  const int fd = platform::open_file(path, flags, mode);
  if (fd == -1) failure = could_not_open_message(path, errno);
  return fd;
}

// Creates or truncates the job's file and writes its bytes: the rewritten
// ones from memory, the rest straight from the archive.
outcome write_file(const write_job& job, write_state& state, std::vector<unsigned char>& buffer,
                   std::string& failure) {
  make_directories(job.path, state);
  const int fd = open_or_exit(job.path, output_flags, output_mode, failure);
  if (fd == -1) return outcome::stop;
  open_output out{fd, job, state, buffer, failure};
  std::uint32_t position = 0;
  for (std::uint32_t r = 0; r < job.rewrite_count; ++r) {
    const rewritten_bytes& rewrite = job.rewrites[r];
    if (outcome o = copy_archive_range(job.source + position, rewrite.at - position, out); o != outcome::written) {
      return o;
    }
    if (!platform::write_all(fd, rewrite.bytes.data(), rewrite.count)) return out.abandon(errno, false);
    position = rewrite.at + rewrite.count;
  }
  if (outcome o = copy_archive_range(job.source + position, job.size - position, out); o != outcome::written) {
    return o;
  }
  if (!platform::close_file(fd)) {
    const int err = errno;
    platform::remove_file(job.path);
    failure = could_not_write_message(job.path, err);
    return outcome::stop;
  }
  return outcome::written;
}

unsigned writer_threads(std::uint64_t entries, std::uint64_t bytes) {
  const std::uint64_t wanted =
      std::max<std::uint64_t>(entries / jobs_per_thread, std::min<std::uint64_t>(entries, bytes / bytes_per_thread));
  // More threads than cores: a thread often waits in the file system.
  const unsigned most = std::min(platform::core_count() * 2, max_threads);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 1, most));
}

plan_writer::plan_writer(output_plan& plan, const archive_source& archive, std::FILE* err)
    : plan_(plan), err_(err), state_(archive), work_([this] { work(); }), stop_at_(SIZE_MAX) {}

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
  std::vector<unsigned char> buffer;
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
    if (item.has_job && item.failure.empty()) write_file(item.job, state_, buffer, item.failure);
    hold.lock();
    item.finished = true;
    bool changed = false;
    if (!item.failure.empty() && i < stop_at_) {
      stop_at_ = i;
      changed = true;
    }
    while (done_prefix_ < items.size() && done_prefix_ <= stop_at_ && items[done_prefix_].finished) {
      const plan_item& ready = items[done_prefix_];
      platform::write_message(err_, ready.messages);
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
