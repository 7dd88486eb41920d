// Archives with enough entries that they are written by several threads at
// once: the result must be that of writing them one by one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

using testing::archive_writer;

std::string file_name(int i) { return "f" + std::to_string(i); }

TEST(ManyEntries, MessagesAndDuplicatesComeOutInTableOrder) {
  archive_writer archive;
  tree expected;
  std::string err;
  std::string last_dup;
  for (int i = 0; i < 600; ++i) {
    const std::string data = "entry " + std::to_string(i);
    std::string name = "d" + std::to_string(i % 7) + "\\" + file_name(i) + ".txt";
    if (i % 50 == 25) {
      name = "..\\bad" + std::to_string(i);
      err += "Skipped entry " + std::to_string(i) + " (" + name + "): name has a .. component\n";
    } else if (i % 100 == 60) {
      name = "\\abs" + std::to_string(i);
      err += "Entry " + std::to_string(i) + " (" + name + ") has an absolute name, written as abs" +
             std::to_string(i) + "\n";
      expected["abs" + std::to_string(i)] = data;
    } else if (i % 30 == 0 || i % 30 == 1) {
      // Written again and again: the last one stays. DUP.TXT is another
      // file here; where letter case does not count, the two are one file
      // with the later entry's bytes (its name's case is the file system's
      // business, and is compared below without it).
      name = i % 30 == 0 ? "dup.txt" : "DUP.TXT";
      expected[target_windows ? "dup.txt" : name] = data;
      // Where they are one file, each is said to write over the other's.
      if (target_windows && !last_dup.empty() && last_dup != name) {
        err += "Entry " + std::to_string(i) + " (" + name + ") is written over an earlier entry's file: this file " +
               "system takes " + name + " and that entry's name for one\n";
      }
      last_dup = name;
    } else {
      expected["d" + std::to_string(i % 7) + "/"] = "";
      expected["d" + std::to_string(i % 7) + "/" + file_name(i) + ".txt"] = data;
    }
    archive.add(name, data);
  }
  sandbox box;
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, err);
  tree files = r.files;
  if (target_windows && files.count("DUP.TXT") != 0) {
    files["dup.txt"] = files["DUP.TXT"];
    files.erase("DUP.TXT");
  }
  EXPECT_EQ(files, expected);
}

// More entries than the plan holds at once: what is written and printed
// early is let go, and the result is still that of one entry after another.
TEST(ManyEntries, MoreEntriesThanThePlanHoldsAtOnce) {
  archive_writer archive;
  tree expected;
  std::string err;
  for (int i = 0; i < 40000; ++i) {
    const std::string data = std::to_string(i);
    std::string name = "d" + std::to_string(i / 1000) + "\\" + file_name(i);
    if (i % 997 == 500) {
      name = "..\\" + name;
      err += "Skipped entry " + std::to_string(i) + " (" + name + "): name has a .. component\n";
    } else if (i % 1000 == 999) {
      name = "last.txt";  // the last of these wins
      expected[name] = data;
    } else {
      expected["d" + std::to_string(i / 1000) + "/"] = "";
      expected["d" + std::to_string(i / 1000) + "/" + file_name(i)] = data;
    }
    archive.add(name, data);
  }
  sandbox box;
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.files, expected);
}

struct conflict_case {
  const char* what;
  std::string early_name;  // entry 10
  std::string late_name;   // entry 200
  std::string err;
};

