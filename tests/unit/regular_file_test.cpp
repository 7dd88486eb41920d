// Opening a file to read it only when it is a regular one, without waiting
// on a FIFO: what a rebuild needs for the files of its directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin::platform {
namespace {

TEST(RegularFile, OpensOnlyARegularFileAndNeverWaits) {
  std::string root = "/tmp/pelorin-unit-XXXXXX";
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
  file f;
  ASSERT_EQ(dir.open_regular_file("file", f), 0);
  char bytes[4] = {};
  std::size_t got = 0;
  ASSERT_EQ(f.read_at(0, bytes, sizeof bytes, got), 0);
  EXPECT_EQ(std::string(bytes, got), "abc");
  EXPECT_EQ(error_text(error_not_regular_file), "not a regular file");
  for (const char* name : {"file", "fifo", "link"}) ::unlink((root + "/" + name).c_str());
  ::rmdir((root + "/dir").c_str());
  ::rmdir(root.c_str());
}

}  // namespace
}  // namespace pelorin::platform
#endif
