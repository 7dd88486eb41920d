// Putting edited files back: --create with and without a base archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rebuild_support.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

// Lines of a listing that differ between two listings, by their index.
std::vector<std::string> differing_lines(const std::string& a, const std::string& b) {
  std::vector<std::string> la, lb, out;
  for (const std::string* text : {&a, &b}) {
    auto& lines = text == &a ? la : lb;
    for (std::size_t start = 0, end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text->substr(start, end - start));
    }
  }
  for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
    if (i >= la.size() || i >= lb.size() || la[i] != lb[i]) out.push_back(std::to_string(i));
  }
  return out;
}

// --quick takes a file of the output's size whose time is the one extraction
// gave it (the base's) as unchanged, unread, at the top of the tree and
// below it; a file of another size or another time is compared as without
// it, and a link is a link, whatever the file it leads to.
TEST(Rebuild, QuickTrustsTheSizeAndTimeExtractionGave) {
  testing::archive_writer w;
  w.add("same.txt", "alpha").add("later.txt", "bravo").add("longer.txt", "charlie").add("sub\\deep.txt", "delta");
  w.add("linked.txt", "echo");
  struct quick_case {
    const char* what;
    std::vector<std::string> args;
    tree back;  // what extracting the new archive gives
  };
  const quick_case cases[] = {
      {"with --quick", {"--quick"},
       {{"same.txt", "alpha"}, {"later.txt", "BRAVO"}, {"longer.txt", "charlie, longer"}, {"sub/", ""},
        {"sub/deep.txt", "delta"}, {"linked.txt", "echo"}}},
      {"without it", {},
       {{"same.txt", "ALPHA"}, {"later.txt", "BRAVO"}, {"longer.txt", "charlie, longer"}, {"sub/", ""},
        {"sub/deep.txt", "DELTA"}, {"linked.txt", "echo"}}},
  };
  for (const quick_case& c : cases) {
    sandbox box;
    extracted_base base(box, w.build());
    ASSERT_EQ(base.first.status, 0);
    struct stat archive {};
    ASSERT_EQ(::stat((box.root() + "/b.ykc").c_str(), &archive), 0);
    const timespec base_time[2] = {archive.st_mtim, archive.st_mtim};
    const auto set_time = [&](const std::string& path, const timespec* time) {
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), time, 0), 0) << path;
    };
    // The same size, its time set back to what extraction gave it.
    base.put("same.txt", "ALPHA");
    set_time(box.work() + "/D/same.txt", base_time);
    base.put("sub/deep.txt", "DELTA");
    set_time(box.work() + "/D/sub/deep.txt", base_time);
    // The same size, a time of its own.
    base.put("later.txt", "BRAVO");
    const timespec later[2] = {{archive.st_mtim.tv_sec + 10, 0}, {archive.st_mtim.tv_sec + 10, 0}};
    set_time(box.work() + "/D/later.txt", later);
    // Another size, the base's time.
    base.put("longer.txt", "charlie, longer");
    set_time(box.work() + "/D/longer.txt", base_time);
    // A link to a file that has the size and the time (made on this side,
    // a Windows program sees the file it leads to: there it is left alone).
    if (!target_windows) {
      write_file(box.work() + "/elsewhere.txt", "ECHO");
      set_time(box.work() + "/elsewhere.txt", base_time);
      base.remove("D/linked.txt");
      ASSERT_EQ(::symlink("../elsewhere.txt", (box.work() + "/D/linked.txt").c_str()), 0);
    }
    const result made = base.pack(c.args);
    EXPECT_EQ(made.status, target_windows ? 0 : 1) << c.what << made.err;
    EXPECT_EQ(made.err, target_windows ? std::string()
                                       : "Kept entry 4 (linked.txt) as stored: " + shown_path("linked.txt") +
                                             " is a symbolic link or goes through one\n")
        << c.what;
    EXPECT_EQ(below(base.extract_new().files, "E/"), c.back) << c.what;
  }
}

