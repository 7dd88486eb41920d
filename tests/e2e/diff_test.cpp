// --diff OLD NEW: what changed between two archives, or an archive and a
// folder, compared by what extraction gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

using testing::archive_writer;
using testing::make_container;
using testing::record_fields;

// Three plain entries, a picture stored disguised and a container.
archive_writer base_archive() {
  // Four entries that extract to five files, since the container gives both cg/ev.png and
  // cg/ev_m.bmp. The counts expected below are of these files, not of entries, and directories are
  // not counted.
  archive_writer w;
  w.add("a.txt", "alpha").add("b.txt", "beta").add("bg\\sky.ykg", disguised_png("sky"));
  w.add("cg\\ev.ykg", make_container(disguised_png("ev"), bmp_bytes()));
  return w;
}

// An archive whose last entry's data lies past the end of the file.
std::string with_damaged(archive_writer w, const std::string& name) {
  // The stored name ends in a zero, which the record's length counts, hence size() + 1 below. The
  // name itself is sound, so the message can show it; only the data range, at 0x7fffffff, is out
  // of reach.
  const std::uint32_t at = w.put(name + std::string(1, '\0'));
  w.add_record(record_fields{at, static_cast<std::uint32_t>(name.size() + 1), 0x7fffffff, 10, 0});
  return w.build();
}

// The options go between --diff and the two archives. Changes are expected on out, while messages
// and the closing counts go to err. Status 1 stands for a difference, but also for an include
// pattern that matches nothing, even with no change counted.
struct diff_case {
  const char* what;
  std::string old_archive, new_archive;
  std::vector<std::string> options;
  std::string out, err;
  int status;
};

