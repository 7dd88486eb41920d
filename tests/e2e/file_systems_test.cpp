// The disks users extract to: file systems without unnamed files, links or
// renames that never replace (FAT, exFAT, FUSE and network file systems),
// and what a killed run leaves on them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rebuild_support.h"
#include "tests/support/archive_writer.h"
#include "tests/support/directory.h"

namespace pelorin::e2e {
namespace {

constexpr const char* temporary_prefix = ".pelorin-partial%00-";

bool is_temporary(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string prefix = temporary_prefix;
  return path.compare(slash == std::string::npos ? 0 : slash + 1, prefix.size(), prefix) == 0;
}

// Each way the host can refuse what placing a file takes, one at a time and
// together: extraction, -k, a rebuild over an older one and the gallery
// place every file, replace what they should (a file, a link, an earlier
// entry's file), never what they must not (what -k keeps), and leave
// nothing behind. Without links nor exclusive renames the run falls back
// on a rename once the name is seen free.
TEST(FileSystems, EveryFileIsPlacedWhateverTheHostRefuses) {
  if (target_windows || emulated) GTEST_SKIP() << "the refusals are made with a seccomp filter, on Linux only";
  struct refusal_case {
    const char* what;
    unsigned refused;
  };
  using namespace host_refusal;
  const refusal_case cases[] = {
      {"nothing", 0},
      {"unnamed files", unnamed_files},
      {"links", links},
      {"exclusive renames", exclusive_renames},
      {"unnamed files and exclusive renames: links of named files", unnamed_files | exclusive_renames},
      {"unnamed files and links: exclusive renames", unnamed_files | links},
      {"links and exclusive renames: unnamed files copied and renamed", links | exclusive_renames},
      {"all three", unnamed_files | links | exclusive_renames},
  };
  testing::archive_writer archive;
  archive.add("a.txt", "alpha").add("d\\b.txt", "beta").add("d\\b.txt", "beta again");
  archive.add("old.txt", "new bytes").add("link.txt", "replaces the link");
  archive.add("cg\\ev.ykg", testing::make_container(disguised_png("ev"), bmp_bytes()));
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox box;
    box.refuse(c.refused);
    write_file(box.work() + "/old.txt", "old bytes");
    // A link to the sandbox's sentinel, which every run checks is left alone.
    ASSERT_EQ(::symlink("../sentinel", (box.work() + "/link.txt").c_str()), 0);
    const result r = box.run(archive.build());  // and packs it again with the archive as its base
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const tree extracted{{"a.txt", "alpha"},           {"d/", ""},
                         {"d/b.txt", "beta again"},    {"old.txt", "new bytes"},
                         {"link.txt", "replaces the link"},
                         {"cg/", ""},                  {"cg/ev.png", png_bytes("ev")},
                         {"cg/ev_m.bmp", bmp_bytes()}};
    EXPECT_EQ(r.files, extracted);

    // -k keeps what stands, at every step of the chain.
    write_file(box.work() + "/a.txt", "mine");
    const result kept = box.run_args({"-k", archive_arg});
    EXPECT_EQ(kept.err, "pelorin: kept 7 files that stood already, replacing none\n");
    EXPECT_EQ(kept.status, 0);
    tree mine = extracted;
    mine["a.txt"] = "mine";
    EXPECT_EQ(kept.files, mine);

    // A rebuild put over an older one, twice.
    for (const char* edit : {"first", "second"}) {
      write_file(box.work() + "/d/b.txt", edit);
      const result rebuilt = box.run_args({"--create", "d", "-o", "new.ykc"});
      EXPECT_EQ(rebuilt.err, "");
      EXPECT_EQ(rebuilt.status, 0);
      testing::archive_writer want;
      want.add("b.txt", edit);
      EXPECT_TRUE(rebuilt.files.at("new.ykc") == want.build()) << edit;
      EXPECT_EQ(rebuilt.files.size(), mine.size() + 1);
    }

    // The gallery's page beside an extraction of its own.
    const result gallery = box.run_args({"--gallery", "page.html", "-o", "out", archive_arg});
    EXPECT_EQ(gallery.err, "");
    EXPECT_EQ(gallery.status, 0);
    EXPECT_NE(gallery.files.at("page.html").find("cg/ev_m.bmp"), std::string::npos);
    for (const auto& [path, bytes] : extracted) {
      if (path != "old.txt") {
        EXPECT_EQ(gallery.files.at("out/" + path), bytes) << path;
      }
    }
    for (const auto& [path, bytes] : gallery.files) EXPECT_FALSE(is_temporary(path)) << path;
  }
}

// A leftover of a run killed outright (where the host has no unnamed
// files, the file it was writing under its temporary name) is removed by
// the next run into that directory: extraction, a rebuild beside it, the
// gallery's page beside it. A temporary whose run still goes on, or made
// on another host (a shared disk), stays, and so does every entry's file,
// also one whose stored name is a temporary's.
TEST(FileSystems, ALaterRunRemovesTheLeftoversOfAKilledOne) {
  if (target_windows) GTEST_SKIP() << "what Wine writes is not counted in the process that runs the executable";
  if (emulated) GTEST_SKIP() << "under an emulator the copy cannot be made to go through a buffer";
  if (testing::read_file("/proc/self/io").empty()) GTEST_SKIP() << "this system does not count what a process wrote";
  struct leftover_case {
    const char* what;
    std::string directory;  // where the killed run wrote: "" for the working directory
    std::vector<std::string> killed, later;
  };
  const leftover_case cases[] = {
      {"extraction", "", {archive_arg}, {"../small.ykc"}},
      {"extraction into a directory", "sub/", {"-o", "sub", archive_arg}, {"-o", "sub", "../small.ykc"}},
      {"a rebuild", "", {"--create", "empty", "-o", "new.ykc", "--base", archive_arg},
       {"--create", "empty", "-o", "new.ykc"}},
      {"the gallery", "", {"--create", "empty", "-o", "new.ykc", "--base", archive_arg},
       {"--gallery", "page.html", "-o", "out", "../small.ykc"}},
  };
  testing::archive_writer small;
  small.add("s.txt", "small");
  for (const leftover_case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox box;
    ASSERT_NO_FATAL_FAILURE(write_sparse_archive(box.root() + "/in.ykc"));
    write_file(box.root() + "/small.ykc", small.build());
    ASSERT_EQ(::mkdir((box.work() + "/empty").c_str(), 0777), 0);
    box.refuse_kernel_copy();  // so that the bytes written are counted
    box.refuse_unnamed_files();
    box.kill_after_writing(8u << 20);
    const result killed = box.run_args(c.killed);
    ASSERT_TRUE(killed.killed) << "the run ended before it was killed";
    std::string leftover;
    for (const auto& [path, bytes] : killed.files) {
      if (is_temporary(path)) leftover = path;
    }
    ASSERT_NE(leftover, "") << "the killed run left no temporary: " << killed.err << ::testing::PrintToString(killed.files);
    ASSERT_EQ(leftover.rfind(c.directory, 0), 0u) << leftover;
    // The same name with this test's own process, which runs, and with
    // another host.
    const std::size_t host_at = c.directory.size() + std::string(temporary_prefix).size();
    const std::size_t pid_at = host_at + 9;
    std::string running = leftover.substr(0, pid_at) + std::to_string(::getpid()) + "-7";
    std::string other_host = leftover;
    other_host[host_at] = other_host[host_at] == '0' ? '1' : '0';
    write_file(box.work() + "/" + running, "still being written");
    write_file(box.work() + "/" + other_host, "written from another machine");

    // A dry run beside it takes nothing away.
    const result dry = box.run_args({"--create", "empty", "-o", c.directory + "new.ykc", "-n"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.files.count(leftover), 1u) << leftover;

    const result r = box.run_args(c.later);
    EXPECT_NE(r.status, 255) << r.err;
    EXPECT_EQ(r.files.count(leftover), 0u) << leftover;
    EXPECT_EQ(r.files.at(running), "still being written");
    EXPECT_EQ(r.files.at(other_host), "written from another machine");
  }
}

}  // namespace
}  // namespace pelorin::e2e

