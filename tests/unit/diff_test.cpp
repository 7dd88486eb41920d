// --diff, in the program's own process: random pairs of archives against a
// plain model of what the lines must be, and a folder whose files change
// between its listing and the compare.
#include "modes/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "status/exit_status.h"
#include "tests/support/archive_writer.h"
#include "tests/support/random_cases.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using testing::archive_writer;
using testing::record_fields;

std::string text_of(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

struct run_result {
  std::string out, err;
  int status = 0;
};

// A scratch directory of its own for each test, and for each run of it:
// other checkouts' tests may run at the same time.
class DiffRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / (std::string("pelorin-diff-") +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                        std::to_string(std::random_device{}()) + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  diff_options options(const fs::path& old_side, const fs::path& new_side, bool verbose) {
    diff_options o;
    o.old_side = old_side.native();
    o.new_side = new_side.native();
    o.verbose = verbose;
    return o;
  }
  // Runs the compare, calling `between` after the old side is opened, and
  // `opened` with each folder's file opened for a compare.
  template <typename Between>
  run_result run(const diff_options& o, Between between,
                 std::function<void(const platform::host_string&)> opened = {}) {
    // Files of the test's own: tmpfile() can fail where several runs make
    // their names at once (under Wine).
    std::FILE* out = std::fopen((dir_ / "stdout.txt").string().c_str(), "w+b");
    std::FILE* err = std::fopen((dir_ / "stderr.txt").string().c_str(), "w+b");
    run_result r;
    if (!out || !err) {
      ADD_FAILURE() << "cannot make the output files";
      return r;
    }
    {
      reporter say(out, err);
      side_comparison comparison(o, say);
      comparison.on_file_opened(std::move(opened));
      if (!comparison.read_old()) {
        r.status = exit_stopped;
      } else {
        between();
        r.status = comparison.compare_new();
      }
      say.flush();
    }
    r.out = text_of(out);
    r.err = text_of(err);
    std::fclose(out);
    std::fclose(err);
    return r;
  }

  fs::path dir_;
};

// One output of a side of the model: a plain entry of that name and bytes,
// or one whose data lies outside the archive.
struct model_output {
  std::string name;  // as stored: '\' between its components
  std::string data;
  bool damaged = false;
};

std::string archive_of(const std::vector<model_output>& outputs) {
  archive_writer w;
  for (const model_output& o : outputs) {
    if (!o.damaged) {
      w.add(o.name, o.data);
      continue;
    }
    const std::uint32_t at = w.put(o.name + std::string(1, '\0'));
    w.add_record(record_fields{at, static_cast<std::uint32_t>(o.name.size() + 1), 0x7fffffff, 10, 0});
  }
  return w.build();
}

// Which outputs stand at their paths: the last that is not damaged, else
// the first.
std::vector<bool> standing(const std::vector<model_output>& side) {
  std::map<std::string, std::size_t> at;
  std::vector<bool> stands(side.size(), false);
  for (std::size_t i = 0; i < side.size(); ++i) {
    auto it = at.find(side[i].name);
    if (it == at.end()) {
      at[side[i].name] = i;
      stands[i] = true;
    } else if (!side[i].damaged) {
      stands[it->second] = false;
      it->second = i;
      stands[i] = true;
    }
  }
  return stands;
}

std::string shown(const model_output& o) {
  std::string path = o.name;
  std::replace(path.begin(), path.end(), '\\', static_cast<char>(platform::host_separator));
  return path;
}
std::string size_of(const model_output& o) { return o.damaged ? "damaged" : std::to_string(o.data.size()); }

// The lines of -v, as the new side's outputs in order, each removed old
// output before the first new one that stood after it in the old side;
// and the closing line.
run_result expected(const std::vector<model_output>& old_side, const std::vector<model_output>& new_side) {
  const std::vector<bool> old_stands = standing(old_side), new_stands = standing(new_side);
  std::map<std::string, std::size_t> old_at;
  for (std::size_t j = 0; j < old_side.size(); ++j) {
    if (old_stands[j]) old_at[old_side[j].name] = j;
  }
  std::vector<bool> matched(old_side.size(), false);
  for (std::size_t i = 0; i < new_side.size(); ++i) {
    if (new_stands[i] && old_at.count(new_side[i].name)) matched[old_at[new_side[i].name]] = true;
  }
  run_result r;
  std::size_t cursor = 0, added = 0, removed = 0, changed = 0, same = 0;
  auto place_removed_before = [&](std::size_t end) {
    for (; cursor < end; ++cursor) {
      if (!old_stands[cursor] || matched[cursor]) continue;
      r.out += "D\t" + size_of(old_side[cursor]) + "\t-\t" + shown(old_side[cursor]) + "\n";
      ++removed;
    }
  };
  for (std::size_t i = 0; i < new_side.size(); ++i) {
    if (!new_stands[i]) continue;
    const model_output& n = new_side[i];
    auto it = old_at.find(n.name);
    if (it == old_at.end()) {
      r.out += "A\t-\t" + size_of(n) + "\t" + shown(n) + "\n";
      ++added;
      continue;
    }
    place_removed_before(it->second);
    cursor = std::max(cursor, it->second + 1);
    const model_output& o = old_side[it->second];
    if (o.damaged || n.damaged || o.data != n.data) {
      r.out += "M\t" + size_of(o) + "\t" + size_of(n) + "\t" + shown(n) + "\n";
      ++changed;
    } else {
      ++same;
    }
  }
  place_removed_before(old_side.size());
  r.err = std::to_string(added) + " added, " + std::to_string(removed) + " removed, " + std::to_string(changed) +
          " changed, " + std::to_string(same) + " the same\n";
  return r;
}

// Random pairs: one side an edit of the other (bytes changed, outputs
// added, removed, doubled, doubled just after themselves, damaged, moved,
// many added at the end, the side cut short), either way round, or another
// archive altogether, from few names and few contents, so that paths
// repeat on a side (before and after they are matched), runs of unchanged
// outputs are broken, one side runs on long after the other ends, and
// sizes meet with other bytes. One pair in four has up to 60 outputs a side
// from 52 names, for long runs.
TEST_F(DiffRun, RandomPairsGiveTheModelsLines) {
  std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d\\e.txt", "d\\f.txt", "g.bin", "h.bin",
                                    "i\\j\\k.txt", "l.txt", "m.txt", "n.txt", "o.txt"};
  for (int i = 0; i < 40; ++i) names.push_back("p\\" + std::to_string(i) + ".txt");
  static const char* const contents[] = {"", "x", "y", "xy", "yx", "some longer bytes", "some longer bytez"};
  const unsigned cases = std::min(testing::random_cases(400), 20000u);
  const unsigned seed = 33;
  for (unsigned c = 0; c < cases; ++c) {
    std::mt19937 random(seed + c);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const bool large = pick(4) == 0;
    const std::size_t most = large ? 61 : 14, name_count = large ? names.size() : 12;
    auto output = [&] {
      return model_output{names[pick(name_count)], contents[pick(std::size(contents))], pick(10) == 0};
    };
    std::vector<model_output> old_side(pick(most));
    for (model_output& o : old_side) o = output();
    std::vector<model_output> new_side;
    if (pick(4) == 0) {
      new_side.resize(pick(most));
      for (model_output& o : new_side) o = output();
    } else {
      new_side = old_side;
      for (std::size_t edits = pick(large ? 8 : 4); edits > 0; --edits) {
        const std::size_t at = new_side.empty() ? 0 : pick(new_side.size());
        const auto there = new_side.begin() + static_cast<std::ptrdiff_t>(at);
        switch (pick(9)) {
          case 0: new_side.insert(there, output()); break;
          case 1: if (!new_side.empty()) new_side.erase(there); break;
          case 2: if (!new_side.empty()) new_side[at].data = contents[pick(std::size(contents))]; break;
          case 3: if (!new_side.empty()) new_side.push_back(new_side[at]); break;
          case 4: if (!new_side.empty()) new_side[at].damaged = !new_side[at].damaged; break;
          case 5:
            if (!new_side.empty()) {
              model_output again = new_side[at];
              if (pick(2) == 0) again.data = contents[pick(std::size(contents))];
              again.damaged = pick(3) == 0;
              new_side.insert(there + 1, again);
            }
            break;
          case 6:
            for (std::size_t more = 1 + pick(most); more > 0; --more) {
              new_side.push_back(new_side.empty() || pick(2) == 0 ? output() : new_side[pick(new_side.size())]);
            }
            break;
          case 7: new_side.resize(pick(new_side.size() + 1)); break;
          default:
            if (new_side.size() > 1) std::swap(new_side[at], new_side[pick(new_side.size())]);
        }
      }
      if (pick(3) == 0) std::swap(old_side, new_side);
    }
    write(dir_ / "old.ykc", archive_of(old_side));
    write(dir_ / "new.ykc", archive_of(new_side));
    const run_result want = expected(old_side, new_side);
    const run_result got = run(options(dir_ / "old.ykc", dir_ / "new.ykc", true), [] {});
    SCOPED_TRACE("seed " + std::to_string(seed + c));
    ASSERT_EQ(got.out, want.out) << got.err;
    // The counts close what the walks said of the damaged entries.
    ASSERT_GE(got.err.size(), want.err.size());
    ASSERT_EQ(got.err.substr(got.err.size() - want.err.size()), want.err);
    bool damaged = false;
    for (const auto* side : {&old_side, &new_side}) {
      for (const model_output& o : *side) damaged = damaged || o.damaged;
    }
    ASSERT_EQ(got.status, want.out.empty() && !damaged ? exit_ok : exit_damaged);
  }
}