// Each case writes its two archives afresh and runs the program once. Output is compared as exact
// text, so the order of the lines counts too: where c.txt takes the place of b.txt, the A line is
// expected before the D line.
TEST(Diff, ArchivesComparedByWhatExtractionGives) {
  const std::string base = base_archive().build();
  archive_writer relaid;  // the same outputs, laid out in another order
  relaid.add("cg\\ev.ykg", make_container(disguised_png("ev"), bmp_bytes()));
  relaid.add("bg\\sky.ykg", disguised_png("sky")).add("b.txt", "beta").add("a.txt", "alpha");
  archive_writer edited;
  // "alphA" is as long as "alpha", so a comparison of sizes alone would miss this edit; with -v it
  // shows as 5 and 5.
  edited.add("a.txt", "alphA").add("b.txt", "beta").add("bg\\sky.ykg", disguised_png("sky"));
  // Only the second image grows, from 20 bytes to 24. The first must still count as the same,
  // which a comparison of whole stored entries could not tell.
  edited.add("cg\\ev.ykg", make_container(disguised_png("ev"), bmp_bytes() + "more"));
  archive_writer added_removed;
  added_removed.add("a.txt", "alpha").add("c.txt", "gamma").add("bg\\sky.ykg", disguised_png("sky"));
  added_removed.add("cg\\ev.ykg", make_container(disguised_png("ev"), bmp_bytes()));
  // Holds one entry more than the base but gives the same five files: "old" is replaced by the
  // last entry's "alpha" and must show up neither as a change nor in the counts.
  archive_writer twice;  // a later entry of a name is what extraction leaves there
  twice.add("a.txt", "old").add("b.txt", "beta").add("bg\\sky.ykg", disguised_png("sky"));
  twice.add("cg\\ev.ykg", make_container(disguised_png("ev"), bmp_bytes())).add("a.txt", "alpha");

  // Messages about an archive's entries start with its path as given on the command line, which
  // tells the two sides apart when both are damaged.
  const std::string old_says = "../old.ykc: ";
  const std::string new_says = "../new.ykc: ";
  // Entry 4, because the damaged record follows the base archive's four, numbered from 0.
  const std::string damaged_new = new_says + "Skipped entry 4 (d.txt): data lies outside the archive\n";
  const diff_case cases[] = {
      {"unchanged", base, base, {}, "", "0 added, 0 removed, 0 changed, 5 the same\n", 0},
      {"the same outputs in another layout", base, relaid.build(), {}, "",
       "0 added, 0 removed, 0 changed, 5 the same\n", 0},
      {"a later entry of a name replaces the earlier", base, twice.build(), {}, "",
       "0 added, 0 removed, 0 changed, 5 the same\n", 0},
      {"an entry edited, and a container's second image", base, edited.build(), {},
       "M\ta.txt\nM\t" + shown_path("cg/ev_m.bmp") + "\n", "0 added, 0 removed, 2 changed, 3 the same\n", 1},
      {"one added where one was removed", base, added_removed.build(), {}, "A\tc.txt\nD\tb.txt\n",
       "1 added, 1 removed, 0 changed, 4 the same\n", 1},
      {"the sizes with -v", base, edited.build(), {"-v"},
       "M\t5\t5\ta.txt\nM\t20\t24\t" + shown_path("cg/ev_m.bmp") + "\n",
       "0 added, 0 removed, 2 changed, 3 the same\n", 1},
      {"one object a change with --json", base, added_removed.build(), {"--json"},
       "{\"change\":\"A\",\"path\":\"c.txt\",\"old_size\":null,\"new_size\":5,\"old_damaged\":false,"
       "\"new_damaged\":false}\n"
       "{\"change\":\"D\",\"path\":\"b.txt\",\"old_size\":4,\"new_size\":null,\"old_damaged\":false,"
       "\"new_damaged\":false}\n",
       "1 added, 1 removed, 0 changed, 4 the same\n", 1},
      {"only what the patterns take", base, edited.build(), {"-i", "*.bmp"},
       "M\t" + shown_path("cg/ev_m.bmp") + "\n", "0 added, 0 removed, 1 changed, 0 the same\n", 1},
      {"an include that takes nothing", base, base, {"-i", "*.ogg"}, "",
       "pelorin: no entry matches the include pattern '*.ogg'\n0 added, 0 removed, 0 changed, 0 the same\n", 1},
      {"a damaged entry is never the same", with_damaged(base_archive(), "d.txt"),
       with_damaged(base_archive(), "d.txt"), {},
       "M\td.txt\n",
       old_says + "Skipped entry 4 (d.txt): data lies outside the archive\n" + damaged_new +
           "0 added, 0 removed, 1 changed, 5 the same\n",
       1},
      {"a damaged entry where a good one was", base_archive().add("d.txt", "delta").build(),
       with_damaged(base_archive(), "d.txt"), {"-v"}, "M\t5\tdamaged\td.txt\n",
       damaged_new + "0 added, 0 removed, 1 changed, 5 the same\n", 1},
  };
  for (const diff_case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox box;
    // The archives go in the sandbox's root, above the working directory, and are named by ../
    // paths. The tree in r.files thus stays empty unless the run itself writes something, which a
    // comparison must not do.
    write_file(box.root() + "/old.ykc", c.old_archive);
    write_file(box.root() + "/new.ykc", c.new_archive);
    std::vector<std::string> args = {"--diff"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("../old.ykc");
    args.push_back("../new.ykc");
    const result r = box.run_args(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.files.empty());
  }
}

// A folder extracted from an archive, then edited: only the edits differ,
// on either side.
TEST(Diff, AFolderAgainstItsOwnArchive) {
  // One sandbox serves the whole test, and each step builds on the files the earlier ones left, so
  // the order matters. The preparing steps use ASSERT because the later expectations mean nothing
  // without them.
  sandbox box;
  write_file(box.root() + "/a.ykc", base_archive().build());
  ASSERT_EQ(box.run_args({"-o", "D", "../a.ykc"}).status, 0);
  result r = box.run_args({"--diff", "../a.ykc", "D"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "0 added, 0 removed, 0 changed, 5 the same\n");
  EXPECT_EQ(r.status, 0);

  // One edit of each kind: b.txt grows from 4 bytes to 16, new.txt is added and a.txt goes. The
  // three files that come from pictures stay untouched and make up the "3 the same".
  write_file(box.work() + "/D/b.txt", "beta, translated");
  write_file(box.work() + "/D/new.txt", "new");
  ASSERT_EQ(::unlink((box.work() + "/D/a.txt").c_str()), 0);
  // A link is named and left out (where the program runs on Windows, it
  // sees none).
  if (!target_windows) {
    // The link points to a file that exists in D, so following it would count a second added file.
    ASSERT_EQ(::symlink("b.txt", (box.work() + "/D/link.txt").c_str()), 0);
  }
  r = box.run_args({"--diff", "-v", "../a.ykc", "D"});
  // The folder's files in the order of their names.
  EXPECT_EQ(r.out, "D\t5\t-\ta.txt\nM\t4\t16\tb.txt\nA\t-\t3\tnew.txt\n");
  const std::string link_line = target_windows ? "" : "D: link.txt: not a regular file, left out\n";
  EXPECT_EQ(r.err, link_line + "1 added, 1 removed, 1 changed, 3 the same\n");
  EXPECT_EQ(r.status, 1);

  // With the sides exchanged, A and D change places and M stays. Without -v the lines carry no
  // sizes.
  r = box.run_args({"--diff", "D", "../a.ykc"});
  EXPECT_EQ(r.out, "A\ta.txt\nM\tb.txt\nD\tnew.txt\n");
  EXPECT_EQ(r.status, 1);

  // Two folders: a fresh extraction against the edited one, both in the
  // order of their names.
  ASSERT_EQ(box.run_args({"-o", "E", "../a.ykc"}).status, 0);
  // E holds what the archive gives, so the lines match those of the archive against D. The link is
  // reported once, as only D has one.
  r = box.run_args({"--diff", "E", "D"});
  EXPECT_EQ(r.out, "D\ta.txt\nM\tb.txt\nA\tnew.txt\n");
  EXPECT_EQ(r.err, link_line + "1 added, 1 removed, 1 changed, 3 the same\n");
  EXPECT_EQ(r.status, 1);
}

// Refusals give 255, apart from the 1 that means a difference, and must leave out empty and the
// working directory untouched.
TEST(Diff, RefusesWhatItCannotCompare) {
  struct refusal {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // Ends the errors about how the command line is written. The file that cannot be opened gets its
  // own message without this hint.
  const std::string help = "Try 'pelorin --help' for more.\n";
  const refusal cases[] = {
      {{"--diff", "../a.ykc"}, "pelorin: --diff takes two archives or folders: OLD NEW\n" + help, 255},
      {{"--diff", "../a.ykc", "../a.ykc", "../a.ykc"},
       "pelorin: --diff takes two archives or folders: OLD NEW\n" + help, 255},
      {{"--diff", "-o", "out", "../a.ykc", "../a.ykc"}, "pelorin: --diff goes with -i, -x, -v and --json only\n" + help,
       255},
      {{"--diff", "--raw", "../a.ykc", "../a.ykc"}, "pelorin: --diff goes with -i, -x, -v and --json only\n" + help,
       255},
      {{"--diff", "../a.ykc", "../missing.ykc"},
       "Could not open ../missing.ykc (No such file or directory)\n", 255},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.args.back());
    sandbox box;
    // The archive exists in each case, so the first four are refused for their arguments and not
    // for want of a file.
    write_file(box.root() + "/a.ykc", base_archive().build());
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.files.empty());
  }
}

}  // namespace
}  // namespace pelorin::e2e