namespace pelorin::e2e {
namespace {

// Two entries whose names differ only in letter case are one file where
// the destination's file system takes them for one name, and two where it
// does not: the run orders them, says so, and matches patterns as that
// file system compares names. PELORIN_NAMES_IGNORE_CASE answers for the
// probe here, so that an ordinary directory stands for exFAT in the plan
// (its files stay apart all the same: a real exFAT is below); the probe
// itself answers "no" on an ordinary directory.
TEST(FileSystems, LetterCaseIsTheDestinationsOwn) {
  if (target_windows) GTEST_SKIP() << "Wine's own directories ignore case";
  testing::archive_writer archive;
  // The second a.txt is the same name again: no news.
  archive.add("A.txt", "upper").add("a.txt", "lower").add("a.txt", "lower, again");
  archive.add("Dir\\x.txt", "one").add("dir\\y.txt", "two");
  const tree files{{"A.txt", "upper"}, {"a.txt", "lower, again"}, {"Dir/", ""}, {"Dir/x.txt", "one"},
                   {"dir/", ""},       {"dir/y.txt", "two"}};
  struct case_case {
    const char* what;
    const char* forced;  // PELORIN_NAMES_IGNORE_CASE, "" for none
    std::string err, picked_err;
    int status;
    tree picked;
  };
  const case_case cases[] = {
      {"a file system that ignores case", "1",
       "Entry 1 (a.txt) is written over an earlier entry's file: this file system takes a.txt and that entry's name "
       "for one\n",
       "", 1, {{"Dir/", ""}, {"Dir/x.txt", "one"}, {"dir/", ""}, {"dir/y.txt", "two"}}},
      {"one that does not, as the probe finds", "", "",
       "pelorin: no entry matches the include pattern 'DIR/*'\n", 0, {}},
  };
  for (const case_case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox box;
    box.set_environment("PELORIN_NAMES_IGNORE_CASE", c.forced);
    const result r = box.run(archive.build());  // an unedited rebuild gives the archive back, byte for byte
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.files, files);
    const result picked = box.run_args({"-o", "out", "-i", "DIR/*", archive_arg});
    EXPECT_EQ(picked.err, c.picked_err);
    EXPECT_EQ(below(picked.files, "out/"), c.picked);
  }
  // The rebuild learns DIR's letter case without writing in it: where it
  // ignores case, A.txt is the file a.txt wrote over, and an unedited
  // rebuild is the archive; where it does not, A.txt is missing.
  testing::archive_writer pair;
  pair.add("A.txt", "upper").add("a.txt", "lower");
  for (const char* forced : {"1", ""}) {
    SCOPED_TRACE(forced);
    sandbox box;
    write_file(box.root() + "/in.ykc", pair.build());
    ASSERT_EQ(::mkdir((box.work() + "/D").c_str(), 0777), 0);
    write_file(box.work() + "/D/a.txt", "lower");  // as a file system that ignores case leaves it
    box.set_environment("PELORIN_NAMES_IGNORE_CASE", forced);
    const result rebuilt = box.run_args({"--create", "D", "-o", "new.ykc", "--base", archive_arg});
    EXPECT_EQ(rebuilt.err, *forced ? "" : "Kept entry 0 (A.txt) as stored: A.txt is missing\n");
    EXPECT_EQ(rebuilt.status, *forced ? 0 : 1);
    EXPECT_TRUE(rebuilt.files.at("new.ykc") == pair.build());
  }
}

}  // namespace
}  // namespace pelorin::e2e

