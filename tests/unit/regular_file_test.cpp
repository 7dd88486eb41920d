// The host's files as a user's machine has them: a FIFO where a file
// should be, a low limit on open files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin::platform {
namespace {

// Each name is what it is, from the listing, from the open handle and from
// one look; the size is the open handle's, and a read after the open
// without blocking gets the bytes.
TEST(RegularFile, OpensOnlyARegularFileNeverWaitsAndListsEachName) {
  std::string root = std::filesystem::temp_directory_path().string() + "/pelorin-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const int fd = ::open((root + "/file").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0666), 0);  // no writer: an open that waits never returns
  ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("file", (root + "/link").c_str()), 0);
  directory dir;
  ASSERT_EQ(directory::open_destination(root, dir), 0);
  const struct {
    const char* name;
    int err;
  } cases[] = {{"file", 0}, {"fifo", error_not_regular_file}, {"dir", EISDIR}, {"link", ELOOP}, {"none", ENOENT}};
  for (const auto& c : cases) {
    file f;
    EXPECT_EQ(dir.open_regular_file(c.name, f), c.err) << c.name;
    EXPECT_EQ(f.is_open(), c.err == 0) << c.name;
  }
  std::vector<std::pair<host_string, entry_kind>> names;
  ASSERT_EQ(dir.list(names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::pair<host_string, entry_kind>>{{"dir", entry_kind::directory},
                                                                     {"fifo", entry_kind::other},
                                                                     {"file", entry_kind::file},
                                                                     {"link", entry_kind::link}}));
  file f;
  std::uint64_t size = 0;
  ASSERT_EQ(dir.open_regular_file("file", f, size), 0);
  EXPECT_EQ(size, 3u);
  char bytes[4] = {};
  std::size_t got = 0;
  ASSERT_EQ(f.read_at(0, bytes, sizeof bytes, got), 0);
  EXPECT_EQ(std::string(bytes, got), "abc");
  EXPECT_EQ(error_text(error_not_regular_file), "not a regular file");
  // One look says what each name is, never through the link, and a file's
  // size and time.
  const struct timespec times[2] = {{1234567890, 500}, {1234567890, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/file").c_str(), times, 0), 0);
  const struct {
    const char* name;
    entry_kind kind;
  } looks[] = {{"file", entry_kind::file},
               {"fifo", entry_kind::other},
               {"dir", entry_kind::directory},
               {"link", entry_kind::link},
               {"none", entry_kind::none}};
  for (const auto& c : looks) {
    entry_kind kind = entry_kind::file;
    std::uint64_t looked_size = 99;
    file_time modified;
    ASSERT_EQ(dir.look_up(c.name, kind, looked_size, modified), 0) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    if (c.kind == entry_kind::file) {
      EXPECT_EQ(looked_size, 3u);
      EXPECT_EQ(modified, (file_time{1234567890, 500}));
    }
  }
  for (const char* name : {"file", "fifo", "link"}) ::unlink((root + "/" + name).c_str());
  ::rmdir((root + "/dir").c_str());
  ::rmdir(root.c_str());
}

// The soft limit goes up to the hard one, as far as the process may take it
// itself.
TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64) GTEST_SKIP() << "the hard limit is too low";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(open_file_limit(), 64u);
  const std::uint64_t raised = raise_open_file_limit();
  rlimit after;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_GT(after.rlim_cur, 64u);
  EXPECT_EQ(raised, after.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : after.rlim_cur);
#if !defined(__APPLE__)
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
#endif
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// The room left is the limit less the descriptors open, wherever they are
// below it; above 4096 it is the limit.
TEST(OpenFileLimit, RoomLeftIsTheLimitLessWhatIsOpen) {
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64) GTEST_SKIP() << "the hard limit is too low";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t room = open_file_room();
  EXPECT_LT(room, 64u - 2);  // the standard streams at least
  const int low = ::open("/dev/null", O_RDONLY);
  const int high = ::fcntl(low, F_DUPFD, 60);
  EXPECT_EQ(open_file_room(), room - 2);
  ::close(low);
  ::close(high);
  EXPECT_EQ(open_file_room(), room);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max > 5000) {
    lowered.rlim_cur = 5000;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(open_file_room(), 5000u);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
}

#if defined(__linux__)
// The size of this process's table of descriptors, as Linux shows it.
std::uint64_t descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("FDSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10);
  }
  return 0;
}

// The descriptors open now.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Room made for descriptors is the table's at once, within the limit, with
// none of them left open; asked for past the limit, the table holds the
// limit.
TEST(OpenFileLimit, RoomMadeForDescriptorsStaysInTheTable) {
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::uint64_t size = descriptor_table_size();
  ASSERT_GT(size, 0u);
  const std::uint64_t wanted = size * 4;
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < wanted * 2) GTEST_SKIP() << "the hard limit is too low";
  rlimit lowered = before;
  lowered.rlim_cur = wanted * 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t open = open_descriptors();
  make_room_for_descriptors(wanted);
  EXPECT_GE(descriptor_table_size(), wanted);
  EXPECT_LT(descriptor_table_size(), wanted * 2);
  EXPECT_EQ(open_descriptors(), open);
  make_room_for_descriptors(wanted * 100);
  EXPECT_GE(descriptor_table_size(), wanted * 2);
  EXPECT_EQ(open_descriptors(), open);
  ::setrlimit(RLIMIT_NOFILE, &before);
}
#endif

}  // namespace
}  // namespace pelorin::platform
#endif
