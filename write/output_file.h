// Writing one planned file: its directories, a temporary beside it with its
// bytes, and then the file in its place.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive_file.h"
#include "plan/output_plan.h"
#include "plan/path_table.h"
#include "platform/file.h"
#include "platform/copy.h"
#include "write/placed_file.h"

namespace pelorin {

// What became of one job.
enum class write_result {
  done,     // what the mode does with it is done: the file stands complete under its name, or was read, or looked at
  skipped,  // not written for a reason of its name or what it would replace; reported, the walk goes on
  kept,     // not written: a file the user asked to keep stands there (-k, --keep-newer); no problem
  stopped,  // reported; the run ends here with status 255
};

// A job's result with what is said of it: each result has its own field.
struct write_outcome {
  write_result result = write_result::done;
  std::string reason;   // skipped, kept: why, as the entry's skip message ends ("kept the existing a.txt")
  std::string failure;  // stopped: the whole message that stops the run
};

// What one writing thread keeps from job to job.
struct writer_scratch {
  std::vector<unsigned char> buffer;  // for copies the kernel will not make
  // The directory of this thread's last job: the next one is often in it.
  platform::host_string directory_path;
  std::shared_ptr<const platform::directory> directory;
  // For a test: this thread's window of the archive, or where it is set,
  // a window it shares with the walk on its thread, whose reads go forward
  // over the same ranges: one read of the archive, not two.
  std::optional<archive_reader> reader;
  archive_reader* walk_reader = nullptr;
  // Where this thread's last job ended in the archive: small jobs that
  // follow it come from `reader`, where this thread `reads_ahead` (one or
  // two threads write: more would each keep a window of a megabyte).
  std::uint64_t last_end = UINT64_MAX;
  bool reads_ahead = true;
  // Whether other threads write in the directory of this thread's job now
  // (plan_writer says): a file made in place holds the directory's lock
  // while the file system allocates it, which a file made unnamed does
  // not, so the job's file is made aside (100,000 files in one directory,
  // on 15 cores: 3.8 s in place, 2.8 s aside).
  bool shares_directory = false;
  // The next output planned in the directory of this thread's last job,
  // which it takes next where it may (plan_writer), or SIZE_MAX.
  std::size_t next_in_directory = SIZE_MAX;
};

// What is done with each job.
enum class write_mode {
  write,      // the file is made
  verify,     // its bytes are read from the archive, and nothing is written (--test)
  stream,     // its bytes are appended to one file, in the order of the jobs (--to-stdout)
};

// What the plan's writers hand each job to, from any number of threads.
class job_writer {
 public:
  virtual ~job_writer() = default;
  virtual write_outcome write(const write_job& job, writer_scratch& scratch) = 0;
  // Whether files are made (not only read): only then do writers share
  // out directories.
  virtual bool makes_files() const = 0;
};

// Writes jobs below one destination directory, from any number of threads.
class output_writer : public job_writer {
 public:
  // With `keep_existing`, a name that something has already is skipped
  // (reported), never replaced.
  // A writer that makes files settles first what killed runs left in the
  // destination and above it (platform::directory::settle_unfinished()),
  // then marks the destination (mark_unfinished()) so that it can make
  // files in their places; the mark goes with the writer.
  output_writer(const archive_source& archive, platform::directory destination, write_mode mode = write_mode::write,
                bool keep_existing = false);
  ~output_writer() override;
  output_writer(const output_writer&) = delete;
  output_writer& operator=(const output_writer&) = delete;

  bool makes_files() const override { return mode_ == write_mode::write; }

  // Writes the job's bytes (the patches from memory, the rest straight from
  // the archive) into a new file beside its place, then puts it there: an
  // old file of that name stays whole until the new one is, and no partial
  // file ever stands under the name with its permissions. Where nothing has
  // the name and the destination is marked, the file is made in its place
  // instead, with none until it is complete. Nothing is resolved through a
  // link.
  write_outcome write(const write_job& job, writer_scratch& scratch) override;

  // Each file written gets this modification time (its archive's).
  void give_time(platform::file_time time) { time_ = time; }
  // An existing file modified after `since` (by more than a file system's
  // rounding of times) is kept, never replaced; the others are replaced.
  void keep_newer_than(platform::file_time since) { keep_newer_than_ = since; }

  // The check of --test, on the walk's thread or the writers': reads the
  // job's bytes as a write would, writing nothing. Returns 0, or the error
  // of a read.
  int read_for_test(const write_job& job, writer_scratch& scratch);

  // Where a write_mode::stream writer appends; it must outlive the writer,
  // and only one thread may write.
  void send_to(platform::file& stream) { stream_ = &stream; }

  // The other archives of the run, each by its identity and its path as
  // given: no output replaces one of them either.
  void never_replace(std::vector<std::pair<platform::file_identity, platform::host_string>> archives) {
    other_archives_ = std::move(archives);
  }

 private:
  // The directory that holds the job's file, made where missing.
  write_outcome directory_of(const write_job& job, writer_scratch& scratch);
  // Places `out` over what has its name already: a file or a link is
  // replaced, unless it is an archive being read or -k or --keep-newer keep
  // it. Returns the outcome where the job ends without replacing; else sets
  // `err` to what placing gave.
  std::optional<write_outcome> place_over(placed_file& out, const platform::directory& dir,
                                          const platform::host_string& name, const write_job& job, int& err) const;
  // Copies the job's bytes into `out`.
  platform::copy_outcome copy_job(const write_job& job, platform::file& out, writer_scratch& scratch);

  // read_for_test(), as an outcome.
  write_outcome verify(const write_job& job, writer_scratch& scratch);
  // Appends the job's bytes to the stream.
  write_outcome to_stream(const write_job& job, writer_scratch& scratch);

  const archive_source& archive_;
  std::vector<std::pair<platform::file_identity, platform::host_string>> other_archives_;
  platform::file* stream_ = nullptr;
  const platform::directory destination_;
  const write_mode mode_;
  const bool keep_existing_;
  std::optional<platform::file_time> time_;
  std::optional<platform::file_time> keep_newer_than_;
  // Closes the directories kept for later outputs, when descriptors run out.
  void release_directories();

  std::mutex directories_lock_;
  // Directories opened so far, by their path below the destination.
  std::unordered_map<platform::host_string, std::shared_ptr<const platform::directory>, host_path_hash> directories_;
  // Directories whose leftovers of killed runs are removed already, by path.
  std::unordered_set<platform::host_string, host_path_hash> cleaned_;
  // Whether large ranges are copied inside the kernel; cleared once the
  // host turns that down.
  std::atomic<bool> kernel_copy_;
  // Whether the destination bears this run's mark, so that files are made
  // in their places.
  bool marked_ = false;
  // Whether a mark that could not be settled stands in the destination,
  // above it or in a directory written to: a file with no permissions met
  // there is then taken for unfinished, and never kept.
  std::atomic<bool> unfinished_may_stand_{false};
  // Whether `name` in `dir` is to be replaced though it stands: one that a
  // stopped run did not finish.
  bool left_unfinished(const platform::directory& dir, const platform::host_string& name) const {
    return unfinished_may_stand_.load(std::memory_order_relaxed) && dir.is_unfinished(name);
  }
  const std::size_t keep_directories_;  // at most this many kept open
};

}  // namespace pelorin