// Extract, edit a plain file, a repaired PNG and a container's second image,
// add a file with a Japanese name and delete one; rebuild; extract again.
TEST(Rebuild, EditsComeBackAndEverythingElseStaysAsStored) {
  sandbox box;
  const std::string original = read_file(PELORIN_SAMPLE);
  write_file(box.root() + "/s.ykc", original);
  ASSERT_EQ(box.run_args({"-o", "D", "../s.ykc"}).status, 0);
  const std::string new_png = png_bytes("a new sky");
  write_file(box.work() + "/D/readme.txt", "translated\n");
  write_file(box.work() + "/D/bg/sky.png", new_png);
  write_file(box.work() + "/D/cg/title_m.bmp", bmp_bytes());
  ASSERT_EQ(::mkdir((box.work() + "/D/新しい").c_str(), 0777), 0);
  write_file(box.work() + "/D/新しい/ファイル.txt", "added\n");
  ASSERT_EQ(::unlink((box.work() + "/D/script/start.txt").c_str()), 0);
  const tree edited = below(box.run_args({"-l", "../s.ykc"}).files, "D/");

  const result made = box.run_args({"--create", "D", "-o", "new.ykc", "--base", "../s.ykc"});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.err, "Kept entry 2 (script/start.txt) as stored: " + shown_path("script/start.txt") + " is missing\n");
  const std::string rebuilt = made.files.at("new.ykc");
  // Every byte of the original stands where it stood, but the table's
  // place and the table itself, the last thing in the file, which the
  // changes are written over.
  const std::uint32_t old_table = u32_at(original, 16);
  ASSERT_EQ(old_table + u32_at(original, 20), original.size());
  ASSERT_GT(rebuilt.size(), original.size());
  EXPECT_EQ(rebuilt.substr(0, 16), original.substr(0, 16));
  EXPECT_EQ(rebuilt.substr(24, old_table - 24), original.substr(24, old_table - 24));
  EXPECT_NE(rebuilt.substr(old_table, 20), original.substr(old_table, 20));

  const result again = box.run_args({"-o", "E", "new.ykc"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  // The edited tree, and the deleted file back from the base.
  tree expected = edited;
  expected["script/start.txt"] = "scene start\n";
  EXPECT_EQ(below(again.files, "E/"), expected);

  // The repaired PNG is stored disguised again, under its old name.
  const result raw = box.run_args({"--raw", "-o", "R", "-i", "bg/*", "new.ykc"});
  EXPECT_EQ(raw.files.at("R/bg/sky.ykg"), "\x89GNP" + new_png.substr(4));

  const std::string before = box.run_args({"-l", "../s.ykc"}).out;
  const std::string after = box.run_args({"-l", "new.ykc"}).out;
  EXPECT_EQ(differing_lines(before, after), (std::vector<std::string>{"0", "1", "5", "6"}));
}

TEST(Rebuild, FreshArchivesFromADirectory) {
  sandbox box;
  ASSERT_EQ(::mkdir((box.work() + "/D").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((box.work() + "/D/表").c_str(), 0777), 0);
  write_file(box.work() + "/D/表/ソフト.txt", "one");
  write_file(box.work() + "/D/b.bin", "two");
  write_file(box.work() + "/D/%80.bin", "the byte 0x80");
  // A killed run's temporary is never packed; a file that only looks like
  // one of an older kind is an entry's like any other.
  write_file(box.work() + "/D/.pelorin-partial%00-0123abcd-1-2", "left by a killed run");
  write_file(box.work() + "/D/.pelorin-partial-1-2", "an entry's file");

  const result made = box.run_args({"--create", "D", "-o", "new.ykc"});
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.err, "");
  // Sorted by path, the header's first 16 bytes zero, each name in CP932
  // with '\' and its zero, then its data; the table last.
  testing::archive_writer expected;
  expected.add("\x80.bin", "the byte 0x80").add(".pelorin-partial-1-2", "an entry's file").add("b.bin", "two").add("\x95\x5C\\\x83\x5C\x83\x74\x83\x67.txt", "one");
  EXPECT_TRUE(made.files.at("new.ykc") == expected.build());

  // With a base, and --compact: the same entries laid out afresh.
  sandbox other;
  testing::archive_writer base;
  base.header_bytes("HEADER-16-BYTES!");
  base.put("dead space between entries");
  base.add("a.txt", "alpha").add("c\\d.txt", "delta");
  write_file(other.root() + "/b.ykc", base.build());
  ASSERT_EQ(other.run_args({"-o", "D", "../b.ykc"}).status, 0);
  write_file(other.work() + "/D/a.txt", "ALPHA");
  const result compact = other.run_args({"--create", "D", "-o", "c.ykc", "--base", "../b.ykc", "--compact"});
  EXPECT_EQ(compact.status, 0);
  testing::archive_writer want;
  want.header_bytes("HEADER-16-BYTES!");
  want.add("a.txt", "ALPHA").add("c\\d.txt", "delta");
  EXPECT_TRUE(compact.files.at("c.ykc") == want.build());
}

TEST(Rebuild, ProblemsAndRefusals) {
  struct rebuild_case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
    int status;
    bool makes_new;
  };
  const rebuild_case cases[] = {
      {"a directory that is not there", {"--create", "nowhere", "-o", "new.ykc"},
       "Could not open nowhere (No such file or directory)\n", 255, false},
      {"the base as the new archive", {"--create", "D", "-o", "../b.ykc", "--base", "../b.ykc"},
       "Could not write ../b.ykc (it is the base archive)\n", 255, false},
      {"a name with no Shift-JIS form", {"--create", "D", "-o", "new.ykc"},
       "Left out " + shown_path("D2/caf\xC3\xA9.txt").substr(3) + ": its name has no Shift-JIS form\n", 1, true},
      {"a link", {"--create", "D", "-o", "new.ykc"}, "Left out " + shown_path("link.txt") + ": it is a symbolic link\n",
       1, true},
      {"a deleted file dropped", {"--create", "D", "-o", "new.ykc", "--base", "../b.ykc", "--drop-missing"},
       "Dropped entry 1 (gone.txt): gone.txt is missing\n", 1, true},
      {"no -o", {"--create", "D"}, "pelorin: --create needs -o NEW\nTry 'pelorin --help' for more.\n", 255, false},
      {"--base without --create", {"--base", "../b.ykc", "x.ykc"},
       "pelorin: --base, --compact, --drop-missing and --quick go with --create\nTry 'pelorin --help' for more.\n", 255, false},
  };
  for (const rebuild_case& c : cases) {
    // A link made on this side is a plain file to Wine.
    if (target_windows && std::string(c.what) == "a link") continue;
    sandbox box;
    testing::archive_writer base;
    base.add("kept.txt", "kept").add("gone.txt", "gone");
    write_file(box.root() + "/b.ykc", base.build());
    ASSERT_EQ(::mkdir((box.work() + "/D").c_str(), 0777), 0);
    write_file(box.work() + "/D/kept.txt", "kept");
    if (std::string(c.what) == "a name with no Shift-JIS form") write_file(box.work() + "/D/caf\xC3\xA9.txt", "x");
    if (std::string(c.what) == "a link") {
      ASSERT_EQ(::symlink("kept.txt", (box.work() + "/D/link.txt").c_str()), 0);
    }
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.files.count("new.ykc"), c.makes_new ? 1u : 0u) << c.what;
    if (std::string(c.what) == "a deleted file dropped") {
      testing::archive_writer want;
      want.add("kept.txt", "kept");
      // The base's bytes stay; the table over the old one names the one
      // entry, where the base has it.
      const std::string made = r.files.at("new.ykc");
      const std::string want_table = want.build().substr(want.build().size() - 20);
      const std::uint32_t old_table = u32_at(base.build(), 16);
      EXPECT_EQ(made.size(), old_table + 20u);
      EXPECT_EQ(made.substr(made.size() - 20), want_table);
      EXPECT_EQ(made.substr(24, old_table - 24), base.build().substr(24, old_table - 24));
    }
  }
}

