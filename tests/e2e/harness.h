// Runs the built pelorin executable in a fresh directory and reads back
// everything it left there.
#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pelorin::e2e {

// Whether the executable under test is a Windows one (run under Wine).
#if defined(PELORIN_TARGET_WINDOWS)
inline constexpr bool target_windows = true;
#else
inline constexpr bool target_windows = false;
#endif

// Whether the tests and the executable run under an emulator (qemu-user),
// which neither filters system calls nor fits small address spaces.
#if defined(PELORIN_EMULATED)
inline constexpr bool emulated = true;
#else
inline constexpr bool emulated = false;
#endif

// Whether the executable's runtime makes and removes a file of its own as
// it starts (ThreadSanitizer's does, in the temporary directory), so that
// a run cannot be killed at its first write. The tests are built with the
// executable's sanitizer.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool runtime_writes_at_start = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool runtime_writes_at_start = true;
#else
inline constexpr bool runtime_writes_at_start = false;
#endif
#else
inline constexpr bool runtime_writes_at_start = false;
#endif

// A relative path with '/' as the executable prints it: with '\' on Windows.
inline std::string shown_path(std::string path) {
  if (target_windows) {
    for (char& c : path) c = c == '/' ? '\\' : c;
  }
  return path;
}

// Every file and directory below a directory: a file's path maps to its
// bytes (a file over 1 MiB to its size and time), a directory's path (ending in "/") to "", a symbolic link's path
// (ending in "@") to its target.
using tree = std::map<std::string, std::string>;
tree snapshot(const std::string& dir);

struct result {
  int status = -1;
  std::string err;
  std::string out;
  tree files;  // what the working directory holds afterwards
  bool killed = false;
  int signal = 0;  // the signal that ended the run, if one did
};

// What a test can have the host refuse, as file systems without these
// calls do (FAT and exFAT have no links; many have no RENAME_NOREPLACE).
namespace host_refusal {
inline constexpr unsigned unnamed_files = 1;      // an open with O_TMPFILE: EOPNOTSUPP
inline constexpr unsigned links = 2;              // linkat: EPERM
inline constexpr unsigned exclusive_renames = 4;  // renameat2: EINVAL
// Every call that would write (an open for writing or creating, making,
// removing, renaming or linking a name) kills the run with SIGSYS: a run
// that must write nothing shows that it tried, even where it would have
// taken the file away again.
inline constexpr unsigned writes = 8;
}  // namespace host_refusal

// A fresh directory that holds the archive, a sentinel file and the working
// directory the tool runs in. Each run checks that nothing outside the
// working directory was created or changed.
class sandbox {
 public:
  sandbox();
  ~sandbox();
  sandbox(const sandbox&) = delete;
  sandbox& operator=(const sandbox&) = delete;

  const std::string& root() const { return root_; }
  const std::string& work() const { return work_; }

  // Writes `archive` beside the working directory and runs "pelorin ../in.ykc",
  // which prints nothing on standard output.
  result run(const std::string& archive);
  // Runs pelorin with these arguments.
  result run_args(const std::vector<std::string>& args);

  // Later runs are refused the in-kernel copy (copy_file_range fails with
  // EPERM, as in a sandbox that filters it), so that they copy through a
  // buffer. Linux only (elsewhere the copy goes through a buffer anyway),
  // and not under an emulator.
  void refuse_kernel_copy() { refuse_kernel_copy_ = true; }

  // Later runs are refused unnamed files (an open with O_TMPFILE fails with
  // EOPNOTSUPP, as on a file system without them), so that they write
  // under temporary names. Linux only, and not under an emulator.
  void refuse_unnamed_files() { refused_ |= host_refusal::unnamed_files; }

  // Later runs are refused what `refused` names (host_refusal values, or'ed),
  // as the file systems that lack those calls refuse them, through a seccomp
  // filter on the real system calls: the program under test is the one
  // users run. Linux only, and not under an emulator.
  void refuse(unsigned refused) { refused_ |= refused; }
  // Later runs are refused nothing.
  void refuse_nothing() { refused_ = 0; }

  // Later runs have this variable in their environment (or, with an empty
  // value, not at all).
  void set_environment(const std::string& name, const std::string& value) { environment_[name] = value; }

  // Later runs may write no file larger than this (RLIMIT_FSIZE): a write
  // past it fails with EFBIG.
  void limit_file_size(std::uint64_t bytes) { file_size_limit_ = bytes; }

