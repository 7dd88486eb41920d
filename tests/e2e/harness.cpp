#include "tests/e2e/harness.h"

#include "tests/support/archive_writer.h"
#include "tests/support/directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace pelorin::e2e {
namespace {

#if defined(PELORIN_RUNNER)
constexpr const char* runner = PELORIN_RUNNER;  // runs the executable, as Wine runs a Windows one
#else
constexpr const char* runner = "";
#endif

constexpr const char* sentinel_name = "sentinel";
constexpr const char* sentinel_bytes = "left alone\n";

#if defined(__linux__)
// In the child before exec: installs this seccomp filter for the rest of
// the process's life, or ends the child with status 126.
template <std::size_t n>
void install_filter(sock_filter (&filter)[n]) {
  sock_fprog program{static_cast<unsigned short>(n), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(126);
  }
}
#endif

// In the child before exec: copy_file_range fails with EPERM from now on.
void refuse_copy_file_range() {
#if defined(__linux__) && defined(__NR_copy_file_range)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_copy_file_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_filter(filter);
#endif
}

// In the child before exec: an open with O_TMPFILE fails with EOPNOTSUPP
// from now on.
void refuse_tmpfile_opens() {
#if defined(__linux__) && defined(__NR_openat) && defined(O_TMPFILE)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 4),
      // The flags' low 32 bits (openat's third argument, little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_TMPFILE),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_TMPFILE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_filter(filter);
#endif
}

#if defined(__linux__)
#if defined(SECCOMP_RET_KILL_PROCESS)
constexpr unsigned kill_the_run = SECCOMP_RET_KILL_PROCESS;
#else
constexpr unsigned kill_the_run = SECCOMP_RET_KILL;
#endif
#endif

// In the child before exec: an open that could write or create kills the
// process from now on.
void kill_writing_opens() {
#if defined(__linux__) && defined(__NR_openat)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_WRONLY | O_RDWR | O_CREAT | O_TRUNC, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kill_the_run),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_filter(filter);
#endif
}

// In the child before exec: every call of the system call `number` fails
// with `error` from now on, or with `error` 0 kills the process.
[[maybe_unused]] void refuse_system_call(long number, int error) {
#if defined(__linux__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, error == 0 ? kill_the_run : SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_filter(filter);
#else
  (void)number;
  (void)error;
#endif
}

// In the child before exec: the host refuses what `refused` names, as a
// file system without those calls does.
void refuse_placements(unsigned refused) {
  if (refused & host_refusal::unnamed_files) refuse_tmpfile_opens();
#if defined(__linux__) && defined(__NR_linkat)
  if (refused & host_refusal::links) refuse_system_call(__NR_linkat, EPERM);
#endif
#if defined(__linux__) && defined(__NR_link)
  if (refused & host_refusal::links) refuse_system_call(__NR_link, EPERM);
#endif
#if defined(__linux__) && defined(__NR_renameat2)
  if (refused & host_refusal::exclusive_renames) refuse_system_call(__NR_renameat2, EINVAL);
#endif
#if defined(__linux__)
  if (refused & host_refusal::writes) {
    kill_writing_opens();
    for (const long number : {long{__NR_mkdirat}, long{__NR_unlinkat}, long{__NR_renameat}, long{__NR_linkat},
                              long{__NR_symlinkat}
#if defined(__NR_renameat2)
                              , long{__NR_renameat2}
#endif
#if defined(__NR_mkdir)
                              , long{__NR_mkdir}, long{__NR_unlink}, long{__NR_rename}, long{__NR_link}
#endif
         }) {
      refuse_system_call(number, 0);
    }
  }
#endif
}

// When a file last changed, to the nanosecond where the system keeps it.
std::string changed_at(const struct stat& st) {
#if defined(__APPLE__)
  const timespec& t = st.st_mtimespec;
#else
  const timespec& t = st.st_mtim;
#endif
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

bool set_limit(int resource, std::uint64_t bytes) {
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(resource, &limit) == 0;
}

// What a process has written so far, by its "wchar" line in /proc; 0 where
// that cannot be read.
std::uint64_t bytes_written_by(pid_t pid) {
  const std::string io = testing::read_file("/proc/" + std::to_string(pid) + "/io");
  const std::size_t at = io.find("wchar: ");
  return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

std::string read_fd(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string hide_time(const std::string& err) {
  static const std::regex time(R"( in [0-9]+\.[0-9][0-9] s\n)");
  return std::regex_replace(err, time, " in T s\n");
}

std::string read_file(const std::string& path) { return testing::read_file(path); }

void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

void write_sparse_archive(const std::string& path) {
  std::string head = testing::encode_header(64 + (1u << 30), 20) + "big.bin";  // the table after the data
  head.resize(64, '\0');
  const std::string record = testing::encode_record({24, 8, 64, 1u << 30});
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, head.data(), 64, 0), 64);
  ASSERT_EQ(::pwrite(fd, record.data(), 20, 64 + (1 << 30)), 20);
  ::close(fd);
}

tree snapshot(const std::string& dir) {
  tree out;
  testing::walk_tree(dir, [&](const testing::tree_entry& e) {
    if (S_ISLNK(e.st.st_mode)) {
      out[e.path + "@"] = e.contents;
    } else if (S_ISDIR(e.st.st_mode)) {
      out[e.path + "/"] = "";
    } else if (e.st.st_size > (1 << 20)) {
      // A large file (a sparse archive) is known by its size and time.
      std::string shown = "<";
      shown += std::to_string(e.st.st_size);
      shown += " bytes, changed " + changed_at(e.st) + ">";
      out[e.path] = shown;
    } else {
      out[e.path] = e.contents;
    }
  });
  return out;
}

sandbox::sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelorin-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  root_ = pattern;
  work_ = root_ + "/work";
  archive_ = root_ + "/in.ykc";
  ::mkdir(work_.c_str(), 0777);
  write_file(root_ + "/" + sentinel_name, sentinel_bytes);
  // Wine's own lines on standard error would spoil every comparison.
  if (target_windows) environment_["WINEDEBUG"] = "-all";
}

sandbox::~sandbox() { testing::remove_tree(root_); }

result sandbox::run(const std::string& archive) {
  write_file(archive_, archive);
  result r = run_args({archive_arg});
  EXPECT_EQ(r.out, "") << "an extraction prints nothing on standard output";
  // Whatever an extraction that ran to the end gives, packing it again with
  // the archive as its base gives the archive back, byte for byte.
  if (r.status != 255 && !r.killed && file_size_limit_ == 0 && address_space_limit_ == 0) {
    const std::string rebuilt = root_ + "/round-trip.ykc";
    const result again = execute({"--create", ".", "-o", "../round-trip.ykc", "--base", archive_arg});
    if (archive.size() < 24) {
      // Shorter than the header: no archive to keep anything of.
      EXPECT_EQ(again.status, 255);
      EXPECT_EQ(again.err, "Could not read ../in.ykc (it is too short to be an archive)\n");
    } else {
      EXPECT_NE(again.status, 255) << again.err;
      EXPECT_TRUE(read_file(rebuilt) == archive)
          << "packing the extraction again does not give the archive back: " << again.err;
    }
    ::unlink(rebuilt.c_str());
  }
  return r;
}

result sandbox::execute(const std::vector<std::string>& args) {
  result r;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* in = std::tmpfile();
  std::fwrite(stdin_.data(), 1, stdin_.size(), in);
  std::fflush(in);
  std::rewind(in);
  int terminal = -1;  // the side of the terminal this process reads
  int terminal_end = -1;
  if (stderr_on_terminal_ && ::openpty(&terminal, &terminal_end, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(work_.c_str()) != 0) _exit(127);
    if (refuse_kernel_copy_ && !emulated) refuse_copy_file_range();
    if (!emulated) refuse_placements(refused_);
    if (file_size_limit_ != 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
      if (!set_limit(RLIMIT_FSIZE, file_size_limit_)) _exit(126);
    }
    if (address_space_limit_ != 0 && !set_limit(RLIMIT_AS, address_space_limit_)) _exit(126);
    if (open_file_limit_ != 0 && !set_limit(RLIMIT_NOFILE, open_file_limit_)) _exit(126);
    if (seconds_ != 0) ::alarm(seconds_);
    // A signal comes as it would from a shell, sent by the test or by the
    // run itself, even where this test runs with it ignored (under nohup,
    // say): ignored, it would never reach the run's own handler.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
    if (ignored_signal_ != 0) ::signal(ignored_signal_, SIG_IGN);
    for (const auto& [name, value] : environment_) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ::dup2(::fileno(in), 0);
    ::dup2(stdout_on_terminal_ && terminal_end != -1 ? terminal_end : ::fileno(out), 1);
    ::dup2(terminal_end != -1 ? terminal_end : merge_stderr_ ? ::fileno(out) : ::fileno(err), 2);
    for (int fd = 3; fd < descriptors_taken_; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", O_RDONLY) != fd) _exit(126);
    }
    std::vector<char*> argv;
    if (*runner != '\0') argv.push_back(const_cast<char*>(runner));
    argv.push_back(const_cast<char*>(PELORIN_EXE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  // What reached the terminal while the run went on. With stderr on one, the
  // kill also waits for something there: a run's writers can be megabytes
  // ahead of the line it draws, so that bytes alone would kill it before it
  // drew any.
  std::string drawn_early;
  const auto read_terminal = [&] {
    if (terminal == -1) return;
    char buf[4096];
    for (pollfd p{terminal, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;) {
      const ssize_t n = ::read(terminal, buf, sizeof buf);
      if (n <= 0) break;
      drawn_early.append(buf, static_cast<std::size_t>(n));
    }
  };
  if (kill_after_ != 0 || time_limit_ != 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_);
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
      read_terminal();
      const bool shown = terminal == -1 || !drawn_early.empty();
      if ((kill_after_ != 0 && shown && bytes_written_by(pid) >= kill_after_) ||
          (time_limit_ != 0 && std::chrono::steady_clock::now() >= deadline)) {
        ::kill(pid, kill_signal_);
        r.killed = true;
        ::waitpid(pid, &wstatus, 0);
        break;
      }
      ::usleep(200);
    }
  } else {
    ::waitpid(pid, &wstatus, 0);
  }
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  } else if (!r.killed && !may_end_by_signal_ && !(WTERMSIG(wstatus) == SIGSYS && (refused_ & host_refusal::writes))) {
    ADD_FAILURE() << "pelorin ended by signal " << WTERMSIG(wstatus);
  }
  r.out = read_fd(::fileno(out));
  r.err = read_fd(::fileno(err)) + drawn_early;
  if (terminal != -1) {
    ::close(terminal_end);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(terminal, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
    ::close(terminal);
  }
  if (target_windows) {
    // Windows ends text lines with CR LF.
    for (std::string* text : {&r.err, &r.out}) {
      for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;) text->erase(at, 1);
    }
  }
  std::fclose(out);
  std::fclose(err);
  std::fclose(in);

  return r;
}

result sandbox::run_args(const std::vector<std::string>& args) {
  const tree before = snapshot(root_);
  result r = execute(args);
  // Everything outside the working directory must be as it was.
  tree after = snapshot(root_);
  tree outside;
  for (auto& [path, bytes] : after) {
    if (path == "work/") continue;
    if (path.rfind("work/", 0) == 0) {
      r.files[path.substr(5)] = bytes;
    } else {
      outside[path] = bytes;
    }
  }
  tree outside_before;
  for (auto& [path, bytes] : before) {
    if (path.rfind("work/", 0) != 0) outside_before[path] = bytes;
  }
  EXPECT_EQ(outside, outside_before) << "pelorin changed something outside its working directory";
  return r;
}

}  // namespace pelorin::e2e