// A base whose entries share one MiB of bytes in 4,200 ranges that overlap
// (one of each length), all of one name: a layout that copies each range
// once would pass 4 GiB.
std::string overlapping_base(std::uint32_t data_offset) {
  testing::archive_writer base;
  const std::uint32_t blob = base.put(std::string(1 << 20, 'b'));
  const std::uint32_t name = base.put(std::string("x.bin") + '\0');
  for (std::uint32_t i = 0; i < 4200; ++i) {
    base.add_record({name, 6, data_offset == 0 ? 0 : blob, (1u << 20) - i});
  }
  return base.build();
}

// An archive whose offsets would pass 4 GiB is refused, and nothing of it
// is left. Where the table says so (ranges that a layout copies one by
// one), it is refused before a byte is written: no run here may write a
// file over 64 MiB.
TEST(Rebuild, RefusesToPassFourGiB) {
  const struct {
    const char* what;
    std::string base;  // empty: none
    std::vector<std::string> options;
    bool new_file;  // D/new.txt
    std::string err;
  } cases[] = {
      {"a file of 4 GiB", "", {}, false, ""},
      {"--compact: ranges that overlap, each copied", overlapping_base(1), {"--compact"}, false,
       "Kept entry 4199 (x.bin) as stored: x.bin is missing\n"},
      {"an edit: ranges over the header's table fields, each moved", overlapping_base(0), {}, true,
       "Kept entry 4199 (x.bin) as stored: x.bin is missing\n"},
  };
  for (const auto& c : cases) {
    sandbox box;
    ASSERT_EQ(::mkdir((box.work() + "/D").c_str(), 0777), 0);
    if (c.base.empty()) {
      const std::string big = box.work() + "/D/big.bin";
      const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);  // sparse: costs no disk
      ::close(fd);
    }
    if (c.new_file) write_file(box.work() + "/D/new.txt", "new");
    std::vector<std::string> args = {"--create", "D", "-o", "new.ykc"};
    if (!c.base.empty()) {
      write_file(box.root() + "/b.ykc", c.base);
      args.insert(args.end(), {"--base", "../b.ykc"});
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    box.limit_file_size(64u << 20);
    const result r = box.run_args(args);
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.err, c.err + "Could not write new.ykc (its offsets would pass 4 GiB)\n") << c.what;
    EXPECT_EQ(r.files.count("new.ykc"), 0u) << c.what;
  }
}

