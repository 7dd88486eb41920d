#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"
#include "tests/support/random_cases.h"

namespace pelorin::e2e {
namespace {

std::string hex_of(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

TEST(CommandLine, NoArgumentPrintsBannerAndUsage) {
  sandbox box;
  const result r = box.run_args({});
  EXPECT_EQ(r.status, 255);
  if (target_windows) {
    // The program's name as Windows gives it.
    EXPECT_EQ(r.err.rfind("pelorin v1.1 by tolvar\n\nusage: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("pelorin.exe <input.ykc|input.dat>\n"), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, std::string("pelorin v1.1 by tolvar\n\nusage: ") + PELORIN_EXE + " <input.ykc|input.dat>\n");
  }
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.files, tree{});
}

TEST(CommandLine, ArchiveThatCannotBeOpened) {
  sandbox box;
  const result r = box.run_args({"missing.ykc"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Could not open missing.ykc (No such file or directory)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.files, tree{});
}

TEST(CommandLine, ArchiveSuffixIsNotExamined) {
  sandbox box;
  testing::archive_writer archive;
  archive.add("a.txt", "alpha");
  write_file(box.root() + "/archive.bin", archive.build());
  const result r = box.run_args({"../archive.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.files, (tree{{"a.txt", "alpha"}}));
}

// The archive in examples/ comes out as the README says.
TEST(CommandLine, SampleArchive) {
  sandbox box;
  result r = box.run_args({PELORIN_SAMPLE});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : r.files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bg/", "bg/sky.png", "cg/", "cg/title.png", "cg/title_m.bmp",
                                             "empty.dat", "readme.txt", "script/", "script/start.txt", "表/",
                                             "表/ソフト.txt"}));
  EXPECT_EQ(r.files["bg/sky.png"].substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(r.files["cg/title.png"].substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(r.files["cg/title_m.bmp"].substr(0, 2), "BM");
  EXPECT_EQ(r.files["empty.dat"], "");
  EXPECT_EQ(r.files["表/ソフト.txt"], "Shift-JIS name\n");
}

// Two skips and a warning in a row: three messages before any output.
std::string three_messages_archive() {
  testing::archive_writer archive;
  archive.add("..\\one", "1").add("..\\two", "2").add("/abs.txt", "3");
  return archive.build();
}
const std::string three_messages = "Skipped entry 0 (..\\one): name has a .. component\n"
                                   "Skipped entry 1 (..\\two): name has a .. component\n"
                                   "Entry 2 (/abs.txt) has an absolute name, written as abs.txt\n";
std::string each_line_prefixed(const std::string& prefix, const std::string& lines) {
  std::string out;
  for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    out += prefix + lines.substr(start, end - start + 1);
  }
  return out;
}

// A container whose first image lies outside it, beside a plain entry.
std::string damaged_container_archive() {
  testing::archive_writer archive;
  archive.add("readme.txt", "hello");
  archive.add("cg\\ev.ykg", testing::make_container_header(56, 1000, 56, 3) + "two");
  return archive.build();
}

tree with_prefix(const std::string& prefix, const tree& files) {
  tree out;
  if (!prefix.empty()) {
    for (std::size_t at = prefix.find('/'); at != std::string::npos; at = prefix.find('/', at + 1)) {
      out[prefix.substr(0, at + 1)] = "";
    }
  }
  for (const auto& [path, bytes] : files) out[prefix + path] = bytes;
  return out;
}

// What the option archive gives below a directory.
tree option_files(const std::string& prefix = "") {
  return with_prefix(prefix, {{"readme.txt", "hello"},
                              {"bg/", ""},
                              {"bg/sky.png", png_bytes("sky")},
                              {"cg/", ""},
                              {"cg/ev.png", png_bytes("ev")},
                              {"cg/ev_m.bmp", bmp_bytes()}});
}

// The same files in each of these directories.
tree option_files_in(std::initializer_list<const char*> prefixes) {
  tree t;
  for (const char* prefix : prefixes) t.merge(option_files(prefix));
  return t;
}

std::string archive_writer_one_entry() {
  testing::archive_writer archive;
  archive.add("one.txt", "1");
  return archive.build();
}

struct command_case {
  const char* what;
  std::vector<std::string> args;  // the option archive is ../a.ykc
  std::function<void(const sandbox&)> prepare;
  tree files;
  std::string out;
  std::string err;
  int status;
  const char* not_under_wine = nullptr;  // why the case does not apply there
};

std::string usage_error(const std::string& what) {
  return "pelorin: " + what + "\nTry 'pelorin --help' for more.\n";
}

TEST(CommandLine, Options) {
  const std::string data = option_archive();
  const auto entry_offset = [&](const std::string& bytes) { return std::to_string(data.find(bytes)); };
  const std::string listing =
      "0\t" + entry_offset("hello") + "\t5\tplain\treadme.txt\n" +
      "1\t" + entry_offset(disguised_png("sky")) + "\t" + std::to_string(disguised_png("sky").size()) + "\tpng\t" +
      shown_path("bg/sky.png") + "\n" + "2\t" + entry_offset("YKG000") + "\t" +
      std::to_string(testing::make_container(disguised_png("ev"), bmp_bytes()).size()) + "\tcontainer\t" +
      shown_path("cg/ev.png") + "\t" + shown_path("cg/ev_m.bmp") + "\n" + "3\t" + entry_offset("never") +
      "\t5\tskipped\tname has a .. component\n";
  const auto put_archive_in_work = [&](const std::string& name) {
    return [&data, name](const sandbox& box) { write_file(box.work() + "/" + name, data); };
  };
  tree raw = {{"readme.txt", "hello"},
              {"bg/", ""},
              {"bg/sky.ykg", disguised_png("sky")},
              {"cg/", ""},
              {"cg/ev.ykg", testing::make_container(disguised_png("ev"), bmp_bytes())}};
  tree short_archive = {{"s/", ""}};
  tree several = option_files("a/");
  several.insert(short_archive.begin(), short_archive.end());
  tree dash_files = option_files();
  dash_files["-a.ykc"] = data;

  const command_case cases[] = {
      {"one argument is an archive, even when it begins with '-'", {"-a.ykc"}, put_archive_in_work("-a.ykc"),
       dash_files, "", skipped_up, 1},
      {"--version", {"--version"}, nullptr, {}, "pelorin " PELORIN_VERSION "\n", "", 0},
      {"--list", {"--list", "../a.ykc"}, nullptr, {}, listing, skipped_up, 1},
      {"-l with a filter", {"-l", "-i", "cg/*", "../a.ykc"}, nullptr, {},
       listing.substr(listing.find("2\t"), listing.find("3\t") - listing.find("2\t")), "", 0},
      {"--list: an entry written under another path shows the path, a reason only where there is none",
       {"-l", "../m.ykc"},
       [](const sandbox& box) { write_file(box.root() + "/m.ykc", three_messages_archive()); }, {},
       "0\t31\t1\tskipped\tname has a .. component\n1\t39\t1\tskipped\tname has a .. component\n"
       "2\t49\t1\tplain\tabs.txt\n",
       three_messages, 1},
      {"--list: a container one image of which is skipped shows the other's path, no reason",
       {"-l", "../d.ykc"},
       [](const sandbox& box) { write_file(box.root() + "/d.ykc", damaged_container_archive()); }, {},
       "0\t35\t5\tplain\treadme.txt\n1\t50\t59\tcontainer\t" + shown_path("cg/ev_m") + "\n",
       "Skipped entry 1 (cg\\ev.ykg): first image lies outside the entry\n", 1},
      {"-lv: a table for people, a skipped entry with why, then the totals", {"-lv", "../a.ykc"}, nullptr, {},
       "Index        Size  Kind       Files\n"
       "    0         5 B  plain      readme.txt\n"
       "    1         7 B  png        " + shown_path("bg/sky.png") + "\n"
       "    2        82 B  container  " + shown_path("cg/ev.png") + ", " + shown_path("cg/ev_m.bmp") + "\n"
       "    3         5 B  skipped    name has a .. component\n"
       "             99 B             4 entries, 4 files\n",
       skipped_up, 1},
      {"-l -v with a filter: the totals of what it shows", {"-l", "-v", "-i", "cg", "../a.ykc"}, nullptr, {},
       "Index        Size  Kind       Files\n"
       "    2        82 B  container  " + shown_path("cg/ev.png") + ", " + shown_path("cg/ev_m.bmp") + "\n"
       "             82 B             1 entry, 2 files\n",
       "", 0},
      {"--test: a line at the end, on standard output", {"--test", "../a.ykc"}, nullptr, {},
       "../a.ykc: 4 entries, 1 problem, reported above\n", skipped_up, 1},
      {"--test --quiet: no line", {"--test", "-q", "../a.ykc"}, nullptr, {}, "", skipped_up, 1},
      {"--test of several archives: a line each, and none for one that stopped",
       {"-t", "-x", "../*", "../a.ykc", "../a.ykc", "../s.dat"},
       [](const sandbox& box) { write_file(box.root() + "/s.dat", archive_writer_one_entry()); }, {},
       "../a.ykc: 4 entries, no errors\n../a.ykc: 4 entries, no errors\n../s.dat: 1 entry, no errors\n", "", 0},
      {"--quiet without --test", {"-q", "../a.ykc"}, nullptr, {}, "", usage_error("--quiet goes with --test"), 255},
      {"--output, its parents made", {"-o", "out/deeper", "../a.ykc"}, nullptr, option_files("out/deeper/"), "",
       skipped_up, 1},
      {"-C and an include: of a container, only the matching image", {"-C", "out", "-i", "**_m.*", "../a.ykc"},
       nullptr, {{"out/", ""}, {"out/cg/", ""}, {"out/cg/ev_m.bmp", bmp_bytes()}}, "", "", 0},
      {"an exclude, and each path written printed", {"-x", "**.png", "-x", "../*", "-v", "../a.ykc"}, nullptr,
       {{"readme.txt", "hello"}, {"cg/", ""}, {"cg/ev_m.bmp", bmp_bytes()}},
       "readme.txt\n" + shown_path("cg/ev_m.bmp") + "\n",
       "2 files written (" + std::to_string(5 + bmp_bytes().size()) + " bytes) in T s\n", 0},
      {"--test --verbose: what was read", {"-t", "-v", "-i", "readme.txt", "../a.ykc"}, nullptr, {},
       "readme.txt\n../a.ykc: 4 entries, no errors\n", "1 file read (5 bytes) in T s\n", 0},
      {"'*' stays in a directory, '**/' may stand for none, a leading '/' anchors at the top",
       {"-i", "/*.png", "-i", "**/readme.txt", "-i", "bg/*", "-o", ".", "../a.ykc"},
       nullptr, {{"readme.txt", "hello"}, {"bg/", ""}, {"bg/sky.png", png_bytes("sky")}}, "",
       "pelorin: no entry matches the include pattern '/*.png'\n", 1},
      {"'\\' separates directories in a pattern", {"-i", "cg\\*", "../a.ykc"}, nullptr,
       {{"cg/", ""}, {"cg/ev.png", png_bytes("ev")}, {"cg/ev_m.bmp", bmp_bytes()}}, "", "", 0},
      {"letter case in a pattern counts where the file system's does",
       {"-i", "CG\\*", "-i", "readme.txt", "../a.ykc"}, nullptr,
       target_windows ? tree{{"readme.txt", "hello"}, {"cg/", ""}, {"cg/ev.png", png_bytes("ev")},
                             {"cg/ev_m.bmp", bmp_bytes()}}
                      : tree{{"readme.txt", "hello"}},
       "", target_windows ? "" : "pelorin: no entry matches the include pattern 'CG\\*'\n", target_windows ? 0 : 1},
      {"--to-stdout: each output's bytes in table order, nothing made", {"-O", "../a.ykc"}, nullptr, {},
       "hello" + png_bytes("sky") + png_bytes("ev") + bmp_bytes(), skipped_up, 1},
      {"--to-stdout --raw with an include", {"--to-stdout", "--raw", "-i", "cg/*", "../a.ykc"}, nullptr, {},
       testing::make_container(disguised_png("ev"), bmp_bytes()), "", 0},
      {"--to-stdout with several archives: one after another", {"-O", "-i", "readme.txt", "../a.ykc", "../a.ykc"},
       nullptr, {}, "hellohello", "", 0},
      {"--to-stdout with --output", {"-O", "-o", "x", "../a.ykc"}, nullptr, {}, "",
       usage_error("--to-stdout goes with --include, --exclude, --raw and --progress only"), 255},
      {"--to-stdout with --verbose", {"-O", "-v", "../a.ykc"}, nullptr, {}, "",
       usage_error("--to-stdout goes with --include, --exclude, --raw and --progress only"), 255},
      {"--to-stdout with --list", {"-O", "-l", "../a.ykc"}, nullptr, {}, "",
       usage_error("--to-stdout goes with --include, --exclude, --raw and --progress only"), 255},
      {"--raw", {"--raw", "-x", "../*", "../a.ykc"}, nullptr, raw, "", "", 0},
      {"--keep-existing",
       {"-k", "-x", "../*", "../a.ykc"},
       [](const sandbox& box) { write_file(box.work() + "/readme.txt", "mine"); },
       [] {
         tree t = option_files();
         t["readme.txt"] = "mine";
         return t;
       }(),
       "",
       "pelorin: kept 1 file that stood already, replacing none\n",
       0},
      {"several archives, each in a directory of its name; the worst status",
       {"../t.dat", "../a.ykc", "../s.dat"},
       [](const sandbox& box) { write_file(box.root() + "/s.dat", "short"); },
       several,
       "",
       "../t.dat: Could not open ../t.dat (No such file or directory)\n../a.ykc: " + skipped_up +
           "../s.dat: ../s.dat is too short to be an archive\n",
       255},
      {"several archives below -o DIR", {"-o", "out", "../a.ykc", "../b.ykc"},
       [&data](const sandbox& box) { write_file(box.root() + "/b.ykc", data); },
       option_files_in({"out/a/", "out/b/"}),
       "", "../a.ykc: " + skipped_up + "../b.ykc: " + skipped_up, 1},
      {"of several archives, a link where one's directory goes is refused, never followed",
       {"-o", "out", "../a.ykc", "../b.ykc"},
       [&data](const sandbox& box) {
         write_file(box.root() + "/b.ykc", data);
         ::mkdir((box.root() + "/elsewhere").c_str(), 0777);
         ::mkdir((box.work() + "/out").c_str(), 0777);
         ASSERT_EQ(::symlink("../../elsewhere", (box.work() + "/out/a").c_str()), 0);
       },
       [] {
         tree t = option_files("out/b/");
         t["out/a@"] = "../../elsewhere";
         return t;
       }(),
       "", "../a.ykc: Could not create directory " + shown_path("out/a") + " (it is a symbolic link)\n../b.ykc: " +
               skipped_up,
       255, "Wine shows a host's link as what it points at"},
      {"an entry of one archive never replaces another archive of the run, which is read as it was",
       {"a.ykc", "a/b.ykc"},
       [&data](const sandbox& box) {
         testing::archive_writer first;
         first.add("b.ykc", "not an archive").add("c.txt", "c");
         write_file(box.work() + "/a.ykc", first.build());
         ::mkdir((box.work() + "/a").c_str(), 0777);
         write_file(box.work() + "/a/b.ykc", data);
       },
       [&data] {
         testing::archive_writer first;
         first.add("b.ykc", "not an archive").add("c.txt", "c");
         tree t = option_files("b/");
         t.insert({{"a.ykc", first.build()}, {"a/", ""}, {"a/b.ykc", data}, {"a/c.txt", "c"}});
         return t;
       }(),
       "", "a.ykc: Skipped entry 0 (b.ykc): it would replace the archive a/b.ykc\na/b.ykc: " +
               skipped_up,
       1},
      {"each of several archives in its name without its directories and its last suffix",
       {"../a.b.ykc", "../d/sub/x.ykc"},
       [&data](const sandbox& box) {
         write_file(box.root() + "/a.b.ykc", data);
         ::mkdir((box.root() + "/d").c_str(), 0777);
         ::mkdir((box.root() + "/d/sub").c_str(), 0777);
         write_file(box.root() + "/d/sub/x.ykc", data);
       },
       option_files_in({"a.b/", "x/"}),
       "", "../a.b.ykc: " + skipped_up + "../d/sub/x.ykc: " + skipped_up, 1},
      {"an archive named ...ykc among several gets a directory inside DIR, never ..",
       {"-o", "out", "../...ykc", "../a.ykc"},
       [&data](const sandbox& box) { write_file(box.root() + "/...ykc", data); },
       option_files_in({"out/...ykc/", "out/a/"}),
       "", "../...ykc: " + skipped_up + "../a.ykc: " + skipped_up, 1},
      {"archives of one name, on two discs or with two suffixes: a directory each, never one for two",
       {"../d1/data.ykc", "../d2/data.ykc", "../data.dat"},
       [&data](const sandbox& box) {
         for (const char* dir : {"/d1", "/d2"}) {
           ::mkdir((box.root() + dir).c_str(), 0777);
           write_file(box.root() + dir + "/data.ykc", data);
         }
         write_file(box.root() + "/data.dat", data);
       },
       option_files_in({"data/", "data-2/", "data-3/"}),
       "", "../d1/data.ykc: " + skipped_up + "../d2/data.ykc: " + skipped_up + "../data.dat: " + skipped_up, 1},
      {"several archives: every message of each carries its prefix, also several in a row",
       {"../m.ykc", "../a.ykc", "../m2.ykc"},
       [](const sandbox& box) {
         write_file(box.root() + "/m.ykc", three_messages_archive());
         write_file(box.root() + "/m2.ykc", three_messages_archive());
       },
       [] {
         tree t = option_files("a/");
         t.insert({{"m/", ""}, {"m/abs.txt", "3"}, {"m2/", ""}, {"m2/abs.txt", "3"}});
         return t;
       }(),
       "",
       each_line_prefixed("../m.ykc: ", three_messages) + "../a.ykc: " + skipped_up +
           each_line_prefixed("../m2.ykc: ", three_messages),
       1},
      {"--test says what extraction would of each name, the absolute one's new path too", {"-t", "../m.ykc"},
       [](const sandbox& box) { write_file(box.root() + "/m.ykc", three_messages_archive()); }, {},
       "../m.ykc: 3 entries, 2 problems, reported above\n", three_messages, 1},
      {"-v with -k names each file it kept, and prints none of them as written",
       {"-v", "-k", "-x", "../*", "../a.ykc"},
       [](const sandbox& box) { write_file(box.work() + "/readme.txt", "mine"); },
       [] {
         tree t = option_files();
         t["readme.txt"] = "mine";
         return t;
       }(),
       shown_path("bg/sky.png") + "\n" + shown_path("cg/ev.png") + "\n" + shown_path("cg/ev_m.bmp") + "\n",
       "Kept the existing readme.txt\npelorin: kept 1 file that stood already, replacing none\n"
       "3 files written (33 bytes) in T s\n",
       0},
      {"-t with -v prints each path extraction would write, once it is read", {"-t", "-v", "../a.ykc"}, nullptr, {},
       "readme.txt\n" + shown_path("bg/sky.png") + "\n" + shown_path("cg/ev.png") + "\n" +
           shown_path("cg/ev_m.bmp") + "\n../a.ykc: 4 entries, 1 problem, reported above\n",
       skipped_up + "4 files read (38 bytes) in T s\n", 1},
      {"-t with -v and nothing to say after the last path", {"-t", "-v", "-q", "-x", "../*", "../a.ykc"}, nullptr, {},
       "readme.txt\n" + shown_path("bg/sky.png") + "\n" + shown_path("cg/ev.png") + "\n" +
           shown_path("cg/ev_m.bmp") + "\n",
       "4 files read (38 bytes) in T s\n", 0},
      {"-v with several archives: each path with its archive's folder, as written",
       {"-v", "-o", "out", "-i", "readme.txt", "../a.ykc", "../b.ykc"},
       [&data](const sandbox& box) { write_file(box.root() + "/b.ykc", data); },
       {{"out/", ""}, {"out/a/", ""}, {"out/a/readme.txt", "hello"}, {"out/b/", ""}, {"out/b/readme.txt", "hello"}},
       shown_path("a/readme.txt") + "\n" + shown_path("b/readme.txt") + "\n", "2 files written (10 bytes) in T s\n",
       0},
      {"-t -v with several archives: the same paths",
       {"-t", "-v", "-q", "-i", "readme.txt", "../a.ykc", "../b.ykc"},
       [&data](const sandbox& box) { write_file(box.root() + "/b.ykc", data); }, {},
       shown_path("a/readme.txt") + "\n" + shown_path("b/readme.txt") + "\n", "2 files read (10 bytes) in T s\n", 0},
      {"an include and an exclude: of the include, what the exclude leaves",
       {"-i", "cg/*", "-x", "**.png", "../a.ykc"}, nullptr, {{"cg/", ""}, {"cg/ev_m.bmp", bmp_bytes()}}, "", "", 0},
      {"damage in a container that an exclude leaves out is not reported", {"-x", "cg/**", "../d.ykc"},
       [](const sandbox& box) { write_file(box.root() + "/d.ykc", damaged_container_archive()); },
       {{"readme.txt", "hello"}}, "", "", 0},
      {"nor in one that an include leaves out", {"-i", "readme.txt", "../d.ykc"},
       [](const sandbox& box) { write_file(box.root() + "/d.ykc", damaged_container_archive()); },
       {{"readme.txt", "hello"}}, "", "", 0},
      {"-- ends the options", {"-o", "o", "--", "-a.ykc"}, put_archive_in_work("-a.ykc"),
       [&] {
         tree t = option_files("o/");
         t["-a.ykc"] = data;
         return t;
       }(),
       "", skipped_up, 1},
      {"--json without --list", {"--json", "../a.ykc"}, nullptr, {}, "", usage_error("--json goes with --list"), 255},
      {"--list with --test", {"-l", "-t", "../a.ykc"}, nullptr, {}, "",
       usage_error("--list and --test cannot be used together"), 255},
      {"an unknown option", {"--bogus", "../a.ykc"}, nullptr, {}, "",
       usage_error("The following argument was not expected: --bogus"), 255},
      {"a missing value", {"../a.ykc", "-o"}, nullptr, {}, "", usage_error("--output: 1 required DIR missing"), 255},
  };
  for (const command_case& c : cases) {
    if (c.not_under_wine && target_windows) continue;
    sandbox box;
    write_file(box.root() + "/a.ykc", data);
    if (c.prepare) c.prepare(box);
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.files, c.files) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(hide_time(r.err), c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

std::string no_match(const std::string& side, const std::string& pattern) {
  return "pelorin: no entry matches the " + side + " pattern '" + pattern + "'\n";
}

// Each include or exclude pattern that matched no path is named at the end
// of the run; an include that matched nothing makes the status 1, an
// exclude leaves it alone (so that -xvf, read as the exclude "vf", shows).
TEST(CommandLine, PatternsThatMatchNothing) {
  const std::string data = option_archive();
  testing::archive_writer other;
  other.add("other.txt", "other");
  struct pattern_case {
    const char* what;
    std::vector<std::string> args;  // the option archive is ../a.ykc, the other ../b.ykc
    std::string err;
    int status;
  };
  const pattern_case cases[] = {
      {"a listing", {"-l", "-i", "*.jpg", "../a.ykc"}, no_match("include", "*.jpg"), 1},
      {"an extraction", {"-i", "nomatch", "-o", "out", "../a.ykc"}, no_match("include", "nomatch"), 1},
      {"a test", {"-t", "-i", "nomatch", "-x", "../*", "../a.ykc"}, no_match("include", "nomatch"), 1},
      {"each one, in the order given, includes first",
       {"-x", "x1", "-i", "cg/**", "-i", "i1", "-x", "../*", "-x", "x2", "-i", "i2", "../a.ykc"},
       no_match("include", "i1") + no_match("include", "i2") + no_match("exclude", "x1") + no_match("exclude", "x2"),
       1},
      {"an exclude leaves the status as it was", {"-x", "vf", "-x", "../*", "../a.ykc"}, no_match("exclude", "vf"), 0},
      {"-xvf", {"-xvf", "../a.ykc"}, skipped_up + no_match("exclude", "vf"), 1},
      {"an exclude matches whether or not an include took the path", {"-i", "cg/**", "-x", "readme.txt", "../a.ykc"},
       "", 0},
      {"an entry skipped for its name is matched by it", {"-l", "-i", "../*", "../a.ykc"}, skipped_up, 1},
      {"one image of a container", {"-t", "-i", "**_m.bmp", "../a.ykc"}, "", 0},
      {"over all the archives of the run", {"-t", "-i", "other.txt", "-i", "readme.txt", "../a.ykc", "../b.ykc"},
       "", 0},
      {"not after a run that stopped early", {"-t", "-i", "nomatch", "../a.ykc", "../missing.ykc"},
       "../missing.ykc: Could not open ../missing.ykc (No such file or directory)\n", 255},
      {"shown as messages show text", {"-l", "-i", "a\tb", "../a.ykc"}, no_match("include", "a\\x09b"), 1},
      {"an entry whose name cannot be read is neither reported nor counted with an include",
       {"-t", "-i", "readme.txt", "../c.ykc"}, "", 0},
      {"but is with an exclude alone", {"-t", "-x", "readme.txt", "../c.ykc"},
       "Skipped entry 1: name lies outside the archive\n", 1},
  };
  // A plain entry, and one whose name lies outside the archive.
  testing::archive_writer unnamed;
  unnamed.add("readme.txt", "hello");
  unnamed.add_record({0xFFFFFF00u, 2, 24, 2});
  for (const pattern_case& c : cases) {
    sandbox box;
    write_file(box.root() + "/a.ykc", data);
    write_file(box.root() + "/b.ykc", other.build());
    write_file(box.root() + "/c.ykc", unnamed.build());
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// A pattern takes the same paths in every mode that takes one: an
// extraction (-v, and the files it leaves), a listing, a test, -O and a
// new archive made from a directory. Without a '/' it matches at any
// depth; with one, or a leading one, from the top; a directory it matches
// brings everything below it.
TEST(CommandLine, PatternsTakeTheSamePathsInEveryMode) {
  const std::vector<std::string> paths = {"readme.txt", "doc/readme.txt", "cg/a.png", "cg/sub/b.txt",
                                          "bg/cg/c.txt"};
  testing::archive_writer archive;
  for (const std::string& path : paths) {
    std::string stored = path;
    std::replace(stored.begin(), stored.end(), '/', '\\');
    archive.add(stored, path == "cg/a.png" ? png_bytes("a") : path);
  }
  const std::string data = archive.build();
  const struct {
    std::vector<std::string> filter;
    std::set<std::string> taken;
  } cases[] = {
      {{"-i", "*.png"}, {"cg/a.png"}},
      {{"-i", "readme.txt"}, {"readme.txt", "doc/readme.txt"}},
      {{"-i", "/readme.txt"}, {"readme.txt"}},
      {{"-i", "cg"}, {"cg/a.png", "cg/sub/b.txt", "bg/cg/c.txt"}},
      {{"-i", "cg/"}, {"cg/a.png", "cg/sub/b.txt", "bg/cg/c.txt"}},
      {{"-i", "cg/*"}, {"cg/a.png", "cg/sub/b.txt"}},
      {{"-i", "cg\\*.png"}, {"cg/a.png"}},
      {{"-x", "cg"}, {"readme.txt", "doc/readme.txt"}},
      {{"-i", "doc", "-i", "*.png"}, {"doc/readme.txt", "cg/a.png"}},
  };
  // The lines of `text`, as a set, each path shown with '/'.
  const auto lines = [](const std::string& text, bool last_field) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (last_field) line = line.substr(line.rfind('\t') + 1);
      std::replace(line.begin(), line.end(), '\\', '/');
      out.insert(line);
    }
    return out;
  };
  for (const auto& c : cases) {
    const std::string what = c.filter[0] + " " + c.filter[1] + (c.filter.size() > 2 ? " ..." : "");
    const auto with = [&](std::vector<std::string> args, const std::string& archive_path = "../a.ykc") {
      args.insert(args.end(), c.filter.begin(), c.filter.end());
      if (!archive_path.empty()) args.push_back(archive_path);
      return args;
    };
    sandbox box;
    write_file(box.root() + "/a.ykc", data);
    const result extracted = box.run_args(with({"-v", "-o", "x"}));
    EXPECT_EQ(lines(extracted.out, false), c.taken) << what;
    std::set<std::string> files;
    for (const auto& [path, bytes] : extracted.files) {
      if (path.back() != '/') files.insert(path.substr(2));
    }
    EXPECT_EQ(files, c.taken) << what;
    EXPECT_EQ(lines(box.run_args(with({"-l"})).out, true), c.taken) << what;
    EXPECT_EQ(lines(box.run_args(with({"-t", "-v", "-q"})).out, false), c.taken) << what;
    std::string sent;
    for (const std::string& path : paths) {
      if (c.taken.count(path)) sent += path == "cg/a.png" ? png_bytes("a") : path;
    }
    EXPECT_EQ(box.run_args(with({"-O"})).out, sent) << what;
    // The whole archive extracted, then packed again through the pattern.
    ASSERT_EQ(box.run_args({"-o", "all", "../a.ykc"}).status, 0);
    const result packed = box.run_args(with({"--create", "all", "-o", "new.ykc", "-v"}, ""));
    EXPECT_EQ(lines(packed.out, false), c.taken) << what;
    EXPECT_EQ(packed.status, 0) << what << packed.err;
  }
}

// Every combination that makes no sense is refused with its own message
// and status 255, before anything is opened or made.
TEST(CommandLine, RefusedCombinations) {
  struct refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<std::string> create = {"--create", "D", "-o", "new.ykc"};
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  std::vector<refusal> cases = {
      {with(create, {"../a.ykc"}), "--create takes no archives, only --base"},
      {with(create, {"--drop-missing"}), "--drop-missing goes with --base"},
      {{"--compact", "../a.ykc"}, "--base, --compact, --drop-missing and --quick go with --create"},
      {{"--drop-missing", "../a.ykc"}, "--base, --compact, --drop-missing and --quick go with --create"},
      {with(create, {"--quick"}), "--quick goes with --base"},
      {{"--quick", "../a.ykc"}, "--base, --compact, --drop-missing and --quick go with --create"},
      {with(create, {"--to-shift-jis"}), "--to-shift-jis goes with --base"},
      {{"--to-shift-jis", "../a.ykc"}, "--to-shift-jis goes with --create"},
      {{"-l", "--dry-run", "../a.ykc"}, "--dry-run goes with --create"},
      {{"-n", "-o", "out", "../a.ykc"}, "--dry-run goes with --create"},
      {{"-v", "-k"}, "no archive given"},
      {{"-o", "out", "--"}, "no archive given"},
      {{"-l", "-k", "../a.ykc"}, "--keep-existing goes with extraction only"},
      {{"-t", "-k", "../a.ykc"}, "--keep-existing goes with extraction only"},
      {{"-l", "--keep-newer", "../a.ykc"}, "--keep-newer goes with extraction only"},
      {{"-t", "--keep-newer", "../a.ykc"}, "--keep-newer goes with extraction only"},
      {{"-O", "--keep-newer", "../a.ykc"}, "--to-stdout goes with --include, --exclude, --raw and --progress only"},
      {{"-k", "--keep-newer", "../a.ykc"}, "--keep-existing already keeps every file: no --keep-newer"},
      {{"-l", "--json", "-v", "../a.ykc"}, "--json is for scripts; --list --verbose makes a table for people"},
      {{"-l", "--progress", "../a.ykc"}, "--list writes nothing to show"},
      {{"-l", "-o", "out", "../a.ykc"}, "--output goes with extraction only"},
      {{"-t", "-o", "out", "../a.ykc"}, "--output goes with extraction only"},
      // An empty path is a bad value, never the option left out.
      {{"-o", "", "../a.ykc"}, "--output: the path is empty"},
      {{"-C", "", "../a.ykc", "../a.ykc"}, "--output: the path is empty"},
      {{"--gallery", "", "../a.ykc"}, "--gallery: the path is empty"},
      {{"--create", "", "-o", "new.ykc"}, "--create: the path is empty"},
      {{"--create", "D", "-o", ""}, "--output: the path is empty"},
      {with(create, {"--base", ""}), "--base: the path is empty"},
  };
  // --quiet says nothing of a rebuild: refused like the rest, not ignored.
  for (const std::vector<std::string>& option :
       std::vector<std::vector<std::string>>{{"-l"}, {"-t"}, {"--raw"}, {"-k"}, {"--keep-newer"}, {"--json"},
                                            {"-q"}}) {
    cases.push_back(
        {with(create, option), "--create goes with -o, --base, --compact, --drop-missing, --quick, --to-shift-jis, -n, -i, -x, -v and --progress only"});
  }
  for (const refusal& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    sandbox box;
    write_file(box.root() + "/a.ykc", option_archive());
    ::mkdir((box.work() + "/D").c_str(), 0777);
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.err, usage_error(c.message)) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.status, 255) << shown;
    EXPECT_EQ(r.files, (tree{{"D/", ""}})) << shown;
  }
}

// Outputs larger than one copy buffer, copied in the kernel or through a
// buffer, arrive whole and repaired on standard output (a file here); a
// failed write there stops the run.
TEST(CommandLine, ToStdoutLargeOutputs) {
  std::string big_png = disguised_png(std::string(300 * 1024, 'p'));
  std::string big_plain(200 * 1024 + 3, 'q');
  testing::archive_writer archive;
  archive.add("a.png", big_png).add("b.bin", big_plain).add("c.txt", "end");
  big_png[1] = 'P';
  big_png[3] = 'G';
  for (const bool kernel_copy : {true, false}) {
    sandbox box;
    write_file(box.root() + "/big.ykc", archive.build());
    if (!kernel_copy) box.refuse_kernel_copy();
    const result r = box.run_args({"-O", "../big.ykc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == big_png + big_plain + "end") << "kernel copy: " << kernel_copy;
    EXPECT_EQ(r.files, tree{});
  }
  sandbox box;
  write_file(box.root() + "/big.ykc", archive.build());
  box.limit_file_size(100 * 1024);
  const result r = box.run_args({"-O", "../big.ykc"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Could not write standard output (" + file_too_large + ")\n");
  EXPECT_EQ(r.files, tree{});
}

TEST(CommandLine, HelpListsEveryOption) {
  sandbox box;
  const result r = box.run_args({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, tree{});
  for (const char* option : {"--output", "-C", "--list", "--json", "--test", "--include", "--exclude", "--raw",
                             "--keep-existing", "--verbose", "--progress", "--gallery", "--version", "--help"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 40) << "one screen";
  // Each -i or -x takes one pattern, as its line shows ("GLOB", not "GLOB ...").
  EXPECT_NE(r.out.find("-i,--include GLOB "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("GLOB ..."), std::string::npos) << r.out;
}

// The options the help lists, as its option lines name them ("-o,-C,--output
// DIR" gives -o, -C and --output).
std::set<std::string> options_in_help(const std::string& help) {
  std::set<std::string> options;
  for (std::size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = help.substr(start, end - start);
    if (line.rfind("  -", 0) != 0) continue;
    const std::string names = line.substr(2, line.find(' ', 2) - 2);
    for (std::size_t at = 0, comma; at <= names.size(); at = comma + 1) {
      comma = std::min(names.find(',', at), names.size());
      options.insert(names.substr(at, comma - at));
    }
  }
  return options;
}

// Every line of the help fits 80 columns; the manual page (of this version)
// and the bash and zsh completions know every option it lists, and the bash
// completion completes them (tests/support/check_zsh_completion.zsh runs
// zsh's).
TEST(CommandLine, HelpFitsAndTheManualAndCompletionKnowEveryOption) {
  sandbox box;
  const std::string help = box.run_args({"--help"}).out;
  for (std::size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    // Columns as characters: UTF-8 continuation bytes take none.
    const std::string line = help.substr(start, end - start);
    const auto columns = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_LE(columns, 80) << line;
  }
  const std::set<std::string> options = options_in_help(help);
  // The parse of the help's option lines, over each shape they take.
  for (const char* option : {"-h", "--help", "-o", "-C", "--output", "-i", "--include", "-O", "--to-stdout",
                             "--drop-missing", "--version"}) {
    EXPECT_EQ(options.count(option), 1u) << option;
  }
  for (const std::string& option : options) EXPECT_TRUE(option.size() >= 2 && option[0] == '-') << option;
  std::string manual = read_file(std::string(PELORIN_SOURCE) + "/doc/pelorin.1");
  EXPECT_EQ(manual.rfind(".TH PELORIN 1 \"\" \"pelorin " PELORIN_VERSION "\"", 0), 0u) << "the manual's version";
  for (std::size_t at; (at = manual.find("\\-")) != std::string::npos;) manual.erase(at, 1);
  // The words of the completion's list: options="...".
  const std::string completion = read_file(std::string(PELORIN_SOURCE) + "/doc/pelorin.bash-completion");
  const std::size_t list = completion.find("options=\"") + 9;
  std::set<std::string> completed_options;
  std::istringstream words(completion.substr(list, completion.find('"', list) - list));
  for (std::string word; words >> word;) completed_options.insert(word);
  // zsh's specs name an option after a quote, a brace, a comma or an
  // exclusion list, and follow it with '[', '+', '=', ',' or '}'
  // ('(- *)--version[...', {-o+,-C+,--output=}).
  const std::string zsh = read_file(std::string(PELORIN_SOURCE) + "/doc/pelorin.zsh-completion");
  for (const std::string& option : options) {
    EXPECT_NE(manual.find(option), std::string::npos) << "the manual page lacks " << option;
    EXPECT_EQ(completed_options.count(option), 1u) << "the completion lacks " << option;
    const std::regex spec("['{,)]" + option + "[\\[+=,}]");
    EXPECT_TRUE(std::regex_search(zsh, spec)) << "the zsh completion lacks " << option;
  }
  if (target_windows) return;
  const std::string completed = box.root() + "/completed";
  const std::string script = "source '" + std::string(PELORIN_SOURCE) +
                             "/doc/pelorin.bash-completion'; COMP_WORDS=(pelorin --to); COMP_CWORD=1; _pelorin; "
                             "echo \"${COMPREPLY[*]}\"; COMP_WORDS=(pelorin --d); _pelorin; echo \"${COMPREPLY[*]}\"";
  ASSERT_EQ(std::system(("bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "' > " + completed).c_str()), 0);
  EXPECT_EQ(read_file(completed), "--to-stdout --to-shift-jis\n--diff --drop-missing --dry-run\n");
  ::unlink(completed.c_str());
}

// One argument that begins with '-' and names no file is an option: the
// help for -h, the command-line message for anything else. A file of that
// name is still the archive. "/?" asks for the help, alone or among
// options, as on Windows.
TEST(CommandLine, LoneOptionThatNamesNoFile) {
  sandbox box;
  const std::string help = box.run_args({"--help"}).out;
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"-h"}, help, "", 0},
      {{"--hlep"}, "", usage_error("The following argument was not expected: --hlep"), 255},
      {{"-l"}, "", usage_error("no archive given"), 255},
      {{"-v"}, "", usage_error("no archive given"), 255},
      {{"-"}, "", "Could not open - (No such file or directory)\n", 255},
      {{"/?"}, help, "", 0},
      {{"-l", "/?", "missing.ykc"}, help, "", 0},
      {{"-l", "--", "/?"}, "", target_windows ? "Could not open /? (Invalid argument)\n"
                                               : "Could not open /? (No such file or directory)\n", 255},
  };
  for (const auto& c : cases) {
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.files, tree{}) << c.args[0];
  }
  testing::archive_writer archive;
  archive.add("a.txt", "alpha");
  write_file(box.work() + "/-h", archive.build());
  const result r = box.run_args({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, (tree{{"-h", archive.build()}, {"a.txt", "alpha"}}));
}

// The lines of a JSON listing, each parsed; a line that is no JSON object
// fails the test.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start), nullptr, false));
    EXPECT_TRUE(lines.back().is_object()) << out.substr(start, end - start);
  }
  return lines;
}

// Every --json line parses back, field by field.
TEST(CommandLine, JsonListing) {
  testing::archive_writer archive;
  archive.add("\x95\x5C\\\x83\x5C.ykg", testing::make_container(disguised_png("A"), bmp_bytes()));
  const auto name = archive.put(std::string("x\0", 2));
  archive.add_record({name, 2, 0xFFFFFF00u, 16});  // data outside the archive
  archive.add("", "empty name");
  archive.add_record({0xFFFFFF00u, 2, name, 2});  // a name outside the archive
  sandbox box;
  write_file(box.root() + "/j.ykc", archive.build());
  const result r = box.run_args({"--list", "--json", "../j.ykc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Skipped entry 1 (x): data lies outside the archive\n"
            "Skipped entry 2: name is empty\n"
            "Skipped entry 3: name lies outside the archive\n");
  const std::vector<nlohmann::json> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const nlohmann::json& c = lines[0];
  EXPECT_EQ(c["archive"], "../j.ykc");
  EXPECT_EQ(c["index"], 0);
  EXPECT_EQ(c["name_hex"], "955c5c835c2e796b67");
  EXPECT_EQ(c["name"], "表\\ソ.ykg");
  EXPECT_EQ(c["data_offset"], 24 + 10);
  EXPECT_EQ(c["data_size"], 56 + disguised_png("A").size() + bmp_bytes().size());
  EXPECT_EQ(c["kind"], "container");
  ASSERT_EQ(c["outputs"].size(), 2u);
  EXPECT_EQ(c["outputs"][0]["path"], shown_path("表/ソ.png"));
  EXPECT_EQ(c["outputs"][0]["offset"], 24 + 10 + 56);
  EXPECT_EQ(c["outputs"][0]["size"], disguised_png("A").size());
  EXPECT_EQ(c["outputs"][0]["repaired"], true);
  EXPECT_EQ(c["outputs"][1]["path"], shown_path("表/ソ_m.bmp"));
  EXPECT_EQ(c["outputs"][1]["repaired"], false);
  EXPECT_EQ(c["problems"], nlohmann::json::array());
  const nlohmann::json& d = lines[1];
  EXPECT_EQ(d["index"], 1);
  EXPECT_EQ(d["name"], "x");
  EXPECT_EQ(d["kind"], "skipped");
  EXPECT_EQ(d["outputs"], nlohmann::json::array());
  EXPECT_EQ(d["problems"], nlohmann::json::array({"Skipped entry 1 (x): data lies outside the archive"}));
  // A name that is empty is a name: only one that could not be read is null.
  const nlohmann::json& empty = lines[2];
  EXPECT_EQ(empty["name_hex"], "");
  EXPECT_EQ(empty["name"], "");
  EXPECT_EQ(empty["kind"], "skipped");
  EXPECT_EQ(empty["problems"], nlohmann::json::array({"Skipped entry 2: name is empty"}));
  const nlohmann::json& unread = lines[3];
  EXPECT_EQ(unread["name_hex"], nullptr);
  EXPECT_EQ(unread["name"], nullptr);
  EXPECT_EQ(unread["problems"], nlohmann::json::array({"Skipped entry 3: name lies outside the archive"}));
}

// Of several archives, standard output holds their objects and nothing
// else; an archive path that is no UTF-8 still gives valid JSON. Each
// object's `archive` is the path as messages show it: a character that
// turns text around, or a byte that is no UTF-8, as its \xNN codes.
TEST(CommandLine, JsonListingOfSeveralArchivesAndOfAnyPath) {
  struct json_case {
    std::vector<std::string> archives;  // each holds the option archive
    std::vector<std::string> shown;     // each one's `archive`
    std::string err;
  };
  std::vector<json_case> cases = {
      {{"../a.ykc", "../b.ykc"}, {"../a.ykc", "../b.ykc"}, "../a.ykc: " + skipped_up + "../b.ykc: " + skipped_up},
      {{"../\xE2\x80\xAE" "cod.ykc"}, {"../\\xE2\\x80\\xAEcod.ykc"}, skipped_up},
      {{"../a.ykc", "../\xE2\x80\x8Bz.ykc"}, {"../a.ykc", "../\\xE2\\x80\\x8Bz.ykc"},
       "../a.ykc: " + skipped_up + "../\\xE2\\x80\\x8Bz.ykc: " + skipped_up},
  };
  // Wine makes its own of bytes that are no UTF-8 in an argument.
  if (!target_windows) cases.push_back({{"../\xFF\x80.ykc"}, {"../\\xFF\\x80.ykc"}, skipped_up});
  for (const json_case& c : cases) {
    sandbox box;
    std::vector<std::string> args = {"--list", "--json"};
    for (const std::string& archive : c.archives) {
      write_file(box.root() + "/" + archive.substr(3), option_archive());
      args.push_back(archive);
    }
    const result r = box.run_args(args);
    EXPECT_EQ(r.status, 1) << c.archives[0];
    EXPECT_EQ(r.err, c.err) << c.archives[0];
    const std::vector<nlohmann::json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 4 * c.archives.size()) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i]["index"], i % 4) << r.out;
      EXPECT_EQ(lines[i]["archive"], c.shown[i / 4]) << r.out;
    }
  }
}

// The text listing shows a name's control bytes escaped, as messages do.
TEST(CommandLine, ListingEscapesControlBytes) {
  testing::archive_writer archive;
  archive.add("a\x1B[31mred.txt", "RED").add("d\x7F.txt", "DEL");
  const std::string data = archive.build();
  const auto at = [&](const char* bytes) { return std::to_string(data.find(bytes)); };
  sandbox box;
  write_file(box.root() + "/c.ykc", data);
  const result r = box.run_args({"--list", "../c.ykc"});
  EXPECT_EQ(r.status, 0);
  // Windows takes no control character in a file name: it is written %1B.
  EXPECT_EQ(r.out, "0\t" + at("RED") + "\t3\tplain\t" + (target_windows ? "a%1B[31mred.txt" : "a\\x1B[31mred.txt") +
                       "\n1\t" + at("DEL") + "\t3\tplain\td\\x7F.txt\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, tree{});
}

// Read as one stream, a listing shows each entry's messages right after
// its line.
TEST(CommandLine, ListingMessagesFollowTheirEntries) {
  testing::archive_writer archive;
  archive.add("a.txt", "first").add("..\\bad", "never").add("b.txt", "last");
  const std::string data = archive.build();
  const auto at = [&](const char* bytes) { return std::to_string(data.find(bytes)); };
  sandbox box;
  write_file(box.root() + "/m.ykc", data);
  box.merge_stderr_into_stdout();
  const result r = box.run_args({"--list", "../m.ykc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "0\t" + at("first") + "\t5\tplain\ta.txt\n" +
                       "1\t" + at("never") + "\t5\tskipped\tname has a .. component\n" +
                       "Skipped entry 1 (..\\bad): name has a .. component\n" +
                       "2\t" + at("last") + "\t4\tplain\tb.txt\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, tree{});
}

// A listing longer than its output buffer, with messages far into it: read
// as one stream, each message still comes right after its entry's line.
TEST(CommandLine, LongListingKeepsItsMessagesInPlace) {
  constexpr int entries = 30000;  // about 2 MB of lines
  const std::set<int> bad = {20000, entries - 1};
  testing::archive_writer archive;
  for (int i = 0; i < entries; ++i) {
    archive.add((bad.count(i) ? "..\\bad-" : "a-directory-with-a-long-name\\file-") + std::to_string(i), "x");
  }
  sandbox box;
  write_file(box.root() + "/long.ykc", archive.build());
  const result apart = box.run_args({"--list", "../long.ykc"});
  EXPECT_EQ(apart.status, 1);
  std::string said;
  for (int i : bad) said += "Skipped entry " + std::to_string(i) + " (..\\bad-" + std::to_string(i) + "): name has a .. component\n";
  EXPECT_EQ(apart.err, said);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = apart.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(apart.out.substr(start, end + 1 - start));
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(entries));
  std::string expected;
  for (int i = 0; i < entries; ++i) {
    EXPECT_EQ(lines[i].rfind(std::to_string(i) + "\t", 0), 0u) << lines[i];
    expected += lines[i];
    if (bad.count(i)) expected += "Skipped entry " + std::to_string(i) + " (..\\bad-" + std::to_string(i) + "): name has a .. component\n";
  }
  box.merge_stderr_into_stdout();
  const result merged = box.run_args({"--list", "../long.ykc"});
  EXPECT_EQ(merged.status, 1);
  EXPECT_TRUE(merged.out == expected) << "the messages are out of place";
}

// Whatever bytes the names hold (controls, quotes, backslashes, bytes that
// are no Shift-JIS), and whatever the archive's own name is, every --json
// line parses and gives back the stored name's bytes.
TEST(CommandLine, JsonListingIsValidForAnyName) {
  std::mt19937 random(20261223);
  // At most 20,000 names in one archive, so that emulated runs stay quick.
  const unsigned cases = std::min(testing::random_cases(300), 20000u);
  std::vector<std::string> names = {"\x01\x1f\x7f\"\\", "a\tb\nc", "\x81", "\xEF\xBF\xBD", "%80"};
  while (names.size() < cases) {
    std::string name(1 + random() % 16, '\0');
    for (char& c : name) c = static_cast<char>(1 + random() % 255);
    names.push_back(name);
  }
  testing::archive_writer archive;
  for (const std::string& name : names) archive.add(name, "data");
  sandbox box;
  // Not UTF-8, with a control character: as the host gives it on POSIX systems.
  const std::string archive_name = target_windows ? "j.ykc" : "j\xFF\x01.ykc";
  write_file(box.root() + "/" + archive_name, archive.build());
  const result r = box.run_args({"--list", "--json", "../" + archive_name});
  EXPECT_NE(r.status, 255) << r.err;
  std::size_t count = 0;
  for (std::size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    const std::string line = r.out.substr(start, end - start);
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    ASSERT_LT(count, names.size());
    EXPECT_EQ(j["index"], count);
    EXPECT_EQ(j["archive"], target_windows ? "../j.ykc" : "../j\\xFF\\x01.ykc");
    EXPECT_EQ(j["name_hex"], hex_of(names[count])) << line;
    for (const auto& o : j["outputs"]) EXPECT_TRUE(o["path"].is_string()) << line;
  }
  EXPECT_EQ(count, names.size());
}

// On a terminal the progress line shows and clears itself; elsewhere there
// is none.
TEST(CommandLine, ProgressOnlyOnATerminal) {
  if (target_windows) GTEST_SKIP() << "a console is no pseudo-terminal";
  testing::archive_writer archive;
  // 50 files of 100 KiB, then an entry of 1 MiB that is skipped: 5.9 MiB.
  for (int i = 0; i < 50; ++i) archive.add(std::string("f") + std::to_string(i), std::string(100 * 1024, 'x'));
  archive.add("..\\up", std::string(1024 * 1024, 'u'));
  const std::string skipped = "Skipped entry 50 (..\\up): name has a .. component\n";
  // Extraction, and a test, which reads on the walk's own thread.
  for (const bool terminal : {true, false}) {
    for (const bool reading_only : {false, true}) {
      SCOPED_TRACE(std::string(reading_only ? "--test" : "extraction") + (terminal ? " on a terminal" : ""));
      sandbox box;
      write_file(box.root() + "/p.ykc", archive.build());
      if (terminal) box.put_stderr_on_terminal();
      const result r = box.run_args(reading_only ? std::vector<std::string>{"--progress", "--test", "../p.ykc"}
                                                 : std::vector<std::string>{"--progress", "../p.ykc"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.files.size(), reading_only ? 0u : 50u);
      if (!terminal) {
        EXPECT_EQ(r.err, skipped);
        continue;
      }
      EXPECT_NE(r.err.find("/51 entries, "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("% "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(skipped.substr(0, skipped.size() - 1)), std::string::npos) << r.err;
      // The last line drawn, however fast the run, shows every entry and
      // every byte walked, and no time left.
      const std::size_t drawn = r.err.rfind("\r100% 51/51 entries, ");
      ASSERT_NE(drawn, std::string::npos) << r.err;
      const std::size_t end = r.err.find('\r', drawn + 1);
      ASSERT_NE(end, std::string::npos) << r.err;
      const std::string line = r.err.substr(drawn, end - drawn);
      EXPECT_EQ(line.substr(0, 33), "\r100% 51/51 entries, 5.9/5.9 MiB") << line;
      EXPECT_EQ(line.find("left"), std::string::npos) << line;
      EXPECT_EQ(r.err.find("entries", drawn + 21), std::string::npos) << "no line after it";
      // It ends with the line blanked out.
      const std::size_t last = r.err.rfind('\r', r.err.size() - 2);
      ASSERT_NE(last, std::string::npos);
      EXPECT_EQ(last, drawn + line.size());
      EXPECT_EQ(r.err.back(), '\r');
      EXPECT_EQ(r.err.find_first_not_of(' ', last + 1), r.err.size() - 1) << r.err;
    }
  }
}

// With -v on the terminal the progress line is on, each path starts on a
// line of its own: the line is cleared before it and drawn again after. And
// no time left is shown before a second has gone by: a first frame drawn
// at once would guess from almost nothing.
TEST(CommandLine, ProgressMakesRoomForPathsAndGuessesNoTimeAtFirst) {
  if (target_windows) GTEST_SKIP() << "a console is no pseudo-terminal";
  testing::archive_writer archive;
  for (int i = 0; i < 50; ++i) {
    std::string name = "d\\f";  // appended: GCC 12's cross builds warn wrongly of an overlapping copy
    name += std::to_string(i);
    archive.add(name, std::string(100 * 1024, 'x'));
  }
  for (const bool reading_only : {false, true}) {
    SCOPED_TRACE(reading_only ? "--test" : "extraction");
    sandbox box;
    write_file(box.root() + "/p.ykc", archive.build());
    box.put_both_on_terminal();
    const auto start = std::chrono::steady_clock::now();
    const result r = box.run_args(reading_only ? std::vector<std::string>{"-v", "--progress", "--test", "../p.ykc"}
                                               : std::vector<std::string>{"-v", "--progress", "../p.ykc"});
    const bool within_a_second = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900);
    EXPECT_EQ(r.status, 0);
    ASSERT_NE(r.err.find("entries, "), std::string::npos) << r.err;
    for (int i = 0; i < 50; ++i) {
      // A terminal shows "\n" as "\r\n".
      const std::string path = shown_path("d/f" + std::to_string(i)) + "\r\n";
      const std::size_t at = r.err.find(path);
      ASSERT_NE(at, std::string::npos) << r.err;
      EXPECT_TRUE(at == 0 || r.err[at - 1] == '\r' || r.err[at - 1] == '\n') << "glued on: " << r.err.substr(0, at + 8);
      if (reading_only) continue;
      // The line drawn again under a path counts the files written so far
      // and their bytes (the share done before it is left out).
      char mib[16];
      std::snprintf(mib, sizeof mib, "%.1f", (i + 1) * 100 / 1024.0);
      const std::string drawn = std::to_string(i + 1) + "/50 entries, " + mib + "/4.9 MiB";
      EXPECT_EQ(r.err.substr(at + path.size(), 1), "\r") << path;
      EXPECT_EQ(r.err.substr(at + path.size() + 6, drawn.size()), drawn) << r.err.substr(at, 60);
    }
    if (within_a_second) {
      EXPECT_EQ(r.err.find(" left"), std::string::npos) << r.err;
    }
  }
}


// A signal that ends the run (Ctrl-C) takes the progress line away first,
// so that the shell's prompt comes on a clean line; the run still ends by
// that signal.
TEST(CommandLine, ProgressLineGoesWhenASignalEndsTheRun) {
  if (target_windows || emulated) GTEST_SKIP() << "a console is no pseudo-terminal";
  if (read_file("/proc/self/io").empty()) GTEST_SKIP() << "this system does not count what a process wrote";
  // 64 entries that share one MiB of data: 64 MiB to write, from 1 MiB.
  testing::archive_writer archive;
  const auto data = archive.put(std::string(1024 * 1024, 'x'));
  for (int i = 0; i < 64; ++i) {
    const std::string name = "f" + std::to_string(i);
    archive.add_record({archive.put(name), static_cast<std::uint32_t>(name.size()), data, 1024 * 1024});
  }
  for (const int signal : {SIGINT, SIGTERM}) {
    sandbox box;
    write_file(box.root() + "/p.ykc", archive.build());
    box.put_stderr_on_terminal();
    box.refuse_kernel_copy();  // so that the bytes written are counted
    // Descriptors for four writers at most (a third of them each, less
    // two): with no more than four entries of 1 MiB in flight, the first is
    // done, and the line drawn, before 8 MiB are written.
    box.limit_open_files(20);
    box.kill_after_writing(8u << 20, signal);
    const result r = box.run_args({"--progress", "../p.ykc"});
    ASSERT_TRUE(r.killed) << "the run ended before the signal, " << signal << ": " << r.err;
    EXPECT_EQ(r.signal, signal);
    // A line was drawn, and the last thing on the terminal blanks it.
    const std::size_t drawn = r.err.rfind("/64 entries, ");
    ASSERT_NE(drawn, std::string::npos) << r.err;
    const std::size_t blank = r.err.find('\r', drawn);
    ASSERT_NE(blank, std::string::npos) << r.err;
    std::string blanked(1, '\r');  // appended: GCC 12's cross builds warn wrongly of an overlapping copy
    blanked.append(blank - r.err.rfind('\r', drawn) - 1, ' ');
    blanked += '\r';
    EXPECT_EQ(r.err.substr(blank), blanked) << r.err;
  }
}


// The line that ends a test is the same whether the archive is read on the
// walk's own thread (small entries) or on several (64 MiB of large ones).
TEST(CommandLine, TestLineWhetherReadOnOneThreadOrSeveral) {
  for (const std::uint32_t size : {1024u, 1024u * 1024}) {
    testing::archive_writer archive;
    const auto data = archive.put(std::string(size, 'x'));
    for (int i = 0; i < 64; ++i) {
      const std::string name = "f" + std::to_string(i);
      archive.add_record({archive.put(name), static_cast<std::uint32_t>(name.size()), data, size});
    }
    archive.add("..\\up", "never");
    sandbox box;
    write_file(box.root() + "/p.ykc", archive.build());
    const result r = box.run_args({"-t", "../p.ykc"});
    EXPECT_EQ(r.out, "../p.ykc: 65 entries, 1 problem, reported above\n") << size;
    EXPECT_EQ(r.err, "Skipped entry 64 (..\\up): name has a .. component\n") << size;
    EXPECT_EQ(r.status, 1) << size;
  }
}


// The modification time of a file in the test's tree, in whole seconds.
std::int64_t modified_at(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}
void set_modified(const std::string& path, std::int64_t seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every file extracted gets the archive's modification time, as tar gives
// each its entry's. --keep-newer keeps each file modified since (by more
// than a file system's rounding of times) and replaces the others, read-only
// ones too, and says how many it kept; -v names them.
TEST(CommandLine, KeepNewerKeepsWhatWasEditedSinceTheArchive) {
  const std::int64_t archive_time = 1700000000;
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::int64_t readme_time;  // of the readme.txt that stands, from the archive's
    bool kept;
    std::string out, err;
  } cases[] = {
      {"edited an hour after", {"--keep-newer"}, 3600, true, "",
       "pelorin: kept 1 file modified since the archive; the others were replaced\n"},
      {"-v names it", {"--keep-newer", "-v"}, 3600, true,
       shown_path("bg/sky.png") + "\n" + shown_path("cg/ev.png") + "\n" + shown_path("cg/ev_m.bmp") + "\n",
       "Kept readme.txt, modified since the archive\n"
       "pelorin: kept 1 file modified since the archive; the others were replaced\n"
       "3 files written (33 bytes) in T s\n"},
      {"as extracted", {"--keep-newer"}, 0, false, "", ""},
      {"within the rounding of times", {"--keep-newer"}, 2, false, "", ""},
      {"older than the archive", {"--keep-newer"}, -3600, false, "", ""},
      {"without --keep-newer, an edit is replaced", {}, 3600, false, "", ""},
  };
  for (const auto& c : cases) {
    sandbox box;
    write_file(box.root() + "/a.ykc", option_archive());
    set_modified(box.root() + "/a.ykc", archive_time);
    // What an earlier extraction left, every file with the archive's time
    // but readme.txt, and one of them made read-only.
    ASSERT_EQ(box.run_args({"-x", "../*", "../a.ykc"}).status, 0);
    for (const char* path : {"readme.txt", "bg/sky.png", "cg/ev.png", "cg/ev_m.bmp"}) {
      EXPECT_EQ(modified_at(box.work() + "/" + path), archive_time) << c.what << ": " << path;
      write_file(box.work() + "/" + path, "edited");
      set_modified(box.work() + "/" + path, archive_time);
    }
    set_modified(box.work() + "/readme.txt", archive_time + c.readme_time);
    ::chmod((box.work() + "/bg/sky.png").c_str(), 0444);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-x", "../*", "../a.ykc"});
    const result r = box.run_args(args);
    tree expected = option_files();
    if (c.kept) expected["readme.txt"] = "edited";
    EXPECT_EQ(r.files, expected) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(hide_time(r.err), c.err) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(modified_at(box.work() + "/readme.txt"), c.kept ? archive_time + c.readme_time : archive_time)
        << c.what;
  }
}


// Arguments after the archive that are no archive but name its entries (as
// tar and unzip take members), a pattern one -i had too many, or 7-Zip's
// command letter before it: the run stops before anything is written and
// says the command that does what was meant. Anything else is an archive,
// as before.
TEST(CommandLine, MembersAndCommandLettersAreNotTakenForArchives) {
  const std::string data = option_archive();
  const auto hint = [](const std::string& what, const std::string& command) {
    return "pelorin: " + what + " no archive, but what to take from ../a.ykc (one pattern after each -i); run " +
           command + "\n";
  };
  const struct {
    const char* what;
    std::vector<std::string> args;  // the option archive is ../a.ykc
    bool text_file = false;         // a readme.txt that is no archive stands in the working directory
    std::string err;
    int status = 255;
  } cases[] = {
      {"a member's name", {"../a.ykc", "readme.txt"}, false,
       hint("readme.txt is", "pelorin -i readme.txt ../a.ykc")},
      {"a file of that name that is no archive", {"../a.ykc", "readme.txt"}, true,
       hint("readme.txt is", "pelorin -i readme.txt ../a.ykc")},
      {"names and patterns of members, with options", {"-v", "../a.ykc", "cg/ev.png", "*.png", "bg"}, false,
       hint("cg/ev.png, *.png, bg are", "pelorin -i cg/ev.png -i '*.png' -i bg ../a.ykc")},
      {"a second pattern after -i", {"-l", "-i", "cg/*", "bg/*", "../a.ykc"}, false,
       hint("bg/* is", "pelorin -i 'bg/*' ../a.ykc")},
      {"a pattern that matches nothing", {"../a.ykc", "*.jpg"}, false, hint("*.jpg is", "pelorin -i '*.jpg' ../a.ykc")},
      {"7-Zip's l", {"l", "../a.ykc"}, false, "pelorin: l is no archive here, but 7-Zip's command; run pelorin -l ../a.ykc\n"},
      {"7-Zip's t", {"t", "../a.ykc"}, false, "pelorin: t is no archive here, but 7-Zip's command; run pelorin -t ../a.ykc\n"},
      {"7-Zip's x", {"x", "../a.ykc", "../a.ykc"}, false,
       "pelorin: x is no archive here, but 7-Zip's command; run pelorin ../a.ykc ../a.ykc\n"},
      {"a name no entry has is a missing archive, as before", {"-l", "../a.ykc", "nothing.txt"}, false,
       "../a.ykc: " + skipped_up + "nothing.txt: Could not open nothing.txt (No such file or directory)\n"},
  };
  for (const auto& c : cases) {
    sandbox box;
    write_file(box.root() + "/a.ykc", data);
    if (c.text_file) write_file(box.work() + "/readme.txt", "This is a text file, not an archive.\n");
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    tree nothing_written;
    if (c.text_file) nothing_written["readme.txt"] = "This is a text file, not an archive.\n";
    EXPECT_EQ(r.files, nothing_written) << c.what;
    if (c.err.rfind("pelorin: ", 0) == 0) {
      EXPECT_EQ(r.out, "") << c.what;
    }
  }
}


// The bash completion takes each name as one word, spaces and all, and
// after --create's -o offers the archives (.ykc, .dat, either case) and the
// directories on the way to one, where a plain -o offers directories.
TEST(CommandLine, BashCompletionTakesNamesWholeAndArchivesAfterCreate) {
  if (target_windows) GTEST_SKIP() << "the completion is for bash";
  sandbox box;
  const std::string dir = box.root() + "/names";
  ::mkdir(dir.c_str(), 0777);
  ::mkdir((dir + "/sub dir").c_str(), 0777);
  for (const char* name : {"my archive.ykc", "other.DAT", "notes.txt"}) write_file(dir + "/" + name, "");
  const std::string script =
      "cd '" + dir + "' && source '" + std::string(PELORIN_SOURCE) + "/doc/pelorin.bash-completion' && "
      "complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _pelorin; printf '[%s]' \"${COMPREPLY[@]}\"; "
      "echo; }; complete_words pelorin my; complete_words pelorin --create d -o ''; complete_words pelorin -o ''; "
      "complete_words pelorin --base my; complete_words pelorin -i ''";
  const std::string completed = box.root() + "/completed";
  ASSERT_EQ(std::system(("bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "' > " + completed).c_str()),
            0);
  EXPECT_EQ(read_file(completed),
            "[my archive.ykc]\n"
            "[sub dir][my archive.ykc][other.DAT]\n"
            "[sub dir]\n"
            "[my archive.ykc]\n"
            "[]\n");
  ::unlink(completed.c_str());
}

}  // namespace
}  // namespace pelorin::e2e