// A folder's file that was listed but can no longer be read when it is
// compared (or, with -v, when a removed one's size is learned) is said,
// shown as damaged and counted as changed, never as the same; the run goes
// on.
TEST_F(DiffRun, AFolderFileThatCannotBeReadAfterTheListingIsDamaged) {
  struct row {
    const char* what;
    void (*spoil)(const fs::path& file);
    const char* why;
  };
  std::vector<row> rows = {
      {"removed", [](const fs::path& f) { fs::remove(f); }, "No such file or directory"},
      {"a directory now", [](const fs::path& f) { fs::remove(f), fs::create_directory(f); }, "Is a directory"},
  };
#ifndef _WIN32
  rows.push_back({"a link now", [](const fs::path& f) { fs::remove(f), fs::create_symlink("c.txt", f); },
                  "it is a symbolic link"});
  rows.push_back({"a FIFO now", [](const fs::path& f) { fs::remove(f), ::mkfifo(f.c_str(), 0600); },
                  "not a regular file"});
#endif
  archive_writer now;
  now.add("b.txt", "beta").add("c.txt", "gamma");
  write(dir_ / "new.ykc", now.build());
  const fs::path folder = dir_ / "D";
  const std::string shown_folder = folder.string() + static_cast<char>(platform::host_separator);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(folder);
    write(folder / "a.txt", "alpha");  // removed from the new side
    write(folder / "b.txt", "beta");
    write(folder / "c.txt", "gamma");
    const run_result got = run(options(folder, dir_ / "new.ykc", true), [&] {
      r.spoil(folder / "a.txt");
      r.spoil(folder / "b.txt");
    });
    EXPECT_EQ(got.out, "D\tdamaged\t-\ta.txt\nM\tdamaged\t4\tb.txt\n");
    EXPECT_EQ(got.err, "Could not read " + shown_folder + "b.txt (" + r.why + ")\nCould not read " + shown_folder +
                           "a.txt (" + r.why + ")\n0 added, 1 removed, 1 changed, 1 the same\n");
    EXPECT_EQ(got.status, exit_damaged);
  }
}