namespace pelorin::e2e {
namespace {

// Runs a shell command quietly; whether it succeeded.
bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string shell_output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A real file system on an image of its own, mounted at `at` for one test,
// or why it could not be (why_not()): "exfat", exFAT through exfat-fuse
// (Debian's exfat-fuse and exfatprogs) on a loop device, or "casefold", a
// case-insensitive directory "d" of an ext4 made with -O casefold.
class mounted_image {
 public:
  mounted_image(const std::string& kind, const std::string& at) : at_(at) {
    if (target_windows || emulated) {
      why_not_ = "a Linux file system for the Linux executable";
      return;
    }
    if (::geteuid() != 0) {
      why_not_ = "mounting an image takes root";
      return;
    }
    const bool exfat = kind == "exfat";
    if (exfat && (::access("/dev/fuse", R_OK | W_OK) != 0 || !shell("command -v mount.exfat-fuse") ||
                  !shell("command -v mkfs.exfat"))) {
      why_not_ = "needs /dev/fuse, mount.exfat-fuse (exfat-fuse) and mkfs.exfat (exfatprogs)";
      return;
    }
    if (!exfat && !shell("command -v mkfs.ext4")) {
      why_not_ = "needs mkfs.ext4";
      return;
    }
    scratch_ = testing::make_scratch_directory("pelorin-image");
    image_ = scratch_ + "/image";
    if (::mkdir(at_.c_str(), 0777) != 0 || !shell("truncate -s 64M " + image_)) {
      why_not_ = "could not make the image";
      return;
    }
    if (exfat) {
      loop_ = shell_output("losetup -f --show " + image_);
      if (loop_.empty() || !shell("mkfs.exfat " + loop_) || !shell("mount.exfat-fuse " + loop_ + " " + at_)) {
        why_not_ = "no loop device, or exfat-fuse would not mount it";
        return;
      }
    } else {
      if (!shell("mkfs.ext4 -q -O casefold -E encoding=utf8 " + image_) || !shell("mount -o loop " + image_ + " " + at_)) {
        why_not_ = "the kernel would not mount a casefold ext4 image (no loop device, or no Unicode support)";
        return;
      }
      mounted_ = true;
      if (!shell("mkdir " + at_ + "/d && chattr +F " + at_ + "/d")) {
        why_not_ = "chattr +F was refused";
        return;
      }
    }
    mounted_ = true;
  }
  ~mounted_image() {
    if (mounted_) shell("umount " + at_);
    if (!loop_.empty()) shell("losetup -d " + loop_);
    if (!scratch_.empty()) testing::remove_tree(scratch_);
    ::rmdir(at_.c_str());
  }
  mounted_image(const mounted_image&) = delete;
  mounted_image& operator=(const mounted_image&) = delete;