// An entry that needs a directory where an earlier one wrote a file, or the
// other way round, stops the run there: nothing after it is written or said.
TEST(ManyEntries, FileAndDirectoryConflictStopsTheRunAtThatEntry) {
  const conflict_case cases[] = {
      {"a directory where a file is", "x", "x\\y", "Could not create directory x (File exists)\n"},
      {"a file where a directory is", "x\\y", "x", "Could not open x (Is a directory)\n"},
  };
  // Thousands of entries follow the conflict, and the run is made again and
  // again: if anything after the conflict could start before it failed,
  // some run would show it.
  for (const conflict_case& c : cases) {
    archive_writer archive;
    tree expected;
    for (int i = 0; i < 4000; ++i) {
      std::string name = i == 10 ? c.early_name : i == 200 ? c.late_name : i == 300 ? "..\\never" : file_name(i);
      archive.add(name, "entry " + std::to_string(i));
      if (i < 200 && i != 10) expected[file_name(i)] = "entry " + std::to_string(i);
    }
    if (c.early_name == "x") {
      expected["x"] = "entry 10";
    } else {
      expected["x/"] = "";
      expected["x/y"] = "entry 10";
    }
    const std::string bytes = archive.build();
    for (int run = 0; run < 10; ++run) {
      sandbox box;
      const result r = box.run(bytes);
      EXPECT_EQ(r.status, 255) << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
      EXPECT_EQ(r.files, expected) << c.what << ", run " << run;
      if (::testing::Test::HasFailure()) break;
    }
  }
}

TEST(ManyEntries, FailedWriteStopsTheRunAndKeepsEveryEarlierFile) {
  // Entry 99 is large, so that the failure at 150 comes while the messages
  // before it still wait to be printed.
  const auto data_of = [](int i) {
    return std::string(i == 99 ? 20u << 20 : i == 150 ? 22u << 20 : 1000u + i, 'a' + i % 26);
  };
  archive_writer archive;
  for (int i = 0; i < 400; ++i) archive.add(i == 100 ? "..\\skipped" : file_name(i), data_of(i));
  sandbox box;
  // Entry 150 is the one file larger than the run may write.
  box.limit_file_size(21u << 20);
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 255);
  // What the entries before the failing one said comes before its failure.
  EXPECT_EQ(r.err,
            "Skipped entry 100 (..\\skipped): name has a .. component\n"
            "Could not write f150 (" + file_too_large + ")\n");
  EXPECT_EQ(r.files.count("f150"), 0u) << "nothing is left of the failed output";
  for (int i = 0; i < 400; ++i) {
    if (i == 100 || i == 150) continue;
    const auto it = r.files.find(file_name(i));
    if (i < 150) {
      ASSERT_NE(it, r.files.end()) << file_name(i);
    }
    // A later entry may have been written while the failing one was; if it
    // is there, it is whole.
    if (it != r.files.end()) {
      // The snapshot knows a file over 1 MiB by its size.
      EXPECT_TRUE(i == 99 ? it->second.rfind("<20971520 bytes", 0) == 0 : it->second == data_of(i)) << file_name(i);
    }
  }
}

// The failure comes at once (a directory stands where entry 150 goes) while
// entry 99, far larger than everything after it, is still being copied: the
// skip message of entry 100 waits for it, and the failure waits behind that.
TEST(ManyEntries, WhatCameBeforeAFailureIsPrintedBeforeIt) {
  archive_writer archive;
  for (int i = 0; i < 400; ++i) {
    archive.add(i == 100 ? "..\\skipped" : file_name(i), std::string(i == 99 ? 64u << 20 : 100u, 'a' + i % 26));
  }
  sandbox box;
  ASSERT_EQ(::mkdir((box.work() + "/f150").c_str(), 0777), 0);
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "Skipped entry 100 (..\\skipped): name has a .. component\n"
            "Could not open f150 (Is a directory)\n");
  EXPECT_EQ(r.files.at("f99").rfind("<67108864 bytes", 0), 0u);
  for (int i = 0; i < 150; ++i) {
    if (i != 99 && i != 100) {
      EXPECT_EQ(r.files.count(file_name(i)), 1u) << file_name(i);
    }
  }
}

// Only a few threads write in one directory at once, and the others go on
// to later entries elsewhere. Here the walk runs far ahead of the few
// writers of one directory with 2,000 entries, to an entry after them that
// fails at once (a directory stands where it goes): the run still stops only
// after every one of the 2,000 is written.
TEST(ManyEntries, EntriesLeftForABusyDirectoryAreWrittenBeforeALaterFailure) {
  constexpr int in_one_directory = 2000;
  archive_writer archive;
  for (int i = 0; i < in_one_directory + 400; ++i) {
    archive.add(i < in_one_directory ? "a\\" + file_name(i) : file_name(i), "entry " + std::to_string(i));
  }
  sandbox box;
  const std::string failing = file_name(in_one_directory);
  ASSERT_EQ(::mkdir((box.work() + "/" + failing).c_str(), 0777), 0);
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Could not open " + failing + " (Is a directory)\n");
  int missing = 0;
  for (int i = 0; i < in_one_directory; ++i) missing += r.files.count("a/" + file_name(i)) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0);
}