// --compact with nothing edited lays every entry out afresh, dead space
// and all gone, and extraction gives what it gave.
TEST(Rebuild, CompactWithNothingEditedKeepsEveryEntry) {
  sandbox box;
  testing::archive_writer w;
  w.put("dead space before the entries");
  w.add("a.txt", "alpha").add("a.txt", "alpha again").add("c.ykg", testing::make_container(disguised_png(), bmp_bytes()));
  w.put("dead space after them");
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 0);
  const result made = base.pack({"--compact"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_LT(made.files.at("new.ykc").size(), base.bytes.size());
  EXPECT_EQ(differing_lines(box.run_args({"-l", "../b.ykc"}).out, box.run_args({"-l", "new.ykc"}).out).size(), 3u)
      << "each of the three entries moves";
  const result again = base.extract_new();
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(below(again.files, "E/"), below(base.first.files, "D/"));
}

// An edited picture that no longer begins with the PNG signature is stored
// as it is, never disguised, with a warning; the status stays 0.
TEST(Rebuild, APictureThatIsNoLongerAPNG) {
  sandbox box;
  extracted_base base(box, read_file(PELORIN_SAMPLE));
  ASSERT_EQ(base.first.status, 0);
  base.put("bg/sky.png", "GIF89a, now");
  base.put("cg/title.png", "\x89PNX almost");
  const result made = base.pack();
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.err, shown_path("bg/sky.png") + " is no longer a PNG; stored as it is\n" +
                          shown_path("cg/title.png") + " is no longer a PNG; stored as it is\n");
  const result raw = box.run_args({"--raw", "-o", "R", "new.ykc"});
  EXPECT_EQ(raw.files.at("R/bg/sky.ykg"), "GIF89a, now");
  const result again = base.extract_new();
  EXPECT_EQ(again.files.at("E/bg/sky.ykg"), "GIF89a, now");
  EXPECT_EQ(again.files.at("E/cg/title.ykg"), "\x89PNX almost");
}

// An edit that extraction would give back under another name, or split,
// is stored as it is, with a warning; the status stays 0.
TEST(Rebuild, EditsThatWouldComeBackElsewhere) {
  sandbox box;
  extracted_base base(box, read_file(PELORIN_SAMPLE));
  ASSERT_EQ(base.first.status, 0);
  base.put("cg/title_m.bmp", png_bytes("a mask, now a PNG"));
  base.put("readme.txt", testing::make_container("one", "two"));
  base.put("script/start.txt", disguised_png());
  const result made = base.pack();
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.err, shown_path("readme.txt") + " would come back split as an image container; stored as it is\n" +
                          shown_path("script/start.txt") + " would come back as " + shown_path("script/start.png") +
                          "; stored as it is\n" + shown_path("cg/title_m.bmp") + " would come back as " +
                          shown_path("cg/title_m.png") + "; stored as it is\n");
  const result again = base.extract_new();
  EXPECT_EQ(again.files.at("E/cg/title_m.png"), png_bytes("a mask, now a PNG"));
  EXPECT_EQ(again.files.at("E/script/start.png"), png_bytes());
}

// A record's four unused bytes stay with it when its data changes.
TEST(Rebuild, TheUnusedBytesOfAnEditedRecordStay) {
  sandbox box;
  testing::archive_writer w;
  const std::uint32_t name = w.put(std::string("a.txt", 6));
  const std::uint32_t data = w.put("alpha");
  w.add_record({name, 6, data, 5, 0xDEADBEEFu});
  extracted_base base(box, w.build());
  base.put("a.txt", "ALPHA, edited");
  const result made = base.pack();
  EXPECT_EQ(made.status, 0) << made.err;
  const std::string& rebuilt = made.files.at("new.ykc");
  const std::uint32_t table = u32_at(rebuilt, 16);
  EXPECT_EQ(u32_at(rebuilt, table + 16), 0xDEADBEEFu);
  EXPECT_EQ(rebuilt.substr(u32_at(rebuilt, table + 8), u32_at(rebuilt, table + 12)), "ALPHA, edited");
}

// Each rebuild writes its changes over the table a rebuild left last in
// the file: ten edits in a row grow the archive by the edits' bytes.
TEST(Rebuild, RepeatedEditsGrowTheArchiveByWhatChanged) {
  sandbox box;
  std::string current = read_file(PELORIN_SAMPLE);
  const std::size_t start = current.size();
  std::size_t added = 0;
  std::string text;
  for (int round = 0; round < 10; ++round) {
    testing::remove_tree(box.work() + "/D");
    extracted_base base(box, current);
    ASSERT_EQ(base.first.status, 0);
    // Appended piece by piece: GCC 12's cross builds warn wrongly of an
    // overlapping copy in "..." + std::to_string(...) + "...".
    text = "edit number ";
    text += std::to_string(round);
    text += '\n';
    base.put("readme.txt", text);
    added += text.size();
    const result made = base.pack();
    ASSERT_EQ(made.status, 0) << made.err;
    current = made.files.at("new.ykc");
  }
  EXPECT_EQ(current.size(), start + added);
  sandbox last;
  write_file(last.root() + "/b.ykc", current);
  EXPECT_EQ(last.run_args({"-o", "E", "../b.ykc"}).files.at("E/readme.txt"), text);
}