  const std::string& why_not() const { return why_not_; }

 private:
  std::string at_, scratch_, image_, loop_, why_not_;
  bool mounted_ = false;
};

// Extraction, -k, an edit and a rebuild, an unedited rebuild and the
// gallery, in `disk` (a directory on the file system under test) and in
// `plain` (an ordinary one, ext4 or tmpfs, that keeps letter case), from
// the working directory: the same messages, statuses and files. Then two
// names that differ only in letter case: one file on the disk, reported,
// and an unedited rebuild still the archive; two files on the plain one.
void same_results_as_on_a_plain_disk(sandbox& box, const std::string& disk, const std::string& plain) {
  testing::archive_writer archive;
  archive.add("readme.txt", "hello").add("bg\\sky.ykg", disguised_png("sky"));
  archive.add("cg\\ev.ykg", testing::make_container(disguised_png("ev"), bmp_bytes()));
  archive.add("\x95\x5C\\\x83\x5C\x83\x74\x83\x67.txt", "soft").add("twice.txt", "one").add("twice.txt", "two");
  write_file(box.root() + "/in.ykc", archive.build());
  for (const std::string& d : {disk, plain}) ASSERT_EQ(::mkdir((box.work() + "/" + d + "/x").c_str(), 0777), 0) << d;
  const std::vector<std::vector<std::string>> steps = {
      {"-o", "@/x", archive_arg},
      {"-k", "-o", "@/x", archive_arg},
      {"edit"},
      {"--create", "@/x", "-o", "@/new.ykc", "--base", archive_arg},
      {"--create", "@/x", "-o", "@/same.ykc", "--base", "@/new.ykc"},
      {"--gallery", "@/page.html", "-o", "@/g", archive_arg},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step[0]);
    std::vector<result> results;
    for (const std::string& d : {disk, plain}) {
      if (step[0] == "edit") {
        write_file(box.work() + "/" + d + "/x/readme.txt", "edited");
        continue;
      }
      std::vector<std::string> args = step;
      for (std::string& a : args) {
        if (a[0] == '@') a = d + a.substr(1);
      }
      results.push_back(box.run_args(args));
    }
    if (results.empty()) continue;
    EXPECT_EQ(results[0].status, results[1].status);
    std::string err = results[0].err;
    for (std::size_t at; (at = err.find(disk + "/")) != std::string::npos;) err.replace(at, disk.size(), plain);
    EXPECT_EQ(err, results[1].err);
    tree on_disk = below(results[0].files, disk + "/");
    if (auto page = on_disk.find("page.html"); page != on_disk.end()) {
      // The page's filter box ignores letter case there, as the disk does.
      const std::string flag = "\"ignore_case\":true";
      const std::size_t at = page->second.find(flag);
      ASSERT_NE(at, std::string::npos);
      page->second.replace(at, flag.size(), "\"ignore_case\":false");
    }
    EXPECT_EQ(on_disk, below(results[1].files, plain + "/"));
  }
  const tree files = box.run_args({"-l", archive_arg}).files;
  EXPECT_TRUE(read_file(box.work() + "/" + disk + "/same.ykc") == read_file(box.work() + "/" + disk + "/new.ykc"));
  EXPECT_NE(read_file(box.work() + "/" + disk + "/new.ykc"), archive.build());
  for (const auto& [path, bytes] : files) EXPECT_FALSE(is_temporary(path)) << path;

