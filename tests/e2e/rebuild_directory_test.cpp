// The rebuild and what the directory holds: names of new files, the base
// and the new archive inside it, what is not a regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rebuild_support.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path; }

// A new file goes in only when extracting the new archive gives it back
// under its own path, as its own file; the others are left out, named.
TEST(RebuildDirectory, NewFilesThatExtractionWouldNotGiveBackAreLeftOut) {
  if (target_windows) GTEST_SKIP() << "names that are no UTF-8 have no Windows form";
  sandbox box;
  const std::string d = box.work() + "/D";
  make_dir(d);
  make_dir(d + "/sub");
  make_dir(d + "/x");
  // path in D -> why it is left out ("" when it goes in).
  const std::map<std::string, std::string> files = {
      {"%2E%2E%5C%2E%2E%5Cescape.txt", "extraction would skip its name"},
      {"%5Cetc%5Cabs", "extraction would give it back as etc/abs"},
      {"sub/\xC0\xAE\xC0\xAE", "its name is not valid UTF-8"},
      {"x\xC1\x9Cy.txt", "its name is not valid UTF-8"},
      {"nul\xC0\x80z.txt", "its name is not valid UTF-8"},
      {"a%00.txt", "extraction would give it back as a"},
      {"%41.txt", "extraction would give it back as A.txt"},
      {"A.txt", ""},
      {"aA.txt", ""},
      {"a%41.txt", "extraction would give it back as aA.txt"},
      {"x/y", ""},
      {"x%5Cy", "extraction would give it back as x/y"},
      {"c:x.txt", "extraction would give it back as x.txt"},
      {"sub/ok.txt", ""},
      {"%80.bin", ""},
      {"%2541.txt", ""},
      {"100%.txt", ""},
      {"box.ykg", "extraction would split it as an image container"},
      {"disguised.png", "extraction would repair its disguised PNG signature"},
  };
  // As messages show the names: their only bytes above 0x7F are no UTF-8,
  // and each shows as \xNN.
  const auto as_printed = [](const std::string& path) {
    std::string out;
    for (const char c : path) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
      } else {
        const char hex[] = "0123456789ABCDEF";
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
      }
    }
    return out;
  };
  tree expected;
  std::string err;
  for (const auto& [path, why] : files) {
    const std::string data = path == "box.ykg"         ? testing::make_container("one", "two")
                             : path == "disguised.png" ? disguised_png()
                                                       : "data of " + path;
    write_file(d + "/" + path, data);
    if (why.empty()) {
      expected[path] = data;
    } else {
      err += "Left out " + as_printed(path) + ": " + why + "\n";
    }
  }
  expected["sub/"] = expected["x/"] = "";
  // 1,100 directories deep: names of over 4,095 bytes, which extraction
  // skips. The walk stops where every name below would be that long.
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  std::string deep, cut;
  for (int i = 0; i < 1100; ++i) {
    ASSERT_EQ(::mkdirat(fd, "ddd", 0777), 0);
    const int next = ::openat(fd, "ddd", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    deep += deep.empty() ? "ddd" : "/ddd";
    if (deep.size() + 2 >= 4096 && cut.empty()) cut = deep;
  }
  const int deep_file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(deep_file, 0);
  ::close(deep_file);
  ::close(fd);
  // "ddd/..." sorts after "c:x.txt" and before "disguised.png".
  const std::string deep_message = "Left out " + cut + ": every name below it would be longer than 4095 bytes\n";
  err.insert(err.find("Left out disguised.png"), deep_message);

  const result made = box.run_args({"--create", "D", "-o", "new.ykc"});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.err, err);
  const result again = box.run_args({"-o", "E", "new.ykc"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(below(again.files, "E/"), expected);
}

// The README's first use extracts an archive into the directory that holds
// it: packing that directory leaves out the base, anything that is the same
// file, and the new archive of an earlier run; the new archive is never the
// base under another name.
TEST(RebuildDirectory, TheBaseAndTheNewArchiveAreNeverPacked) {
  sandbox box;
  const std::string sample = read_file(PELORIN_SAMPLE);
  write_file(box.work() + "/sample.ykc", sample);
  ASSERT_EQ(box.run_args({"sample.ykc"}).status, 0);
  ASSERT_EQ(::link((box.work() + "/sample.ykc").c_str(), (box.work() + "/hard.ykc").c_str()), 0);
  const std::vector<std::string> pack = {"--create", ".", "-o", "same.ykc", "--base", "sample.ykc"};
  const std::string base_left_out =
      "Left out hard.ykc: it is the base archive\nLeft out sample.ykc: it is the base archive\n";
  const result first = box.run_args(pack);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, base_left_out);
  EXPECT_TRUE(read_file(box.work() + "/same.ykc") == sample);
  // Again, with the first run's new archive in the directory; a rebuild
  // over an existing new archive replaces it.
  write_file(box.work() + "/same.ykc", "an older new archive");
  ASSERT_EQ(::link((box.work() + "/same.ykc").c_str(), (box.work() + "/same-too.ykc").c_str()), 0);
  const result second = box.run_args(pack);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err,
            "Left out hard.ykc: it is the base archive\n"
            "Left out same-too.ykc: it is the archive being written\n"
            "Left out same.ykc: it is the archive being written\n"
            "Left out sample.ykc: it is the base archive\n");
  EXPECT_TRUE(read_file(box.work() + "/same.ykc") == sample);
  EXPECT_EQ(read_file(box.work() + "/same-too.ykc"), "an older new archive");

  for (const std::string spelling : {"./sample.ykc", "script/../sample.ykc", "hard.ykc"}) {
    const result r = box.run_args({"--create", ".", "-o", spelling, "--base", "sample.ykc"});
    EXPECT_EQ(r.status, 255) << spelling;
    EXPECT_EQ(r.err, "Could not write " + spelling + " (it is the base archive)\n") << spelling;
  }
  EXPECT_TRUE(read_file(box.work() + "/sample.ykc") == sample);
}