// A later output at the path of a container's second image, once that
// image is matched: it is compared with the other side's second image (not
// the first), found in what the walk shows of its last entry or by walking
// that entry again; on either side.
TEST_F(DiffRun, ALaterOutputAtAContainersSecondImageMeetsThatImage) {
  const std::string container = testing::make_container("first bytes", "second");
  archive_writer alone;
  alone.add("c.ykg", container);
  write(dir_ / "alone.ykc", alone.build());
  write(dir_ / "empty.ykc", archive_writer().build());
  // The container's two paths, as the lines of its removal show them.
  const run_result removed = run(options(dir_ / "alone.ykc", dir_ / "empty.ykc", false), [] {});
  ASSERT_EQ(removed.out.substr(0, 8), "D\tc.ykg\n");
  const std::string second = removed.out.substr(10, removed.out.size() - 11);
  ASSERT_EQ(removed.out, "D\tc.ykg\nD\t" + second + "\n");
  struct row {
    bool between;      // an entry after the container, before the later one
    bool later_new;    // the later output on the new side (else the old)
    const char* bytes;  // the later output's
  };
  const std::string m_line = "M\t" + second + "\n";
  for (const row& r : {row{false, true, "second"}, row{true, true, "second"}, row{false, true, "first bytes"},
                       row{true, true, "first bytes"}, row{true, false, "second"}, row{false, false, "other"}}) {
    SCOPED_TRACE(std::string(r.between ? "after another entry, " : "") + (r.later_new ? "new side, " : "old side, ") +
                 r.bytes);
    archive_writer plain, later;
    plain.add("c.ykg", container);
    later.add("c.ykg", container);
    if (r.between) plain.add("z.txt", "zed"), later.add("z.txt", "zed");
    later.add(second, r.bytes);
    write(dir_ / "plain.ykc", plain.build());
    write(dir_ / "later.ykc", later.build());
    const fs::path o = dir_ / (r.later_new ? "plain.ykc" : "later.ykc");
    const fs::path n = dir_ / (r.later_new ? "later.ykc" : "plain.ykc");
    const run_result got = run(options(o, n, false), [] {});
    const bool same = std::string(r.bytes) == "second";
    EXPECT_EQ(got.out, same ? "" : m_line);
    EXPECT_EQ(got.status, same ? exit_ok : exit_damaged);
  }
}