  testing::archive_writer pair;
  pair.add("A.txt", "upper").add("a.txt", "lower");
  write_file(box.root() + "/pair.ykc", pair.build());
  const result merged = box.run_args({"-o", disk + "/p", "../pair.ykc"});
  EXPECT_EQ(merged.err,
            "Entry 1 (a.txt) is written over an earlier entry's file: this file system takes a.txt and that entry's "
            "name for one\n");
  EXPECT_EQ(merged.status, 1);
  const tree on_disk = below(merged.files, disk + "/p/");
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk.begin()->second, "lower");
  const result apart = box.run_args({"-o", plain + "/p", "../pair.ykc"});
  EXPECT_EQ(apart.err, "");
  EXPECT_EQ(below(apart.files, plain + "/p/"), (tree{{"A.txt", "upper"}, {"a.txt", "lower"}}));
  const result rebuilt = box.run_args({"--create", disk + "/p", "-o", disk + "/pair.ykc", "--base", "../pair.ykc"});
  EXPECT_EQ(rebuilt.err, "");
  EXPECT_EQ(rebuilt.status, 0);
  EXPECT_TRUE(read_file(box.work() + "/" + disk + "/pair.ykc") == pair.build());
}

// exFAT, as on a USB stick: no unnamed files, no links, no renames that
// never replace, letter case ignored.
TEST(RealFileSystems, ExFat) {
  sandbox box;
  ASSERT_EQ(::mkdir((box.work() + "/plain").c_str(), 0777), 0);
  mounted_image stick("exfat", box.work() + "/stick");
  if (!stick.why_not().empty()) GTEST_SKIP() << "exFAT: " << stick.why_not();
  same_results_as_on_a_plain_disk(box, "stick", "plain");
  // exFAT shows permissions on a file made with none, so an unfinished
  // file could not be told there: no file is made in place, and a run to be
  // killed at its first such file never comes to one.
  box.signal_at_file(1, SIGKILL);
  const result r = box.run_args({"-o", "stick/k", archive_arg});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.files.count("stick/k/readme.txt"), 1u);
}

// An ext4 directory with the casefold attribute: letter case ignored there
// alone.
TEST(RealFileSystems, CasefoldExt4) {
  sandbox box;
  ASSERT_EQ(::mkdir((box.work() + "/plain").c_str(), 0777), 0);
  mounted_image image("casefold", box.work() + "/image");
  if (!image.why_not().empty()) GTEST_SKIP() << "casefold ext4: " << image.why_not();
  same_results_as_on_a_plain_disk(box, "image/d", "plain");
}

}  // namespace
}  // namespace pelorin::e2e

