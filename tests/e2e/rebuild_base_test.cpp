// The rebuild and what the base archive holds: damaged entries, containers,
// an extraction that stopped early, the header's table fields, bases that
// are no archive and bases far larger than what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rebuild_support.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

// A path as an archive stores it: '\\' between its components.
std::string stored_name(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// What the rebuild says of entry `i`, whose file at `path` was deleted.
std::string kept_missing(int i, const std::string& path) {
  return "Kept entry " + std::to_string(i) + " (" + stored_name(path) + ") as stored: " + shown_path(path) +
         " is missing\n";
}

// The edited tree packed says `err` with status 1, and the new archive
// extracts to `expected`.
void expect_packed_as_edited(extracted_base& base, const std::string& err, const tree& expected) {
  const result edited = base.pack();
  EXPECT_EQ(edited.status, 1);
  EXPECT_EQ(edited.err, err);
  const result again = base.extract_new();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(below(again.files, "E/") == expected) << "the new archive does not give the edited tree";
}

// An entry that extraction skips because a range of it lies outside the
// base stays skipped, with the same message, when the new archive is long
// enough to hold that range: a name, a data block, a container's image.
TEST(RebuildBase, WhatExtractionSkipsStaysSkippedWhenTheArchiveGrows) {
  for (const bool compact : {false, true}) {
    sandbox box;
    testing::archive_writer w;
    w.add("a.txt", "alpha");
    w.add_record({5000, 6, 24, 1});  // its name lies past the end
    const std::uint32_t far_name = w.put(std::string("far.bin", 8));
    w.add_record({far_name, 8, 3000, 100});  // its data does
    // The second image lies outside the container, which grows.
    w.add("cg\\c.ykg", testing::make_container_header(56, 4, 1500, 10) + "BMxx");
    extracted_base base(box, w.build());
    ASSERT_EQ(base.first.status, 1);
    ASSERT_EQ(base.first.err,
              "Skipped entry 1: name lies outside the archive\n"
              "Skipped entry 2 (far.bin): data lies outside the archive\n"
              "Skipped entry 3 (cg\\c.ykg): second image lies outside the entry\n");
    base.put("a.txt", std::string(6000, 'a'));
    base.put("cg/c.ykg", "BM" + std::string(3000, 'c'));
    const result made = base.pack(compact ? std::vector<std::string>{"--compact"} : std::vector<std::string>{});
    EXPECT_EQ(made.status, 0) << made.err;
    const result again = base.extract_new();
    EXPECT_EQ(again.status, 1) << compact;
    EXPECT_EQ(again.err, base.first.err) << compact;
    EXPECT_EQ(below(again.files, "E/"), below(made.files, "D/")) << compact;
  }
}

// Images that overlap: the second begins four bytes before the first, so
// the first's repair rewrites bytes inside the second. Editing the first
// leaves the second as extraction gave it.
TEST(RebuildBase, OverlappingImagesKeepWhatExtractionGave) {
  sandbox box;
  testing::archive_writer w;
  const std::string first = disguised_png("the first image");
  const auto length = static_cast<std::uint32_t>(first.size());
  w.add("c.ykg", testing::make_container_header(60, length, 56, 4 + length) + "BMxx" + first);
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 0);
  ASSERT_EQ(base.first.files.at("D/c_m.bmp"), "BMxx" + png_bytes("the first image"));
  base.put("c.png", png_bytes("edited"));
  const result made = base.pack();
  EXPECT_EQ(made.status, 0) << made.err;
  const result again = base.extract_new();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(below(again.files, "E/"), below(made.files, "D/"));
}

