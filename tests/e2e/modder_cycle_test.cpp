// The modder's whole cycle, many times over: an archive extracted, edited
// with ordinary tools, packed with the archive as the base, the new archive
// put in the old one's place, edited again and packed again. Each row says
// what the user does between the rebuilds, what each rebuild says, and what
// the game reads at the end: the archive's entries, name and bytes, in
// table order. An unedited rebuild at the end gives the archive back byte
// for byte, and no rebuild leaves anything but its new archive behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rebuild_support.h"
#include "tests/support/archive_writer.h"
#include "tests/support/directory.h"

namespace pelorin::e2e {
namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

// What the game reads of an archive: each record's stored name (up to its
// first zero) and data, in table order.
entries entries_of(const std::string& archive) {
  entries out;
  if (archive.size() < 24) return out;
  const std::uint32_t table = u32_at(archive, 16);
  const std::uint32_t length = u32_at(archive, 20);
  for (std::uint64_t at = table; at + 20 <= std::uint64_t{table} + length && at + 20 <= archive.size(); at += 20) {
    const std::uint32_t name_at = u32_at(archive, at), name_length = u32_at(archive, at + 4);
    const std::uint32_t data_at = u32_at(archive, at + 8), data_length = u32_at(archive, at + 12);
    std::string name = archive.substr(name_at, name_length);
    name = name.substr(0, name.find('\0'));
    out.emplace_back(name, archive.substr(data_at, data_length));
  }
  return out;
}

inline std::string jpeg(const std::string& body) { return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + body; }

// The place a row works in: the game's archive, game.ykc, and the folder
// it was extracted into (D, or the archive's own folder).
struct workshop {
  sandbox& box;
  std::string dir;  // "D" or "."