// -i and -x choose the files that are looked at, as they choose outputs of
// an extraction; -v prints each file packed anew.
TEST(Rebuild, PatternsAndVerbose) {
  sandbox box;
  extracted_base base(box, read_file(PELORIN_SAMPLE));
  base.put("readme.txt", "edited\n");
  base.put("bg/sky.png", png_bytes("edited"));
  ASSERT_EQ(::mkdir((box.work() + "/D/new").c_str(), 0777), 0);
  base.put("new/a.txt", "a");
  base.put("new/b.dat", "b");
  const result some = base.pack({"-v", "-x", "bg/**", "-x", "**.dat"});
  EXPECT_EQ(some.status, 0);
  EXPECT_EQ(some.err, "");
  EXPECT_EQ(some.out, "readme.txt\n" + shown_path("new/a.txt") + "\n");
  tree want = below(base.first.files, "D/");
  want["readme.txt"] = "edited\n";
  want["new/"] = "";
  want["new/a.txt"] = "a";
  EXPECT_EQ(below(base.extract_new().files, "E/"), want);

  const result only_new = base.pack({"-i", "new/**"});
  EXPECT_EQ(only_new.status, 0);
  EXPECT_EQ(only_new.out, "");
  want = below(base.first.files, "D/");
  want["new/"] = "";
  want["new/a.txt"] = "a";
  want["new/b.dat"] = "b";
  EXPECT_EQ(below(base.extract_new().files, "E/"), want);
}

// A text extracted in Shift-JIS and saved by an editor as UTF-8 is stored
// as it is with a warning, or with --to-shift-jis as Shift-JIS again: its
// byte order mark gone, its CR LF kept, a character that other decoders
// give for a CP932 one taken back. One that has a character with no
// Shift-JIS form is kept as stored, naming the line and the character; one
// whose conversion is the stored bytes again is unchanged. No text whose
// stored bytes were UTF-8 or binary is touched.
TEST(Rebuild, TextsSavedAsUtf8) {
  const std::string sjis = "\x95\x5C\x83\x5C\x83\x74\x83\x67";  // 表ソフト
  testing::archive_writer w;
  w.add("script\\start.txt", sjis + "\r\nscene\r\n");
  w.add("script\\ascii.txt", "hello\n");
  w.add("script\\utf8.txt", "\xE8\xA1\xA8\xE3\x82\xBD");  // 表ソ stored as UTF-8, which is Shift-JIS too
  w.add("bin.dat", std::string("\x00\x01\x02", 3));
  w.add("same.txt", "\x95\x5C\n");        // 表
  w.add("wave.txt", "a\x81\x60\n");       // a～ in CP932
  // Larger than a piece read at once, its characters cut by the pieces'
  // ends.
  std::string big_sjis, big_utf8;
  for (int i = 0; i < 100000; ++i) big_sjis += "\x95\x5C", big_utf8 += "\xE8\xA1\xA8";
  w.add("big.txt", big_sjis).add("big2.txt", big_sjis);
  const std::string start_utf8 = "\xEF\xBB\xBF\xE8\xA1\xA8\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88\xE5\xA4\x89\r\nscene\r\n";
  const auto edit = [&](extracted_base& base) {
    base.put("script/start.txt", start_utf8);  // 表ソフト変, with a byte order mark
    base.put("script/ascii.txt", "h\xC3\xA9llo\n");  // é has no Shift-JIS form
    base.put("script/utf8.txt", "\xE3\x81\x84\n");
    base.put("bin.dat", "\xE3\x81\x82");
    base.put("same.txt", "\xE8\xA1\xA8\n");
    base.put("wave.txt", "a\xE3\x80\x9C\n");  // a〜, as other decoders give 0x8160
    base.put("big.txt", big_utf8);
    base.put("big2.txt", big_utf8 + "\xE5\xA4\x89");
  };
  const auto warned = [](const char* path) {
    return shown_path(path) + " was Shift-JIS and is now UTF-8: the game reads it as garbage; --to-shift-jis stores it as "
                              "Shift-JIS\n";
  };
  {
    SCOPED_TRACE("stored as it is, with a warning");
    sandbox box;
    extracted_base base(box, w.build());
    ASSERT_EQ(base.first.status, 0);
    edit(base);
    const result r = base.pack();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warned("script/start.txt") + warned("script/ascii.txt") + warned("same.txt") + warned("wave.txt") +
                         warned("big.txt") + warned("big2.txt"));
    EXPECT_EQ(below(base.extract_new().files, "E/"), below(r.files, "D/"));
  }
  {
    SCOPED_TRACE("--to-shift-jis");
    sandbox box;
    extracted_base base(box, w.build());
    edit(base);
    const result r = base.pack({"--to-shift-jis", "-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Kept entry 1 (script\\ascii.txt) as stored: " + shown_path("script/ascii.txt") +
                         " line 1 has '\xC3\xA9' (U+00E9), which has no Shift-JIS form\n");
    EXPECT_EQ(r.out, shown_path("script/start.txt") + "\n" + shown_path("script/utf8.txt") + "\nbin.dat\nbig2.txt\n");
    tree want = below(base.first.files, "D/");
    want["script/start.txt"] = sjis + "\x95\xCF\r\nscene\r\n";
    want["script/utf8.txt"] = "\xE3\x81\x84\n";
    want["bin.dat"] = "\xE3\x81\x82";
    want["big2.txt"] = big_sjis + "\x95\xCF";
    EXPECT_EQ(below(base.extract_new().files, "E/"), want);
  }
}