// One image of a container emptied, deleted or edited, each beside an
// earlier entry that gives the second image's path; and a plain entry's
// file emptied, which only an image refuses.
TEST(RebuildBase, ContainerImagesEmptiedOrDeleted) {
  struct image_case {
    const char* what;
    std::function<void(extracted_base&)> edit;
    std::vector<std::string> args;
    int status;
    std::string err;
    bool same_as_base;  // else: extracting NEW gives `files`
    tree files;
  };
  const std::string edited = png_bytes("edited");
  const image_case cases[] = {
      {"the second image emptied", [](extracted_base& b) { b.put("c_m.bmp", ""); }, {}, 1,
       "Kept entry 1 (c.ykg) as stored: c_m.bmp is empty\n", true, {}},
      {"the first edited, the second emptied",
       [&](extracted_base& b) {
         b.put("c.png", edited);
         b.put("c_m.bmp", "");
       },
       {}, 1, "Kept the image c_m.bmp of entry 1 (c.ykg) as stored: the file is empty\n", false,
       {{"c.png", edited}, {"c_m.bmp", bmp_bytes()}, {"p.txt", "plain"}}},
      {"both emptied, dropped",
       [](extracted_base& b) {
         b.put("c.png", "");
         b.put("c_m.bmp", "");
       },
       {"--drop-missing"}, 1, "Dropped entry 1 (c.ykg): c.png is empty\n", false,
       {{"c_m.bmp", "the earlier entry"}, {"p.txt", "plain"}}},
      {"the first edited, the second deleted",
       [&](extracted_base& b) {
         b.put("c.png", edited);
         b.remove("D/c_m.bmp");
       },
       {}, 0, "", false, {{"c.png", edited}, {"c_m.bmp", bmp_bytes()}, {"p.txt", "plain"}}},
      {"the second deleted alone", [](extracted_base& b) { b.remove("D/c_m.bmp"); }, {}, 0, "", true, {}},
      {"a plain entry's file emptied: stored empty", [](extracted_base& b) { b.put("p.txt", ""); }, {}, 0, "", false,
       {{"c.png", png_bytes("one")}, {"c_m.bmp", bmp_bytes()}, {"p.txt", ""}}},
  };
  for (const image_case& c : cases) {
    sandbox box;
    testing::archive_writer w;
    w.add("c_m.bmp", "the earlier entry");
    w.add("c.ykg", testing::make_container(disguised_png("one"), bmp_bytes()));
    w.add("p.txt", "plain");
    extracted_base base(box, w.build());
    ASSERT_EQ(base.first.status, 0);
    c.edit(base);
    const result made = base.pack(c.args);
    EXPECT_EQ(made.status, c.status) << c.what;
    EXPECT_EQ(made.err, c.err) << c.what;
    if (c.same_as_base) {
      EXPECT_TRUE(made.files.at("new.ykc") == base.bytes) << c.what;
    } else {
      EXPECT_EQ(below(base.extract_new().files, "E/"), c.files) << c.what;
    }
  }
}

// Extraction stops at an entry that needs a directory where a file is, or
// the other way round: what it never wrote is kept as stored, and nothing
// new can come after it.
TEST(RebuildBase, AfterAnExtractionThatStopped) {
  struct stop_case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::uint32_t stops_at;
  };
  const stop_case cases[] = {
      {"a directory, then a file of its name", {{"d\\x.bin", "x"}, {"d", "a file"}}, 1},
      {"a name again after the stop", {{"dup", "one"}, {"c", "a file"}, {"c\\y", "y"}, {"dup", "two"}}, 2},
  };
  for (const stop_case& c : cases) {
    sandbox box;
    testing::archive_writer w;
    for (const auto& [name, data] : c.entries) w.add(name, data);
    extracted_base base(box, w.build());
    ASSERT_EQ(base.first.status, 255) << c.what;
    const result same = base.pack();
    EXPECT_EQ(same.status, 0) << c.what;
    EXPECT_EQ(same.err, "") << c.what;
    EXPECT_TRUE(same.files.at("new.ykc") == base.bytes) << c.what;

    base.put("new.txt", "new");
    const result added = base.pack();
    EXPECT_EQ(added.status, 1) << c.what;
    EXPECT_EQ(added.err, "Left out new.txt: extraction stops at entry " + std::to_string(c.stops_at) +
                             ", before any new entry\n")
        << c.what;
    EXPECT_TRUE(added.files.at("new.ykc") == base.bytes) << c.what;
  }
}