// A folder's file that shrinks once it is opened for the compare, before
// its bytes are read, is said and shown as damaged, on either side.
TEST_F(DiffRun, AFolderFileThatShrinksOnceOpenedIsDamaged) {
#ifdef _WIN32
  GTEST_SKIP() << "an open file keeps its size on Windows";
#endif
  archive_writer w;
  w.add("b.txt", "beta");
  write(dir_ / "a.ykc", w.build());
  const fs::path folder = dir_ / "D";
  const std::string said = "Could not read " + (folder / "b.txt").string() + " (the file shrank while being read)\n";
  for (const bool folder_old : {false, true}) {
    SCOPED_TRACE(folder_old ? "the folder old" : "the folder new");
    write(folder / "b.txt", "beta");
    diff_options o = folder_old ? options(folder, dir_ / "a.ykc", true) : options(dir_ / "a.ykc", folder, true);
    std::vector<platform::host_string> opened;
    const run_result got = run(o, [] {}, [&](const platform::host_string& path) {
      opened.push_back(path);
      fs::resize_file(folder / path, 2);
    });
    EXPECT_EQ(opened, std::vector<platform::host_string>{fs::path("b.txt").native()});
    EXPECT_EQ(got.out, folder_old ? "M\tdamaged\t4\tb.txt\n" : "M\t4\tdamaged\tb.txt\n");
    EXPECT_EQ(got.err, said + "0 added, 0 removed, 1 changed, 0 the same\n");
    EXPECT_EQ(got.status, exit_damaged);
  }
}

// A damaged entry against a folder's file: -v still shows the file's size,
// either way round.
TEST_F(DiffRun, ADamagedEntryAgainstAFileShowsTheFilesSize) {
  write(dir_ / "a.ykc", archive_of({{"b.txt", "", true}}));
  write(dir_ / "D" / "b.txt", "beta");
  const std::string said = "Skipped entry 0 (b.txt): data lies outside the archive\n";
  run_result got = run(options(dir_ / "a.ykc", dir_ / "D", true), [] {});
  EXPECT_EQ(got.out, "M\tdamaged\t4\tb.txt\n");
  EXPECT_EQ(got.err, (dir_ / "a.ykc").string() + ": " + said + "0 added, 0 removed, 1 changed, 0 the same\n");
  got = run(options(dir_ / "D", dir_ / "a.ykc", true), [] {});
  EXPECT_EQ(got.out, "M\t4\tdamaged\tb.txt\n");
  EXPECT_EQ(got.status, exit_damaged);
}

// The old archive cut short once it was opened: where the walk can no
// longer read it, the walk stops the run; where only the compare's read of
// an entry's whole bytes fails, the compare does. Either way nothing is
// said of the new side after it.
TEST_F(DiffRun, AnArchiveThatCannotBeReadStopsTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "an open file keeps its size on Windows";
#endif
  // The table and the names first, then a small entry, then a large one:
  // cut at 2000 bytes, the walk reads all it reads, the compare cannot.
  // The large one first in the table is compared when the new side meets
  // it; second, when the old side meets the new one's, which waits.
  const std::string big(3u << 20, 'b');
  const std::uint32_t table_at = 24, names_at = table_at + 2 * 20;
  const std::uint32_t z_at = names_at + 14, big_at = z_at + 3;
  auto old_archive = [&](bool big_first) {
    const std::string big_record = testing::encode_record({names_at, 8, big_at, static_cast<std::uint32_t>(big.size())});
    const std::string z_record = testing::encode_record({names_at + 8, 6, z_at, 3});
    return testing::encode_header(table_at, 2 * 20) + (big_first ? big_record + z_record : z_record + big_record) +
           std::string("big.bin\0z.txt\0", 14) + "zed" + big;
  };
  const fs::path old_path = dir_ / "old.ykc";
  model_output damaged{"d.txt", "", true};
  write(dir_ / "new.ykc", archive_of({{"big.bin", big}, damaged, {"z.txt", "zed"}}));
  const std::string shrank = "Could not read " + old_path.string() + " (the file shrank while being read)\n";
  struct row {
    std::uintmax_t cut;
    bool big_first;
    std::string said;
  };
  for (const row& r : {row{30, true, old_path.string() + ": " + shrank}, row{2000, true, shrank},
                       row{2000, false, shrank}}) {
    SCOPED_TRACE(std::to_string(r.cut) + (r.big_first ? ", large first" : ", large second"));
    write(old_path, old_archive(r.big_first));
    const run_result got = run(options(old_path, dir_ / "new.ykc", false), [&] { fs::resize_file(old_path, r.cut); });
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, r.said);
    EXPECT_EQ(got.status, exit_stopped);
  }
}

}  // namespace
}  // namespace pelorin