  // Later runs may map no more than this (RLIMIT_AS).
  void limit_address_space(std::uint64_t bytes) { address_space_limit_ = bytes; }

  // Later runs may have no more than this many descriptors open at once
  // (RLIMIT_NOFILE, the soft limit and the hard one).
  void limit_open_files(std::uint64_t count) { open_file_limit_ = count; }

  // Later runs start with every descriptor below `count` open (those the
  // harness has not opened on /dev/null), as a parent that holds many open
  // leaves them: with limit_open_files(), only the rest is the run's.
  void take_descriptors(int count) { descriptors_taken_ = count; }

  // Later runs start with this signal ignored, as nohup starts a command
  // with SIGHUP ignored and a shell's background job with SIGINT ignored.
  void ignore_signal(int signal) { ignored_signal_ = signal; }

  // Later runs end by SIGALRM after this many seconds, so that a run that
  // would wait for ever fails instead (alarm() outlives exec).
  void end_after_seconds(unsigned seconds) { seconds_ = seconds; }

  // Later runs have a terminal for their standard error; result::err is
  // what it showed.
  void put_stderr_on_terminal() { stderr_on_terminal_ = true; }

  // Later runs have one terminal for both their standard output and their
  // standard error, as in an interactive shell; result::err is what it
  // showed, in the order written, and result::out is empty.
  void put_both_on_terminal() { stderr_on_terminal_ = stdout_on_terminal_ = true; }

  // Later runs write their standard error where their standard output
  // goes, as `2>&1` does: result::out holds both, in the order written.
  void merge_stderr_into_stdout() { merge_stderr_ = true; }

  // Later runs are killed (SIGKILL) once they have run this long, as a run
  // that waits forever would be; result::killed says it came to that.
  void limit_time(unsigned seconds) { time_limit_ = seconds; }

  // Later runs send themselves `signal` once they have made their `file`th
  // file in its place (0: once they have marked the destination), through
  // the program's own seam (PELORIN_SIGNAL_AT), so that a run stops at the
  // same point every time; result::signal says which signal ended it.
  void signal_at_file(long file, int signal) {
    environment_["PELORIN_SIGNAL_AT"] = std::to_string(file) + ":" + std::to_string(signal);
    may_end_by_signal_ = true;
  }

  // Later runs read these bytes on their standard input (by default they
  // read an empty one).
  void give_stdin(const std::string& bytes) { stdin_ = bytes; }

  // Later runs are killed (SIGKILL) once they have written this many bytes,
  // as /proc counts them; result::killed says it came to that.
  void kill_after_writing(std::uint64_t bytes, int signal = SIGKILL) {
    kill_after_ = bytes;
    kill_signal_ = signal;
  }

 private:
  // Runs pelorin in the working directory, checking nothing.
  result execute(const std::vector<std::string>& args);

  std::string root_;
  std::string work_;
  std::string archive_;
  bool refuse_kernel_copy_ = false;
  unsigned refused_ = 0;  // host_refusal values
  int kill_signal_ = SIGKILL;
  std::uint64_t file_size_limit_ = 0;  // none
  std::uint64_t address_space_limit_ = 0;
  std::uint64_t open_file_limit_ = 0;  // none
  unsigned seconds_ = 0;               // none
  int descriptors_taken_ = 0;          // none
  int ignored_signal_ = 0;             // none
  std::uint64_t kill_after_ = 0;
  unsigned time_limit_ = 0;  // seconds; 0: none
  bool stderr_on_terminal_ = false;
  bool stdout_on_terminal_ = false;
  bool merge_stderr_ = false;
  bool may_end_by_signal_ = false;
  std::map<std::string, std::string> environment_{{"PELORIN_CONSOLE_PROCESSES", ""}};
  std::string stdin_;
};

// What a write past the file size limit reports: EFBIG, which Wine passes
// on as an invalid argument.
inline const std::string file_too_large = target_windows ? "Invalid argument" : "File too large";

// The archive path as pelorin is given it by sandbox::run.
inline constexpr const char* archive_arg = "../in.ykc";

// Standard error with the time of --verbose's closing line ("... in 0.01
// s") as "T", which no test can know.
std::string hide_time(const std::string& err);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Writes at `path` a sparse archive (almost no disk) of one entry, "big.bin",
// of 1 GiB of zeros, its table after the data.
void write_sparse_archive(const std::string& path);

}  // namespace pelorin::e2e