// What is not a regular file (a pipe, a directory, a socket, a device) is
// never read: an entry at whose path it stands is kept as stored, a new
// one is left out, and the run never waits on it.
TEST(RebuildDirectory, WhatIsNotARegularFileIsLeftAlone) {
  if (target_windows) GTEST_SKIP() << "Windows has no pipes or sockets in a directory";
  sandbox box;
  box.limit_time(20);
  testing::archive_writer w;
  w.add("a.txt", "alpha").add("b.txt", "beta").add("c.txt", "gamma");
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 0);
  const std::string d = box.work() + "/D";
  ASSERT_EQ(::unlink((d + "/a.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((d + "/a.txt").c_str(), 0666), 0);
  ASSERT_EQ(::unlink((d + "/b.txt").c_str()), 0);
  make_dir(d + "/b.txt");
  write_file(d + "/b.txt/inner.txt", "below what was a file");
  ASSERT_EQ(::mkfifo((d + "/new.fifo").c_str(), 0666), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = d + "/new.sock";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::symlink("c.txt", (d + "/link.txt").c_str()), 0);
  ASSERT_EQ(::unlink((d + "/c.txt").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (d + "/c.txt").c_str()), 0);
  // A device, where this machine lets the tests make one.
  const bool device = ::mknod((d + "/new.dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  // None of them is missing: --drop-missing drops nothing.
  for (const bool drop : {false, true}) {
    const result made = base.pack(drop ? std::vector<std::string>{"--drop-missing"} : std::vector<std::string>{});
    EXPECT_FALSE(made.killed) << "the rebuild waited on a pipe";
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, "Kept entry 0 (a.txt) as stored: a.txt is not a regular file\n"
                        "Kept entry 1 (b.txt) as stored: b.txt is not a regular file\n"
                        "Kept entry 2 (c.txt) as stored: c.txt is a symbolic link or goes through one\n"
                        "Left out b.txt/inner.txt: a file or directory of the base stands in its way\n"
                        "Left out link.txt: it is a symbolic link\n" +
                            std::string(device ? "Left out new.dev: it is not a regular file\n" : "") +
                            "Left out new.fifo: it is not a regular file\n"
                            "Left out new.sock: it is not a regular file\n");
    EXPECT_TRUE(made.files.count("new.ykc") == 1 && made.files.at("new.ykc") == base.bytes);
  }
  ::close(s);
}

}  // namespace
}  // namespace pelorin::e2e