// --drop-missing and what extraction could not write. Dropping the entry
// whose file stood where a directory must go moves the point where
// extraction stops: extraction of NEW writes the entries after it as the
// base stores them, and the new file left out for the stop comes in with
// the next rebuild. An entry skipped whole gave no file and is never
// dropped; one damaged but with a file is, and its damage goes with it.
TEST(RebuildBase, DropMissingAndWhatExtractionCouldNotWrite) {
  sandbox box;
  testing::archive_writer w;
  w.add("a.txt", "a").add("x", "in the way").add("x\\y.txt", "y").add("c.txt", "c");
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 255);
  base.remove("D/x");
  base.put("new.txt", "new");
  const result dropped = base.pack({"--drop-missing"});
  EXPECT_EQ(dropped.status, 1);
  EXPECT_EQ(dropped.err, "Dropped entry 1 (x): x is missing\n"
                         "Left out new.txt: extraction stops at entry 2, before any new entry\n");
  const result again = base.extract_new();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(below(again.files, "E/"), (tree{{"a.txt", "a"}, {"x/", ""}, {"x/y.txt", "y"}, {"c.txt", "c"}}));
  write_file(box.work() + "/E/new.txt", "new");
  const result next = box.run_args({"--create", "E", "-o", "next.ykc", "--base", "new.ykc"});
  EXPECT_EQ(next.status, 0) << next.err;
  const result last = box.run_args({"-l", "next.ykc"});
  EXPECT_NE(last.out.find("\tnew.txt\n"), std::string::npos) << last.out;

  sandbox damaged_box;
  testing::archive_writer d;
  d.add("a.txt", "a");
  d.add_record({d.put(std::string("far.bin", 8)), 8, 3000, 100});  // skipped whole
  d.add("cg\\c.ykg", testing::make_container_header(56, 4, 1500, 10) + "BMxx");  // one image outside
  extracted_base damaged(damaged_box, d.build());
  ASSERT_EQ(damaged.first.err,
            "Skipped entry 1 (far.bin): data lies outside the archive\n"
            "Skipped entry 2 (cg\\c.ykg): second image lies outside the entry\n");
  damaged.remove("D/cg/c.ykg");
  const result gone = damaged.pack({"--drop-missing"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "Dropped entry 2 (cg\\c.ykg): " + shown_path("cg/c.ykg") + " is missing\n");
  const result left = damaged.extract_new();
  EXPECT_EQ(left.status, 1);
  EXPECT_EQ(left.err, "Skipped entry 1 (far.bin): data lies outside the archive\n");
}

// A base shorter than the header is no archive: refused, naming it.
TEST(RebuildBase, ABaseShorterThanTheHeaderIsRefused) {
  for (const bool compact : {false, true}) {
    sandbox box;
    write_file(box.root() + "/b.ykc", "too short");
    ASSERT_EQ(::mkdir((box.work() + "/D").c_str(), 0777), 0);
    write_file(box.work() + "/D/a.txt", "a file");
    std::vector<std::string> args = {"--create", "D", "-o", "new.ykc", "--base", "../b.ykc"};
    if (compact) args.push_back("--compact");
    const result r = box.run_args(args);
    EXPECT_EQ(r.status, 255) << compact;
    EXPECT_EQ(r.err, "Could not read ../b.ykc (it is too short to be an archive)\n") << compact;
    EXPECT_EQ(r.files.count("new.ykc"), 0u) << compact;
  }
}

// An entry whose data is the header's table fields keeps its bytes when
// the table moves.
TEST(RebuildBase, AnEntryOverTheTableFieldsKeepsItsBytes) {
  sandbox box;
  testing::archive_writer w;
  const std::uint32_t name = w.put(std::string("fields.bin", 11));
  w.add_record({name, 11, 12, 16});  // bytes 12 to 27: the table's offset and length inside
  w.add("a.txt", "alpha");
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 0);
  base.put("a.txt", "ALPHA, longer now");
  const result made = base.pack();
  EXPECT_EQ(made.status, 0) << made.err;
  const result again = base.extract_new();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(below(again.files, "E/"), below(made.files, "D/"));
}