// --dry-run says what the run would do, as the run says it, a line for
// each entry replaced, dropped or kept with a message and each file added
// or left out, then the counts, with the status the run would end with;
// and it writes nothing: no NEW, no directory along -o, no temporary, and
// it takes nothing away.
TEST(Rebuild, DryRunSaysWhatWouldBeDoneAndWritesNothing) {
  sandbox box;
  testing::archive_writer w;
  w.add("a.txt", "a").add("b.txt", "b").add("c.txt", "c").add("d.txt", "d");
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 0);
  base.put("a.txt", "edited");
  base.remove("D/b.txt");
  base.put("new.txt", "new");
  base.put("%41.txt", "comes back as A.txt");
  base.put("Thumbs.db", "left by the system");
  write_file(box.work() + "/new.ykc", "an older NEW");
  const result before = box.run_args({"--version"});
  const std::string left_out = "Left out %41.txt: extraction would give it back as A.txt\n";
  const std::string leftovers =
      "pelorin: left out 1 file that the system or an editor leaves (-v names each; -i with its name takes one)\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {"kept", {}, "replace\ta.txt\nkeep\tb.txt\nleave out\t%41.txt\nadd\tnew.txt\n",
       "Kept entry 1 (b.txt) as stored: b.txt is missing\n" + left_out + leftovers +
           "would keep 3 entries, replace 1, drop 0, add 1 and leave out 2 files; nothing was written\n"},
      {"dropped, and -v", {"--drop-missing", "-v"},
       "replace\ta.txt\ndrop\tb.txt\nkeep\tc.txt\nkeep\td.txt\nleave out\t%41.txt\nleave out\tThumbs.db\nadd\tnew.txt\n",
       "Dropped entry 1 (b.txt): b.txt is missing\n" + left_out +
           "Left out Thumbs.db: the system or an editor leaves such files\n" + leftovers +
           "would keep 2 entries, replace 1, drop 1, add 1 and leave out 2 files; nothing was written\n"},
  };
  // Where the host can be made to kill a run that writes, a dry run lives:
  // it writes nothing even for a moment.
  const bool read_only = !target_windows && !emulated && !runtime_writes_at_start;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (read_only) box.refuse(host_refusal::writes);
    for (const char* output : {"new.ykc", "out/sub/new.ykc"}) {
      std::vector<std::string> args = {"--create", "D", "-o", output, "--base", "../b.ykc", "-n"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const result dry = box.run_args(args);
      EXPECT_EQ(dry.status, 1);
      EXPECT_EQ(dry.out, c.out);
      EXPECT_EQ(dry.err, c.err);
      EXPECT_EQ(dry.files, before.files) << output;
    }
    // The run itself says the same, and writes.
    if (read_only) {
      const result refused = box.run_args({"--create", "D", "-o", "new.ykc", "--base", "../b.ykc"});
      EXPECT_EQ(refused.signal, SIGSYS) << "a run that writes is killed";
      box.refuse_nothing();
    }
    std::vector<std::string> args = {"--create", "D", "-o", "new.ykc", "--base", "../b.ykc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const result real = box.run_args(args);
    EXPECT_EQ(real.status, 1);
    EXPECT_EQ(real.err + c.err.substr(c.err.rfind("would keep")), c.err);
    EXPECT_NE(real.files.at("new.ykc"), "an older NEW");
    write_file(box.work() + "/new.ykc", "an older NEW");
  }
  // Without a base every file is one to add.
  if (read_only) box.refuse(host_refusal::writes);
  const result alone = box.run_args({"--create", "D", "-o", "alone.ykc", "--dry-run"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.out, "leave out\t%41.txt\nadd\ta.txt\nadd\tc.txt\nadd\td.txt\nadd\tnew.txt\n");
  EXPECT_EQ(alone.err, left_out + leftovers +
                           "would keep 0 entries, replace 0, drop 0, add 4 and leave out 2 files; nothing was written\n");
  EXPECT_EQ(alone.files, before.files);
  // Every entry of a dropped name is dropped, and counted.
  sandbox twice_box;
  testing::archive_writer twice;
  twice.add("a.txt", "one").add("b.txt", "b").add("a.txt", "two");
  extracted_base named_twice(twice_box, twice.build());
  named_twice.remove("D/a.txt");
  const result both = named_twice.pack({"--drop-missing", "-n"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "drop\ta.txt\ndrop\ta.txt\n");
  EXPECT_EQ(both.err, "Dropped entry 2 (a.txt): a.txt is missing\nDropped entry 0 (a.txt): a.txt is missing\n"
                      "would keep 1 entry, replace 0, drop 2, add 0 and leave out 0 files; nothing was written\n");
}

// --progress draws extraction's line on a terminal: the base's entries as
// they are decided, then, once they are known, the new files as they are
// packed, so that the last line drawn counts both; a dry run's too.
// Elsewhere there is none.
TEST(Rebuild, ProgressOnATerminal) {
  if (target_windows) GTEST_SKIP() << "a console is no pseudo-terminal";
  testing::archive_writer w;
  for (int i = 0; i < 50; ++i) w.add("f" + std::to_string(i), std::string(100 * 1024, 'x'));
  for (const bool terminal : {true, false}) {
    for (const bool dry : {false, true}) {
      SCOPED_TRACE(std::string(dry ? "a dry run" : "a rebuild") + (terminal ? " on a terminal" : ""));
      sandbox box;
      extracted_base base(box, w.build());
      ASSERT_EQ(base.first.status, 0);
      base.put("f3", "edited");
      base.put("new1", std::string(100 * 1024, 'n'));
      base.put("new2", std::string(100 * 1024, 'n'));
      if (terminal) box.put_stderr_on_terminal();
      const result r = base.pack(dry ? std::vector<std::string>{"--progress", "-n"} : std::vector<std::string>{"--progress"});
      EXPECT_EQ(r.status, 0);
      const std::string counts =
          dry ? "would keep 49 entries, replace 1, drop 0, add 2 and leave out 0 files; nothing was written\n" : "";
      if (!terminal) {
        EXPECT_EQ(r.err, counts);
        continue;
      }
      const std::size_t drawn = r.err.rfind("\r100% 52/52 entries, 5.1/5.1 MiB");
      ASSERT_NE(drawn, std::string::npos) << r.err;
      EXPECT_LT(r.err.find(" entries, "), drawn) << "drawn before the end too";
      // Cleared at the end, before the dry run's counts (a terminal shows
      // "\n" as "\r\n").
      const std::string shown = dry ? counts.substr(0, counts.size() - 1) + "\r\n" : "";
      const std::size_t end = r.err.find('\r', drawn + 1);
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(r.err.find_first_not_of(' ', end + 1), r.err.size() - shown.size() - 1) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - shown.size()), shown);
    }
  }
}