// A large entry and a small one of the same name, among enough others that
// several threads write: the small one comes later and wins, however long
// the large one takes.
TEST(ManyEntries, LaterEntryOfTheSameNameWinsOverALargerEarlierOne) {
  archive_writer archive;
  tree expected;
  for (int i = 0; i < 300; ++i) {
    if (i == 20 || i == 40) {
      archive.add("same.bin", std::string(i == 20 ? 40u << 20 : 10u, static_cast<char>('A' + i % 26)));
    } else {
      archive.add(file_name(i), "entry " + std::to_string(i));
      expected[file_name(i)] = "entry " + std::to_string(i);
    }
  }
  expected["same.bin"] = std::string(10, static_cast<char>('A' + 40 % 26));
  sandbox box;
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.files, expected);
}

struct run_case {
  const char* what;
  std::vector<std::string> options;
  std::function<void(sandbox&)> prepare;  // before the run
  std::vector<std::string> run;           // the bytes of each entry named same.txt, one after another
  std::optional<std::string> same;        // what same.txt holds afterwards, if it is there
  std::function<std::string(int first)> err;  // given the index of the run's first entry
  int status;
};

// Entries of one name, one right after another, among enough others that
// several threads write: each ends as it would if they were written one by
// one, whatever ends the last of them.
TEST(ManyEntries, RunsOfOneNameEndAsEntryAfterEntry) {
  constexpr int before = 40, after = 40;
  const run_case cases[] = {
      {"each written, and printed", {"-v"}, nullptr, {"a", "bb", "c", "dddd", "eeee"}, "eeee",
       [](int) { return std::string(); }, 0},
      {"kept where a file stands", {"-k"}, [](sandbox& box) { write_file(box.work() + "/same.txt", "mine"); },
       {"one", "two", "three"}, "mine",
       [&](int) { return std::string("pelorin: kept 3 files that stood already, replacing none\n"); }, 0},
      {"the first written and the rest kept where none stands", {"-k"}, nullptr, {"one", "two", "three"}, "one",
       [&](int) { return std::string("pelorin: kept 2 files that stood already, replacing none\n"); }, 0},
      // The last one is too large to write: those before it are written.
      {"a failed last write", {}, [](sandbox& box) { box.limit_file_size(1u << 20); },
       {"first", "second", std::string(2u << 20, 'x')}, "second",
       [](int) { return "Could not write same.txt (" + file_too_large + ")\n"; }, 255},
      {"more of them than the plan holds at once", {}, nullptr, std::vector<std::string>(20000, "x"), "x",
       [](int) { return std::string(); }, 0},
      // The first is: the run stops there, though the next would fit.
      {"a failed first write", {}, [](sandbox& box) { box.limit_file_size(1u << 20); },
       {std::string(2u << 20, 'x'), "second"}, std::nullopt,
       [](int) { return "Could not write same.txt (" + file_too_large + ")\n"; }, 255},
  };
  for (const run_case& c : cases) {
    archive_writer archive;
    tree expected;
    std::string out;
    std::uint64_t files = 0, bytes = 0;
    const auto filler = [&](int i) {
      archive.add(file_name(i), "entry " + std::to_string(i));
      expected[file_name(i)] = "entry " + std::to_string(i);
      out += file_name(i) + "\n";
      ++files;
      bytes += expected[file_name(i)].size();
    };
    for (int i = 0; i < before; ++i) filler(i);
    for (const std::string& data : c.run) {
      archive.add("same.txt", data);
      out += "same.txt\n";
      ++files;
      bytes += data.size();
    }
    for (int i = before; i < before + after; ++i) filler(i);
    if (c.same) expected["same.txt"] = *c.same;
    sandbox box;
    if (c.prepare) c.prepare(box);
    write_file(box.root() + "/in.ykc", archive.build());
    std::vector<std::string> args = c.options;
    args.push_back(archive_arg);
    const result r = box.run_args(args);
    EXPECT_EQ(r.status, c.status) << c.what;
    const bool verbose = c.options == std::vector<std::string>{"-v"};
    // Each one written counts in the closing line, superseded or not.
    const std::string closing =
        verbose ? std::to_string(files) + " files written (" + std::to_string(bytes) + " bytes) in T s\n" : "";
    EXPECT_EQ(hide_time(r.err), c.err(before) + closing) << c.what;
    if (c.status == 255) {
      // Those after the failure may have been written while it was.
      ASSERT_EQ(r.files.count("same.txt"), c.same ? 1u : 0u) << c.what;
      if (c.same) {
        EXPECT_EQ(r.files.at("same.txt"), *c.same) << c.what;
      }
      for (int i = 0; i < before; ++i) EXPECT_EQ(r.files.count(file_name(i)), 1u) << c.what;
    } else {
      EXPECT_EQ(r.files, expected) << c.what;
    }
    EXPECT_EQ(r.out, verbose ? out : "") << c.what;
  }
}