// A stored name is kept whole, however long its record says it is: one
// that ends within the 4,096 bytes extraction reads, with more after its
// zero, and one that does not (extraction skips it). Moved by --compact,
// or past an edit that grows the archive, each keeps every byte.
TEST(RebuildBase, LongNamesAreKeptWhole) {
  std::string ended = std::string("a.txt", 6) + std::string(5000, 'n');
  const std::string unended(6000, 'u');
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "--compact" : "appended");
    sandbox box;
    testing::archive_writer w;
    const std::uint32_t data = w.put("alpha");
    w.add_record({w.put(ended), static_cast<std::uint32_t>(ended.size()), data, 5});
    w.add_record({w.put(unended), static_cast<std::uint32_t>(unended.size()), data, 5});
    w.add("b.txt", "beta");
    extracted_base base(box, w.build());
    ASSERT_EQ(base.first.err, "Skipped entry 1: name is longer than 4095 bytes\n");
    base.put("b.txt", "beta, longer now");
    const result made = base.pack(compact ? std::vector<std::string>{"--compact"} : std::vector<std::string>{});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string& out = made.files.at("new.ykc");
    const std::uint32_t table = u32_at(out, 16);
    for (const auto& [i, name] : {std::pair<int, const std::string&>{0, ended}, {1, unended}}) {
      const std::size_t record = table + 20 * static_cast<std::size_t>(i);
      EXPECT_EQ(u32_at(out, record + 4), name.size()) << i;
      EXPECT_EQ(out.substr(u32_at(out, record), name.size()), name) << i;
    }
    const result again = base.extract_new();
    EXPECT_EQ(again.err, base.first.err);
    EXPECT_EQ(below(again.files, "E/"), below(made.files, "D/"));
  }
}

// --compact of a base whose 100,000 records share one name and 45 KB of
// data: the new archive shares them too, instead of passing 4 GiB.
TEST(RebuildBase, CompactKeepsSharedRangesShared) {
  sandbox box;
  testing::archive_writer w;
  const std::uint32_t name = w.put(std::string("shared.bin", 11));
  const std::uint32_t data = w.put(std::string(45000, 's'));
  for (int i = 0; i < 100000; ++i) w.add_record({name, 11, data, 45000});
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 0);
  const result made = base.pack({"--compact"});
  EXPECT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.files.count("new.ykc"), 1u);
  EXPECT_LT(made.files.at("new.ykc").size(), base.bytes.size());
  const result again = base.extract_new();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(below(again.files, "E/"), below(made.files, "D/"));
}

// Enough files that several threads compare them, a batch while the walk
// gathers the next: pictures whose signature was put back, some larger
// than the walk's window hands on and read from the base again, beside
// small files edited, deleted and left alone. Unchanged, the base comes
// back byte for byte; edited, every message comes in table order, and the
// new archive extracts to the edited tree.
TEST(RebuildBase, ManyFilesAreComparedAndDecidedInTableOrder) {
  testing::archive_writer w;
  constexpr int entries = 1200;
  const auto big_name = [](int i) { return "big/b" + std::to_string(i) + ".png"; };
  const auto small_name = [](int i) { return "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < entries; ++i) {
    if (i % 10 == 0) {
      // 300 KiB or 200 KiB, the signature past the first piece compared.
      const std::size_t size = (i % 20 == 0 ? 300u : 200u) * 1024;
      w.add("big\\b" + std::to_string(i) + ".ykg", disguised_png(std::string(size, static_cast<char>('a' + i % 26))));
    } else {
      w.add(stored_name(small_name(i)), "entry " + std::to_string(i));
    }
  }
  sandbox box;
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 0);
  const result same = base.pack();
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(read_file(box.work() + "/new.ykc") == base.bytes) << "an unchanged tree gives another archive";

  tree expected = below(base.first.files, "D/");
  std::string err;
  for (int i = 0; i < entries; ++i) {
    if (i % 30 == 0) {
      // Stored as it is, under its stored name, which it comes back as.
      base.put(big_name(i), "no picture now " + std::to_string(i));
      expected.erase(big_name(i));
      expected["big/b" + std::to_string(i) + ".ykg"] = "no picture now " + std::to_string(i);
      err += shown_path(big_name(i)) + " is no longer a PNG; stored as it is\n";
    } else if (i % 10 != 0 && i % 13 == 2) {
      base.remove("D/" + small_name(i));
      err += kept_missing(i, small_name(i));
    } else if (i % 10 != 0 && i % 7 == 1) {
      base.put(small_name(i), "edited " + std::to_string(i));
      expected[small_name(i)] = "edited " + std::to_string(i);
    }
  }
  expect_packed_as_edited(base, err, expected);
}