// A pattern that matched no path of the base's outputs (or, for an entry
// with none, its name) nor any file of DIR is named at the end, as
// extraction names it: an include makes the status 1, an exclude leaves it.
// Letter case counts as DIR's file system compares names.
TEST(Rebuild, PatternsThatMatchNothingAreNamed) {
  sandbox box;
  testing::archive_writer w;
  w.add("readme.txt", "read me").add("cg\\a.txt", "a");
  w.add_record({w.put(std::string("far.bin", 8)), 8, 3000, 100});  // skipped: no output, only a name
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 1);
  base.remove("D/readme.txt");  // a base output with no file
  base.put("new.txt", "new");
  const std::string missed = "pelorin: no entry matches the include pattern 'cg/tilte.txt'\n";
  const std::string kept = "Kept entry 0 (readme.txt) as stored: readme.txt is missing\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* ignore_case;  // PELORIN_NAMES_IGNORE_CASE: "1", "0", or "" for what DIR's file system does
    std::string err;
    int status;
  } cases[] = {
      {"an include with a typo", {"-i", "cg/tilte.txt"}, "", missed, 1},
      {"an exclude that matched nothing", {"-i", "cg/a.txt", "-x", "vf"}, "",
       "pelorin: no entry matches the exclude pattern 'vf'\n", 0},
      {"a base output whose file is gone", {"-i", "readme.txt"}, "", kept, 1},
      {"a new file", {"-i", "new.txt"}, "", "", 0},
      {"a skipped entry's name", {"-i", "far.bin"}, "", "", 0},
      {"letter case, where DIR ignores it", {"-i", "README.TXT"}, "1", kept, 1},
      {"letter case, where it counts", {"-i", "README.TXT"}, "0",
       "pelorin: no entry matches the include pattern 'README.TXT'\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    box.set_environment("PELORIN_NAMES_IGNORE_CASE", c.ignore_case);
    const result r = base.pack(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  box.set_environment("PELORIN_NAMES_IGNORE_CASE", "");
  const result alone = box.run_args({"--create", "D", "-o", "alone.ykc", "-i", "cg/tilte.txt"});
  EXPECT_EQ(alone.err, missed);
  EXPECT_EQ(alone.status, 1);
}

// Files that the system or an editor leaves are left out and counted in
// one line, with the status unchanged; -v names each. A broad -i does not
// take them, one that names such a file does, with letter case as DIR's
// file system compares names.
TEST(Rebuild, FilesTheSystemOrAnEditorLeaves) {
  sandbox box;
  const char* leftovers[] = {"#keep.txt#", "$RECYCLE.BIN/S-1-5/a.txt", ".DS_Store", "._keep.txt", ".keep.txt.swp",
                             ".~lock.keep.txt#", "4913", "Thumbs.db", "__MACOSX/._keep.txt", "cg/thumbs.db",
                             "notes.txt~"};
  for (const char* dir : {"D", "D/$RECYCLE.BIN", "D/$RECYCLE.BIN/S-1-5", "D/__MACOSX", "D/cg"}) {
    ASSERT_EQ(::mkdir((box.work() + "/" + dir).c_str(), 0777), 0);
  }
  for (const char* name : leftovers) write_file(box.work() + "/D/" + name, name);
  write_file(box.work() + "/D/keep.txt", "keep");
  write_file(box.work() + "/D/cg/a.txt", "a");
  const std::string why = ": the system or an editor leaves such files\n";
  const auto counted = [](int n) {
    return "pelorin: left out " + std::to_string(n) + (n == 1 ? " file" : " files") +
           " that the system or an editor leaves (-v names each; -i with its name takes one)\n";
  };
  const auto archive = [](std::vector<const char*> names) {
    testing::archive_writer want;
    for (const char* name : names) {
      std::string stored = name;
      std::replace(stored.begin(), stored.end(), '/', '\\');
      want.add(stored, std::string(name) == "keep.txt" ? "keep" : std::string(name) == "cg/a.txt" ? "a" : name);
    }
    return want.build();
  };
  std::string named;
  for (const char* name : leftovers) named += "Left out " + shown_path(name) + why;
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* ignore_case;  // PELORIN_NAMES_IGNORE_CASE
    std::string err;
    std::string out;
    std::vector<const char*> packed;
  } cases[] = {
      {"all left out", {}, "", counted(11), "", {"cg/a.txt", "keep.txt"}},
      {"-v names each", {"-v"}, "", named + counted(11), shown_path("cg/a.txt") + "\nkeep.txt\n", {"cg/a.txt", "keep.txt"}},
      {"a broad -i", {"-i", "cg/**"}, "", counted(1), "", {"cg/a.txt"}},
      {"-i with a name, where case counts", {"-i", "Thumbs.db", "-i", "keep.txt"}, "0", "", "",
       {"Thumbs.db", "keep.txt"}},
      {"-i with a name, where case is ignored", {"-i", "Thumbs.db", "-i", "keep.txt"}, "1", "", "",
       {"Thumbs.db", "cg/thumbs.db", "keep.txt"}},
      {"-i with a path", {"-i", "__MACOSX/._keep.txt", "-i", "cg"}, "", counted(1), "",
       {"__MACOSX/._keep.txt", "cg/a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    box.set_environment("PELORIN_NAMES_IGNORE_CASE", c.ignore_case);
    std::vector<std::string> args = {"--create", "D", "-o", "new.ykc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const result r = box.run_args(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.files.at("new.ykc") == archive(c.packed));
  }
}

// -o makes the new archive's directories as extraction makes its -o, and
// names a directory given in its place.
TEST(Rebuild, WhereTheNewArchiveGoes) {
  sandbox box;
  ASSERT_EQ(::mkdir((box.work() + "/D").c_str(), 0777), 0);
  write_file(box.work() + "/D/a.txt", "a");
  const result made = box.run_args({"--create", "D", "-o", "sub/deeper/new.ykc"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.files.count("sub/deeper/new.ykc"), 1u);
  for (const std::string where : {"out/", "D"}) {
    const result r = box.run_args({"--create", "D", "-o", where});
    EXPECT_EQ(r.status, 255) << where;
    EXPECT_EQ(r.err, "Could not write " + where + " (it names a directory, not an archive)\n") << where;
    EXPECT_EQ(r.files.count("out/"), 0u) << where;
  }
}

// What stands at NEW and is no regular file is refused, never replaced: a
// link (its target left alone too) or a pipe. A regular file is replaced.
TEST(Rebuild, NewThatIsNoRegularFileIsRefused) {
  if (target_windows) GTEST_SKIP() << "links and pipes made on this side";
  const struct {
    const char* what;
    std::function<void(const sandbox&)> prepare;
    tree left;  // besides D/
    std::string err;
  } cases[] = {
      {"a link to a file outside",
       [](const sandbox& box) {
         write_file(box.root() + "/target.ykc", "target");
         ASSERT_EQ(::symlink("../target.ykc", (box.work() + "/new.ykc").c_str()), 0);
       },
       {{"new.ykc@", "../target.ykc"}}, "Could not write new.ykc (it is a symbolic link)\n"},
      {"a dangling link", [](const sandbox& box) { ASSERT_EQ(::symlink("missing", (box.work() + "/new.ykc").c_str()), 0); },
       {{"new.ykc@", "missing"}}, "Could not write new.ykc (it is a symbolic link)\n"},
      {"a pipe", [](const sandbox& box) { ASSERT_EQ(::mkfifo((box.work() + "/new.ykc").c_str(), 0666), 0); },
       {{"new.ykc", ""}}, "Could not write new.ykc (it is not a regular file)\n"},
  };
  for (const auto& c : cases) {
    sandbox box;
    ASSERT_EQ(::mkdir((box.work() + "/D").c_str(), 0777), 0);
    write_file(box.work() + "/D/a.txt", "a");
    c.prepare(box);
    const result r = box.run_args({"--create", "D", "-o", "new.ykc"});
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    tree want = c.left;
    want.insert({{"D/", ""}, {"D/a.txt", "a"}});
    EXPECT_EQ(r.files, want) << c.what;
  }
}

}  // namespace
}  // namespace pelorin::e2e