namespace pelorin::e2e {
namespace {

#if defined(PELORIN_HAVE_UTF8PROC)
constexpr bool normalizes = !target_windows;
#else
constexpr bool normalizes = false;
#endif

// A rebuild from a tree whose names the disk gives back decomposed (NFD),
// as HFS+ does, or as a tree copied from such a disk onto ext4 keeps them:
// here the names are renamed so on an ordinary directory, which then
// finds no file under the composed name extraction wrote. Each entry
// still finds its file, an unedited rebuild is the archive and drops
// nothing, an edit is taken, and a new file's name is stored composed.
TEST(FileSystems, ARebuildFindsNamesTheDiskGivesBackDecomposed) {
  if (!normalizes) GTEST_SKIP() << "this build compares names as their bytes are (no utf8proc)";
  const std::string ga = "\xE3\x82\xAC", ga_nfd = "\xE3\x82\xAB\xE3\x82\x99";  // ガ
  const std::string de = "\xE3\x83\x87", de_nfd = "\xE3\x83\x86\xE3\x82\x99";  // デ
  const std::string gi_nfd = "\xE3\x82\xAD\xE3\x82\x99";                      // ギ, decomposed
  testing::archive_writer archive;
  archive.add("\x83\x4B.txt", "ga").add("\x83\x66\\x.txt", "in de").add("a.txt", "alpha");
  sandbox box;
  write_file(box.root() + "/in.ykc", archive.build());
  ASSERT_EQ(box.run_args({"-o", "D", archive_arg}).status, 0);
  const std::string d = box.work() + "/D/";
  ASSERT_EQ(::rename((d + ga + ".txt").c_str(), (d + ga_nfd + ".txt").c_str()), 0);
  ASSERT_EQ(::rename((d + de).c_str(), (d + de_nfd).c_str()), 0);

  for (const char* drop : {"", "--drop-missing"}) {
    SCOPED_TRACE(drop);
    std::vector<std::string> args = {"--create", "D", "-o", "same.ykc", "--base", archive_arg};
    if (*drop) args.push_back(drop);
    const result same = box.run_args(args);
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(same.status, 0);
    EXPECT_TRUE(same.files.at("same.ykc") == archive.build());
  }

  write_file(d + ga_nfd + ".txt", "GA, edited");
  write_file(d + gi_nfd + ".txt", "gi, new");
  const result edited = box.run_args({"-v", "--create", "D", "-o", "edited.ykc", "--base", archive_arg});
  EXPECT_EQ(edited.err, "");
  EXPECT_EQ(edited.status, 0);
  // An entry's file under its entry's path, a new one as the disk has it.
  EXPECT_EQ(edited.out, ga + ".txt\n" + gi_nfd + ".txt\n");
  const result back = box.run_args({"-o", "E", "edited.ykc"});
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(below(back.files, "E/"), (tree{{ga + ".txt", "GA, edited"},
                                           {de + "/", ""},
                                           {de + "/x.txt", "in de"},
                                           {"a.txt", "alpha"},
                                           {"\xE3\x82\xAE.txt", "gi, new"}}));
}

// Two entries whose names differ only in their normal form (U+F929, a
// compatibility ideograph, composes to U+6717): one file where the
// destination's file system takes them for one, reported as such, and
// two where it does not. PELORIN_NAMES_IGNORE_NORMALIZATION answers for the
// probe, as on a Mac; the probe itself answers "no" on an ordinary
// directory.
TEST(FileSystems, NamesThatDifferOnlyInNormalFormAreOneFileWhereTheDiskSaysSo) {
  if (!normalizes) GTEST_SKIP() << "this build compares names as their bytes are (no utf8proc)";
  testing::archive_writer archive;
  archive.add("\xFA\xE0.txt", "compatibility form").add("\x98\x4E.txt", "unified form");
  const tree files{{"\xEF\xA4\xA9.txt", "compatibility form"}, {"\xE6\x9C\x97.txt", "unified form"}};
  for (const char* forced : {"1", ""}) {
    SCOPED_TRACE(forced);
    sandbox box;
    box.set_environment("PELORIN_NAMES_IGNORE_NORMALIZATION", forced);
    const result r = box.run(archive.build());  // an unedited rebuild gives the archive back
    EXPECT_EQ(r.err, *forced ? "Entry 1 (\xE6\x9C\x97.txt) is written over an earlier entry's file: this file system "
                               "takes \xE6\x9C\x97.txt and that entry's name for one\n"
                             : "");
    EXPECT_EQ(r.status, *forced ? 1 : 0);
    EXPECT_EQ(r.files, files);
  }
}

}  // namespace
}  // namespace pelorin::e2e