struct alone_case {
  const char* what;
  std::function<void(archive_writer&)> entries;
  std::function<void(sandbox&)> prepare;  // before the run
  tree files;
  std::string err;  // before the closing line
  std::uint64_t written, bytes;
  int status;
};

// Thousands of entries of one name and few others: no helper pays for the
// few outputs written, and the walk writes them itself as they pile up.
// Everything ends as it would entry after entry, printed as it goes (-v).
TEST(ManyEntries, RunsOfOneNameAloneAreWrittenByTheWalk) {
  constexpr int count = 3000;
  const auto same = [](archive_writer& archive, int n) {
    for (int i = 0; i < n; ++i) archive.add("same.txt", "x");
  };
  const alone_case cases[] = {
      {"each written", [&](archive_writer& a) { same(a, count); }, nullptr, {{"same.txt", "x"}}, "", count, count, 0},
      {"one skipped among them",
       [&](archive_writer& a) {
         same(a, count / 2);
         a.add("..\\same.txt", "y");
         same(a, count / 2);
       },
       nullptr, {{"same.txt", "x"}},
       "Skipped entry " + std::to_string(count / 2) + " (..\\same.txt): name has a .. component\n", count, count, 1},
      // Those the last one superseded are written after all.
      {"a failed last write",
       [&](archive_writer& a) {
         same(a, count);
         a.add("same.txt", std::string(2u << 20, 'z'));
       },
       [](sandbox& box) { box.limit_file_size(1u << 20); }, {{"same.txt", "x"}},
       "Could not write same.txt (" + file_too_large + ")\n", count, count, 255},
      // Nothing after the failure is written, though the walk goes on.
      {"a directory where a file is, then more of another name",
       [&](archive_writer& a) {
         same(a, count);
         a.add("same.txt\\y", "y");
         for (int i = 0; i < count; ++i) a.add("other.txt", "entry");
       },
       nullptr, {{"same.txt", "x"}}, "Could not create directory same.txt (File exists)\n", count, count, 255},
  };
  for (const alone_case& c : cases) {
    archive_writer archive;
    c.entries(archive);
    sandbox box;
    if (c.prepare) c.prepare(box);
    write_file(box.root() + "/in.ykc", archive.build());
    const result r = box.run_args({"-v", archive_arg});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(hide_time(r.err), c.err + std::to_string(c.written) + " files written (" + std::to_string(c.bytes) +
                                    " bytes) in T s\n")
        << c.what;
    EXPECT_EQ(r.files, c.files) << c.what;
    std::string out;
    for (std::uint64_t i = 0; i < c.written; ++i) out += "same.txt\n";
    EXPECT_EQ(r.out, out) << c.what;
  }
}

}  // namespace
}  // namespace pelorin::e2e