// Small files edited or deleted, few or almost all of them: the entries
// whose files are not plainly unchanged are decided after the walk, and
// where there are more of them than it holds back, by a second walk. Either
// way each message comes in table order, and the new archive extracts to
// the edited tree.
TEST(RebuildBase, FewOrMostFilesChanged) {
  constexpr int entries = 2400;
  const auto name = [](int i) { return "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"; };
  testing::archive_writer w;
  for (int i = 0; i < entries; ++i) w.add(stored_name(name(i)), "entry " + std::to_string(i));
  for (const int every : {1, 5}) {
    SCOPED_TRACE("every " + std::to_string(every) + " files changed");
    sandbox box;
    extracted_base base(box, w.build());
    ASSERT_EQ(base.first.status, 0);
    tree expected = below(base.first.files, "D/");
    std::string err;
    for (int i = 0; i < entries; i += every) {
      if (i % 11 == 3) {
        base.remove("D/" + name(i));
        err += kept_missing(i, name(i));
      } else {
        base.put(name(i), "edited " + std::to_string(i));
        expected[name(i)] = "edited " + std::to_string(i);
      }
    }
    expect_packed_as_edited(base, err, expected);
  }
}

// The rebuild's memory follows what extraction needs, not the count of
// the base's records: half a million records of one name and one byte, packed
// unchanged and with an edit, within an address space that a copy of each
// record's plan (as the rebuild once kept) would not fit in.
TEST(RebuildBase, MemoryDoesNotGrowWithEachRecordsPlan) {
#if defined(PELORIN_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  if (target_windows || emulated) GTEST_SKIP() << "Wine and emulators need more address space than the limit";
  sandbox box;
  testing::archive_writer w;
  const std::uint32_t name = w.put(std::string("one.bin", 8));
  const std::uint32_t data = w.put("1");
  for (int i = 0; i < 500000; ++i) w.add_record({name, 8, data, 1});
  extracted_base base(box, w.build());
  ASSERT_EQ(base.first.status, 0);
  box.limit_address_space(128u << 20);
  const result same = base.pack();
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(read_file(box.work() + "/new.ykc") == base.bytes);
  base.put("one.bin", "2");
  const result edited = base.pack();
  EXPECT_EQ(edited.status, 0) << edited.err;
}

// A base of 4 GiB or more with nothing changed is the new archive byte for
// byte. The copy is written in full (4 GiB of disk), so the test runs only
// where PELORIN_LONG_TESTS is set, as CI sets it.
TEST(RebuildBase, AnUnchangedBaseOfFourGiB) {
  if (std::getenv("PELORIN_LONG_TESTS") == nullptr) GTEST_SKIP() << "set PELORIN_LONG_TESTS to run it";
  if (target_windows || emulated) GTEST_SKIP() << "4 GiB through Wine or an emulator takes too long";
  sandbox box;
  const std::string path = box.root() + "/b.ykc";
  testing::archive_writer w;
  w.add("a.txt", "alpha");
  const std::string head = w.build();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
  ::close(fd);
  ASSERT_EQ(box.run_args({"-o", "D", "../b.ykc"}).status, 0);
  const result r = box.run_args({"--create", "D", "-o", "new.ykc", "--base", "../b.ykc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(::stat((box.work() + "/new.ykc").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{1} << 32);
}

}  // namespace
}  // namespace pelorin::e2e