  std::string at(const std::string& path) const { return box.work() + "/" + dir + "/" + path; }
  void put(const std::string& path, const std::string& bytes) const { write_file(at(path), bytes); }
  void remove(const std::string& path) const { ASSERT_EQ(::unlink(at(path).c_str()), 0) << path; }
  // A socket bound at `path`, which stays for the sandbox's life.
  void bind_socket(const std::string& path) const {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string full = at(path);
    ASSERT_LT(full.size(), sizeof address.sun_path);
    full.copy(address.sun_path, full.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  // Extracts the game's archive again over the folder, as a user does to
  // see what the last rebuild gave.
  void extract_again() const {
    const result r = box.run_args({"-o", dir, "game.ykc"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

struct said {
  int status;
  std::string err;
};

struct scenario {
  const char* what;
  std::function<std::string()> archive;
  bool in_place;  // extracted where the archive lies, as `pelorin game.ykc` there
  std::vector<std::string> args;
  // Before each rebuild: what the user does (cycle 0, 1, ...).
  std::function<void(const workshop&, int)> edit;
  std::vector<said> rebuilds;  // what each rebuild says: as many cycles
  entries game;                // what the game reads at the end
  std::string extracted_err = "";
  bool no_change = false;  // each rebuild gives its base back byte for byte
};

std::string sky_archive() {
  testing::archive_writer w;
  w.add("readme.txt", "hello").add("bg\\sky.ykg", disguised_png("sky"));
  return w.build();
}

std::string title_archive() {
  testing::archive_writer w;
  w.add("cg\\title.ykg", testing::make_container(disguised_png("first"), bmp_bytes()));
  return w.build();
}

TEST(ModderCycle, EveryEditSurvivesEveryCycle) {
  if (target_windows) GTEST_SKIP() << "the rows make links and sockets";
  const std::string no_png = "bg/sky.png is no longer a PNG; stored as it is\n";
  const scenario rows[] = {
      {"a picture saved as JPEG over its .png, and edited again there each cycle",
       sky_archive, false, {"--drop-missing"},
       [](const workshop& w, int cycle) { w.put("bg/sky.png", jpeg("take " + std::to_string(cycle))); },
       {{0, no_png}, {0, ""}, {0, ""}},
       {{"readme.txt", "hello"}, {"bg\\sky.ykg", jpeg("take 2")}}},
      {"the same, and then put back as a PNG",
       sky_archive, false, {"--drop-missing"},
       [](const workshop& w, int cycle) {
         w.put("bg/sky.png", cycle < 2 ? jpeg("take " + std::to_string(cycle)) : png_bytes("a PNG again"));
       },
       {{0, no_png}, {0, ""}, {0, ""}, {0, ""}},
       {{"readme.txt", "hello"}, {"bg\\sky.ykg", png_bytes("a PNG again")}}},
      {"a container's second image saved as PNG over its .bmp, and edited again there",
       title_archive, false, {"--drop-missing"},
       [](const workshop& w, int cycle) { w.put("cg/title_m.bmp", png_bytes("second " + std::to_string(cycle))); },
       {{0, "cg/title_m.bmp would come back as cg/title_m.png; stored as it is\n"}, {0, ""}, {0, ""}},
       {{"cg\\title.ykg", testing::make_container(disguised_png("first"), png_bytes("second 2"))}}},
      {"extracted again over the folder: the file under the new name is the entry's, the old name left out",
       sky_archive, false, {},
       [](const workshop& w, int cycle) {
         if (cycle == 0) w.put("bg/sky.png", jpeg("one"));
         if (cycle == 1) {
           w.extract_again();
           w.put("bg/sky.ykg", jpeg("two"));
         }
       },
       {{0, no_png},
        {1, "Left out bg/sky.png: entry 1 (bg\\sky.ykg) is packed from bg/sky.ykg, modified later\n"}},
       {{"readme.txt", "hello"}, {"bg\\sky.ykg", jpeg("two")}}},
      {"extracted again over the folder, and the file under the old name edited after",
       sky_archive, false, {},
       [](const workshop& w, int cycle) {
         if (cycle == 0) w.put("bg/sky.png", jpeg("one"));
         if (cycle == 1) {
           w.extract_again();
           w.put("bg/sky.png", jpeg("two"));
         }
       },
       {{0, no_png},
        {1, "Left out bg/sky.ykg: entry 1 (bg\\sky.ykg) is packed from bg/sky.png, modified later\n"}},
       {{"readme.txt", "hello"}, {"bg\\sky.ykg", jpeg("two")}}},
      {"a picture saved back as it is stored, its signature disguised",
       sky_archive, false, {"--drop-missing"},
       [](const workshop& w, int) { w.put("bg/sky.png", disguised_png("sky")); },
       {{0, ""}, {0, ""}},
       {{"readme.txt", "hello"}, {"bg\\sky.ykg", disguised_png("sky")}},
       "", true},
      {"an entry named like the archive, extracted where the archive lies",
       [] {
         testing::archive_writer w;
         w.add("game.ykc", "not the archive").add("a.txt", "alpha");
         return w.build();
       },
       true, {"--drop-missing"},
       [](const workshop& w, int cycle) { w.put("a.txt", "edit " + std::to_string(cycle)); },
       {{0, "Kept entry 0 (game.ykc) as stored: game.ykc is the base archive\n"},
        {0, "Kept entry 0 (game.ykc) as stored: game.ykc is the base archive\n"}},
       {{"game.ykc", "not the archive"}, {"a.txt", "edit 1"}},
       "Skipped entry 0 (game.ykc): it would replace the archive\n"},
      {"two entries of one name, the file deleted, with --drop-missing",
       [] {
         testing::archive_writer w;
         w.add("x.txt", "older").add("y.txt", "why").add("x.txt", "newer");
         return w.build();
       },
       false, {"--drop-missing"},
       [](const workshop& w, int cycle) {
         if (cycle == 0) w.remove("x.txt");
       },
       {{1, "Dropped entry 2 (x.txt): x.txt is missing\nDropped entry 0 (x.txt): x.txt is missing\n"}, {0, ""}},
       {{"y.txt", "why"}}},
      {"a folder moved away and a symbolic link to it put in its place, with --drop-missing",
       [] {
         testing::archive_writer w;
         w.add("script\\start.txt", "go").add("script\\end.txt", "stop").add("a.txt", "alpha");
         return w.build();
       },
       false, {"--drop-missing"},
       [](const workshop& w, int cycle) {
         if (cycle == 0) {
           ASSERT_EQ(::rename(w.at("script").c_str(), (w.box.work() + "/real").c_str()), 0);
           ASSERT_EQ(::symlink("../real", w.at("script").c_str()), 0);
         }
         w.put("a.txt", "edit " + std::to_string(cycle));
       },
       {{1,
         "Kept entry 0 (script\\start.txt) as stored: script/start.txt is a symbolic link or goes through one\n"
         "Kept entry 1 (script\\end.txt) as stored: script/end.txt is a symbolic link or goes through one\n"
         "Left out script: it is a symbolic link\n"},
        {1,
         "Kept entry 0 (script\\start.txt) as stored: script/start.txt is a symbolic link or goes through one\n"
         "Kept entry 1 (script\\end.txt) as stored: script/end.txt is a symbolic link or goes through one\n"
         "Left out script: it is a symbolic link\n"}},
       {{"script\\start.txt", "go"}, {"script\\end.txt", "stop"}, {"a.txt", "edit 1"}}},
      {"a socket in the place of an entry's file and one beside them, with --drop-missing",
       [] {
         testing::archive_writer w;
         w.add("a.txt", "alpha").add("b.txt", "beta");
         return w.build();
       },
       false, {"--drop-missing"},
       [](const workshop& w, int cycle) {
         if (cycle == 0) {
           w.remove("b.txt");
           w.bind_socket("b.txt");
           w.bind_socket("s");
         }
         w.put("a.txt", "edit " + std::to_string(cycle));
       },
       {{1, "Kept entry 1 (b.txt) as stored: b.txt is not a regular file\nLeft out s: it is not a regular file\n"},
        {1, "Kept entry 1 (b.txt) as stored: b.txt is not a regular file\nLeft out s: it is not a regular file\n"}},
       {{"a.txt", "edit 1"}, {"b.txt", "beta"}}},
  };
  for (const scenario& row : rows) {
    SCOPED_TRACE(row.what);
    sandbox box;
    const workshop w{box, row.in_place ? "." : "D"};
    write_file(box.work() + "/game.ykc", row.archive());
    const result first = row.in_place ? box.run_args({"game.ykc"}) : box.run_args({"-o", "D", "game.ykc"});
    ASSERT_EQ(first.err, row.extracted_err);
    std::vector<std::string> pack = {"--create", w.dir, "-o", "new.ykc", "--base", "game.ykc"};
    pack.insert(pack.end(), row.args.begin(), row.args.end());
    for (std::size_t cycle = 0; cycle < row.rebuilds.size(); ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      row.edit(w, static_cast<int>(cycle));
      const tree before = snapshot(box.work());
      const result made = box.run_args(pack);
      EXPECT_EQ(made.err, row.rebuilds[cycle].err);
      EXPECT_EQ(made.status, row.rebuilds[cycle].status);
      EXPECT_EQ(made.out, "");
      // Nothing but the new archive is written.
      tree expected = before;
      if (made.files.count("new.ykc")) expected["new.ykc"] = made.files.at("new.ykc");
      EXPECT_EQ(made.files, expected);
      if (row.no_change) {
        EXPECT_TRUE(made.files.count("new.ykc") && made.files.at("new.ykc") == before.at("game.ykc"))
            << "the archive changed";
      }
      // The modder puts it in the game's folder.
      ASSERT_EQ(::rename((box.work() + "/new.ykc").c_str(), (box.work() + "/game.ykc").c_str()), 0);
    }
    const std::string game = read_file(box.work() + "/game.ykc");
    EXPECT_EQ(entries_of(game), row.game);
    // With nothing edited since, the archive comes back byte for byte.
    const result same = box.run_args({"--create", w.dir, "-o", "same.ykc", "--base", "game.ykc"});
    EXPECT_NE(same.status, 255) << same.err;
    EXPECT_TRUE(same.files.count("same.ykc") && same.files.at("same.ykc") == game) << "an unedited rebuild changed it";
  }
}

// The new archive never replaces a file of the folder being packed: -o
// inside it is refused, through a link too, before anything is made,
// unless it goes beside the base archive (the game's folder, extracted
// where the archive lies).
TEST(ModderCycle, TheNewArchiveGoesOutsideTheFolderOrBesideTheBase) {
  if (target_windows) GTEST_SKIP() << "the rows make a symbolic link";
  struct row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
    const char* made;  // the new archive, where one is made
  };
  const std::string inside = "(it is inside D, the directory being packed)\n";
  const std::string not_beside = "(it is inside D, the directory being packed, and not beside the base archive)\n";
  const row rows[] = {
      {"in the folder, with no base", {"--create", "D", "-o", "D/new.ykc"}, 255,
       "Could not write D/new.ykc " + inside, nullptr},
      {"below it, its folders not yet made", {"--create", "D", "-o", "D/sub/new.ykc", "--base", "game.ykc"}, 255,
       "Could not write D/sub/new.ykc " + not_beside, nullptr},
      {"through a link to it", {"--create", "D", "-o", "L/new.ykc"}, 255, "Could not write L/new.ykc " + inside,
       nullptr},
      {"the folder itself as the current one", {"--create", ".", "-o", "new.ykc"}, 255,
       "Could not write new.ykc (it is inside ., the directory being packed)\n", nullptr},
      {"out of it again", {"--create", "D", "-o", "D/../new.ykc", "--base", "game.ykc"}, 0, "", "new.ykc"},
      {"beside the base inside it", {"--create", "D", "-o", "D/new.ykc", "--base", "D/game.ykc"}, 0,
       "Left out game.ykc: it is the base archive\n", "D/new.ykc"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    sandbox box;
    testing::archive_writer w;
    w.add("a.txt", "alpha");
    const std::string game = w.build();
    write_file(box.work() + "/game.ykc", game);
    ASSERT_EQ(box.run_args({"-o", "D", "game.ykc"}).status, 0);
    if (std::find(c.args.begin(), c.args.end(), "D/game.ykc") != c.args.end()) write_file(box.work() + "/D/game.ykc", game);
    ASSERT_EQ(::symlink("D", (box.work() + "/L").c_str()), 0);
    const tree before = snapshot(box.work());
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    tree expected = before;
    if (c.made) expected[c.made] = game;
    EXPECT_EQ(r.files, expected);
  }
}

// A rebuild's patterns take letter case as the folder's file system does,
// as extraction's do: an -i in capitals chooses a file written in small
// letters, and names a leftover exactly, only where the folder makes no
// difference of case (told here by PELORIN_NAMES_IGNORE_CASE).
TEST(ModderCycle, PatternsTakeLetterCaseAsTheFolderDoes) {
  struct row {
    const char* ignore_case;
    int status;
    std::string err;
    entries game;
  };
  const row rows[] = {
      {"1", 0, "", {{"readme.txt", "edited"}, {"a.txt", "alpha"}, {"Thumbs.db", "thumbs"}}},
      {"0", 1,
       "pelorin: no entry matches the include pattern 'README.TXT'\n"
       "pelorin: no entry matches the include pattern 'THUMBS.DB'\n",
       {{"readme.txt", "hello"}, {"a.txt", "alpha"}}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(std::string("PELORIN_NAMES_IGNORE_CASE=") + c.ignore_case);
    sandbox box;
    box.set_environment("PELORIN_NAMES_IGNORE_CASE", c.ignore_case);
    testing::archive_writer w;
    w.add("readme.txt", "hello").add("a.txt", "alpha");
    write_file(box.work() + "/game.ykc", w.build());
    ASSERT_EQ(box.run_args({"-o", "D", "game.ykc"}).status, 0);
    write_file(box.work() + "/D/readme.txt", "edited");
    write_file(box.work() + "/D/Thumbs.db", "thumbs");
    const result r =
        box.run_args({"--create", "D", "-o", "new.ykc", "--base", "game.ykc", "-i", "README.TXT", "-i", "THUMBS.DB"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(r.files.count("new.ykc"), 1u);
    EXPECT_EQ(entries_of(r.files.at("new.ykc")), c.game);
  }
}

// A tree 400 directories deep at 64 open files (and with most of them
// taken by the parent): the rebuild lists and compares it, packs an edit
// and a new file at the bottom, and an unedited tree gives the archive
// back, with no descriptor kept for each level.
TEST(ModderCycle, ADeepTreeUnderALowOpenFileLimit) {
  if (target_windows) GTEST_SKIP() << "Windows keeps no handle open for a directory";
  if (emulated) GTEST_SKIP() << "qemu-user needs descriptors of its own";
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "d\\";
  testing::archive_writer w;
  w.add(deep + "bottom.txt", "at the bottom").add(deep.substr(0, 400) + "middle.txt", "halfway").add("top.txt", "top");
  const std::string game = w.build();
  std::string bottom = deep;
  std::replace(bottom.begin(), bottom.end(), '\\', '/');
  for (const int taken : {0, 40}) {
    SCOPED_TRACE(std::to_string(taken) + " descriptors taken");
    sandbox box;
    write_file(box.work() + "/game.ykc", game);
    box.limit_open_files(64);
    ASSERT_EQ(box.run_args({"-o", "D", "game.ykc"}).err, "");
    box.take_descriptors(taken);
    const result same = box.run_args({"--create", "D", "-o", "same.ykc", "--base", "game.ykc"});
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(same.status, 0);
    EXPECT_TRUE(same.files.count("same.ykc") && same.files.at("same.ykc") == game);
    write_file(box.work() + "/D/" + bottom + "bottom.txt", "edited");
    write_file(box.work() + "/D/" + bottom + "new.txt", "new");
    const result made = box.run_args({"--create", "D", "-o", "new.ykc", "--base", "game.ykc"});
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.status, 0);
    ASSERT_EQ(made.files.count("new.ykc"), 1u);
    EXPECT_EQ(entries_of(made.files.at("new.ykc")),
              (entries{{deep + "bottom.txt", "edited"}, {deep.substr(0, 400) + "middle.txt", "halfway"},
                       {"top.txt", "top"}, {deep + "new.txt", "new"}}));
    const result fresh = box.run_args({"--create", "D", "-o", "fresh.ykc"});
    EXPECT_EQ(fresh.err, "");
    EXPECT_EQ(fresh.status, 0);
  }
}

// A rebuild killed outright (SIGKILL) at any point of its writing, with an
// earlier new archive at -o and an edit taken from a file under another
// name of its output: the base and the earlier new archive are as they
// were, nothing but a temporary is left, and the next rebuild removes it
// and gives what an unkilled one gives.
TEST(ModderCycle, AKilledRebuildDamagesNoArchive) {
  if (target_windows || emulated) GTEST_SKIP() << "the written bytes are counted through Linux's /proc";
  testing::archive_writer w;
  w.add("bg\\big.ykg", disguised_png(std::string(12u << 20, 'b'))).add("a.txt", "alpha");
  const std::string game = w.build();
  const std::string saved = jpeg(std::string(12u << 20, 'j'));
  for (const std::uint64_t kill_at : {std::uint64_t{1} << 20, std::uint64_t{7} << 20, std::uint64_t{20} << 20}) {
    SCOPED_TRACE("killed after " + std::to_string(kill_at >> 20) + " MiB");
    sandbox box;
    write_file(box.work() + "/game.ykc", game);
    ASSERT_EQ(box.run_args({"-o", "D", "game.ykc"}).status, 0);
    // A first cycle: the picture saved as JPEG, packed into new.ykc.
    write_file(box.work() + "/D/bg/big.png", saved);
    const std::vector<std::string> pack = {"--create", "D", "-o", "new.ykc", "--base", "game.ykc"};
    const result first = box.run_args(pack);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string earlier = read_file(box.work() + "/new.ykc");  // the tree shows a large file by its size
    // The next cycle, from the first's archive, killed while it writes.
    ASSERT_EQ(::rename((box.work() + "/new.ykc").c_str(), (box.work() + "/first.ykc").c_str()), 0);
    write_file(box.work() + "/new.ykc", earlier);
    write_file(box.work() + "/D/bg/big.png", jpeg(std::string(12u << 20, 'k')));
    const std::vector<std::string> again = {"--create", "D", "-o", "new.ykc", "--base", "first.ykc"};
    box.refuse_kernel_copy();  // so that every byte written is counted
    box.refuse_unnamed_files();
    box.kill_after_writing(kill_at);
    const result killed = box.run_args(again);
    ASSERT_TRUE(killed.killed) << "the run ended before it was killed";
    EXPECT_TRUE(read_file(box.work() + "/game.ykc") == game);
    EXPECT_TRUE(read_file(box.work() + "/first.ykc") == earlier);
    EXPECT_TRUE(read_file(box.work() + "/new.ykc") == earlier);
    box.kill_after_writing(0);
    const result done = box.run_args(again);
    EXPECT_EQ(done.status, 0) << done.err;
    for (const auto& [path, bytes] : done.files) EXPECT_EQ(path.find(".pelorin-partial"), std::string::npos) << path;
    EXPECT_TRUE(entries_of(read_file(box.work() + "/new.ykc")) ==
                (entries{{"bg\\big.ykg", jpeg(std::string(12u << 20, 'k'))}, {"a.txt", "alpha"}}));
  }
}

}  // namespace
}  // namespace pelorin::e2e
