// The modder's cycle over random archives and many rounds: each archive is
// extracted once into a working folder, and then, round after round, the
// files there are edited at random as a user does (text rewritten,
// pictures saved as JPEG or PNG over their files, a container's image
// saved in another format, a file that now begins with a disguised
// signature, files deleted, new files, leftovers of systems and editors,
// a file's name in another letter case), the folder is packed with the
// game's archive as the base, and the new archive takes the old one's
// place; now and then the user extracts it again over the folder. After
// every round: each entry holds the bytes the user saved last, the archive
// grew by exactly what changed, and --diff of the two archives names
// exactly the files extraction gives differently. At the end an unedited
// rebuild gives the archive back byte for byte. A few archives in an
// ordinary run, hundreds where PELORIN_LONG_TESTS is set; case i is drawn
// from seed PELORIN_SEED + i (2112 by default).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/rebuild_support.h"
#include "tests/support/archive_writer.h"
#include "tests/support/random_cases.h"
#include "tests/support/directory.h"

namespace pelorin::e2e {
namespace {

constexpr unsigned shards = 4;

std::uint32_t first_seed() { return testing::first_seed(2112); }

// Archives, and rounds for each.
unsigned archives() {
  if (target_windows || emulated) return 2;
#if defined(PELORIN_SANITIZED)
  constexpr unsigned long_run = 60;
#else
  constexpr unsigned long_run = 240;
#endif
  return std::getenv("PELORIN_LONG_TESTS") != nullptr ? long_run : 8;
}
unsigned rounds() {
  if (target_windows || emulated) return 4;
  return std::getenv("PELORIN_LONG_TESTS") != nullptr ? 14 : 8;
}

using random_engine = std::mt19937;
std::size_t pick(random_engine& r, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(r); }
bool chance(random_engine& r, unsigned one_in) { return pick(r, one_in) == 0; }

std::string random_text(random_engine& r, std::size_t size) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789 \n";
  std::string out(size, ' ');
  for (char& c : out) c = letters[pick(r, sizeof letters - 1)];
  return out;
}

const std::string png_head = "\x89PNG\r\n\x1a\nIHDR";
const std::string disguised_head = "\x89GNP\r\n\x1a\nIHDR";
std::string png(random_engine& r) { return png_head + random_text(r, 20 + pick(r, 40)); }
std::string disguised(random_engine& r) { return disguised_head + random_text(r, 20 + pick(r, 40)); }
std::string jpeg(random_engine& r) { return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + random_text(r, 30 + pick(r, 40)); }
std::string bmp(random_engine& r) { return std::string("BM\x46\0\0\0\0\0\0\0\x36\0", 12) + random_text(r, 30 + pick(r, 40)); }
std::string text(random_engine& r) { return random_text(r, 1 + pick(r, 80)); }
bool begins(const std::string& bytes, const std::string& head) { return bytes.rfind(head.substr(0, 4), 0) == 0; }
// What a rebuild stores of a picture saved over a file whose stored bytes
// were `stored`: a PNG is disguised again where the stored one was.
std::string stored_as(const std::string& stored, const std::string& saved) {
  return begins(stored, disguised_head) && begins(saved, png_head) ? "\x89GNP" + saved.substr(4) : saved;
}

using entries = std::vector<std::pair<std::string, std::string>>;

entries entries_of(const std::string& archive) {
  entries out;
  const std::uint32_t table = u32_at(archive, 16), length = u32_at(archive, 20);
  for (std::uint64_t at = table; at + 20 <= std::uint64_t{table} + length; at += 20) {
    std::string name = archive.substr(u32_at(archive, at), u32_at(archive, at + 4));
    out.emplace_back(name.substr(0, name.find('\0')), archive.substr(u32_at(archive, at + 8), u32_at(archive, at + 12)));
  }
  return out;
}

// One entry of the game's archive as the test knows it.
struct game_entry {
  unsigned id = 0;   // which entry it is, from round to round
  std::string name;  // stored, '\' between components
  bool container = false;
  std::string data;           // a plain entry's bytes
  std::string first, second;  // a container's images
  // The bytes as the round's base holds them: a picture is disguised again
  // where they were.
  std::string was_data, was_first;
  // The file of each output the user works on in the folder ("" where there
  // is none: deleted, renamed, or another entry's), and older names of it
  // that an extraction over the folder left beside the new one.
  std::vector<std::string> files;
  std::vector<std::string> stale;
  // A file renamed in letter case: only ever edited as text, so that its
  // name as a picture is never the original's.
  bool text_only = false;

  std::string stored() const { return container ? testing::make_container(first, second) : data; }
};

std::string slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::vector<game_entry> random_game(random_engine& r, unsigned& counter) {
  std::vector<game_entry> out;
  const std::size_t count = 3 + pick(r, 10);
  for (std::size_t i = 0; i < count; ++i) {
    game_entry e;
    e.id = counter;
    const std::string n = std::to_string(counter++);
    switch (pick(r, 6)) {
      case 0:
      case 1: e.name = "bg\\" + n + ".ykg"; e.data = disguised(r); break;
      case 2:
        e.name = "cg\\" + n + ".ykg";
        e.container = true;
        e.first = disguised(r);
        e.second = chance(r, 2) ? bmp(r) : jpeg(r);
        break;
      case 3:
        if (!out.empty() && !out.back().container && out.back().name[0] == 't') {
          e.name = out.back().name;  // a name again: the later entry is the one extracted
          e.data = text(r);
          break;
        }
        [[fallthrough]];
      default: e.name = (chance(r, 2) ? "t\\" : "") + n + ".txt"; e.data = text(r); break;
    }
    out.push_back(e);
  }
  return out;
}

// Each entry's output paths, as extraction of `archive` gives them.
std::vector<std::vector<std::string>> outputs_of(sandbox& box, const std::string& archive) {
  const result listed = box.run_args({"--list", "--json", archive});
  std::vector<std::vector<std::string>> out;
  for (std::size_t start = 0, nl; (nl = listed.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const nlohmann::json j = nlohmann::json::parse(listed.out.substr(start, nl - start));
    std::vector<std::string>& paths = out.emplace_back();
    for (const auto& o : j["outputs"]) paths.push_back(slashed(o["path"].get<std::string>()));
  }
  return out;
}

tree files_below(const tree& t, const std::string& prefix) {
  tree out;
  for (const auto& [path, bytes] : below(t, prefix)) {
    if (path.back() != '/') out[path] = bytes;
  }
  return out;
}

struct modder {
  random_engine& r;
  sandbox& box;
  bool drop_missing;
  std::vector<game_entry> game;
  unsigned counter = 0;
  std::vector<game_entry> added;  // this round's new files, in the order they are made
  std::set<std::string> outputs;  // the paths extraction of the round's base gives

  std::string at(const std::string& path) const { return box.work() + "/D/" + path; }
  bool exists(const std::string& path) const {
    struct stat st;
    return ::lstat(at(path).c_str(), &st) == 0;
  }

  // Takes each entry's files from a fresh extraction: the last of those
  // that give one path has it.
  void take_extracted(const std::vector<std::vector<std::string>>& paths) {
    std::set<std::string> taken;
    for (std::size_t n = game.size(); n > 0; --n) {
      const std::size_t i = n - 1;
      game_entry& e = game[i];
      std::vector<std::string> files;
      for (const std::string& p : paths[i]) files.push_back(taken.insert(p).second ? p : "");
      for (std::size_t k = 0; k < e.files.size() && k < files.size(); ++k) {
        if (!e.files[k].empty() && e.files[k] != files[k] && exists(e.files[k])) e.stale.push_back(e.files[k]);
      }
      e.files = files;
    }
  }

  // The entry's file is gone: it keeps what its base holds, or, with
  // --drop-missing, it goes, and every entry of its name with it.
  void gone(std::size_t i) {
    game[i].files.assign(game[i].files.size(), "");
    game[i].data = game[i].was_data;
    if (!drop_missing) return;
    const std::string name = game[i].name;
    game.erase(std::remove_if(game.begin(), game.end(), [&](const game_entry& e) { return e.name == name; }),
               game.end());
  }

  void save(const std::string& path, const std::string& bytes) const { write_file(at(path), bytes); }

  void new_file(const std::string& path, const std::string& bytes) {
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      ::mkdir(this->at(path.substr(0, at)).c_str(), 0777);
    }
    save(path, bytes);
    game_entry e;
    e.id = counter++;
    e.name = path;
    std::replace(e.name.begin(), e.name.end(), '/', '\\');
    e.data = bytes;
    e.files = {path};
    added.push_back(e);
  }

  // One random edit.
  void edit() {
    std::vector<std::size_t> own;  // entries with a file of their own
    for (std::size_t i = 0; i < game.size(); ++i) {
      if (!game[i].files.empty() && !game[i].files[0].empty()) own.push_back(i);
    }
    std::size_t what = pick(r, 10);
    if (what >= 7 || own.empty()) {
      if (what == 9) {
        // A leftover, never packed.
        const std::string names[] = {"Thumbs.db", ".DS_Store", "t/notes.txt~", "desktop.ini"};
        const std::string& n = names[pick(r, 4)];
        if (n[0] == 't') ::mkdir(at("t").c_str(), 0777);
        save(n, text(r));
      } else {
        new_file("new/" + std::to_string(counter++) + ".txt", text(r));
      }
      return;
    }
    const std::size_t i = own[pick(r, own.size())];
    game_entry& e = game[i];
    if (e.container) {
      if (chance(r, 2) && e.files.size() > 1 && !e.files[1].empty()) {
        const std::string saved = pick(r, 3) == 0 ? png(r) : chance(r, 2) ? jpeg(r) : bmp(r);
        save(e.files[1], saved);
        e.second = saved;  // a second image is never stored disguised here
      } else {
        const std::string saved = chance(r, 2) ? png(r) : jpeg(r);
        save(e.files[0], saved);
        e.first = stored_as(e.was_first, saved);
      }
      return;
    }
    const std::string& file = e.files[0];
    // Where an earlier entry has the same name, an edit that gives the file
    // another name would uncover the earlier one's: text only.
    const bool shared = std::count_if(game.begin(), game.end(), [&](const game_entry& o) { return o.name == e.name; }) > 1;
    if ((shared || e.text_only) && what >= 1 && what <= 3) what = 0;
    switch (what) {
      case 0: {
        const std::string saved = text(r);
        save(file, saved);
        e.data = saved;
        break;
      }
      case 1:
      case 2: {
        const std::string saved = what == 1 ? jpeg(r) : png(r);
        save(file, saved);
        e.data = stored_as(e.was_data, saved);
        break;
      }
      case 3: {
        // Bytes that begin with the disguised signature are stored as they
        // are (and come back as a picture).
        const std::string saved = disguised(r);
        save(file, saved);
        e.data = saved;
        break;
      }
      case 4:
      case 5: {
        ASSERT_EQ(::unlink(at(file).c_str()), 0) << file;
        for (const std::string& s : e.stale) ::unlink(at(s).c_str());
        e.stale.clear();
        gone(i);
        break;
      }
      default: {
        // The file's name in capitals: on a file system that tells letter
        // case apart, a new file, and the entry's file is gone.
        if (target_windows || !e.stale.empty() || file.size() < 4 || file.substr(file.size() - 4) != ".txt" ||
            e.data != e.was_data || e.data.empty() || !std::isalnum(static_cast<unsigned char>(e.data[0]))) {
          break;
        }
        const std::size_t slash = file.rfind('/');
        std::string renamed = file;
        for (std::size_t k = slash == std::string::npos ? 0 : slash + 1; k < renamed.size(); ++k) {
          renamed[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(renamed[k])));
        }
        if (renamed == file || exists(renamed) || outputs.count(renamed)) break;
        const std::string bytes = read_file(at(file));
        ASSERT_EQ(::rename(at(file).c_str(), at(renamed).c_str()), 0);
        game_entry moved;
        moved.id = counter++;
        moved.name = renamed;
        std::replace(moved.name.begin(), moved.name.end(), '/', '\\');
        moved.data = bytes;
        moved.files = {renamed};
        moved.text_only = true;
        gone(i);
        // A new file that extraction would repair is left out.
        if (!begins(bytes, disguised_head)) added.push_back(moved);
        break;
      }
    }
  }
};

void cycles(std::uint32_t seed) {
  random_engine r(seed);
  sandbox box;
  modder m{r, box, chance(r, 2), {}, 0, {}, {}};
  m.game = random_game(r, m.counter);
  testing::archive_writer w;
  for (const game_entry& e : m.game) w.add(e.name, e.stored());
  write_file(box.work() + "/game.ykc", w.build());
  ASSERT_NE(box.run_args({"-o", "D", "game.ykc"}).status, 255);
  std::vector<std::vector<std::string>> paths = outputs_of(box, "game.ykc");
  m.take_extracted(paths);
  const result first = box.run_args({"-o", "X", "game.ykc"});
  tree seen = files_below(first.files, "X/");  // what extraction of the game gives
  bool seen_quiet = first.err.empty();
  std::vector<std::string> pack = {"--create", "D", "-o", "new.ykc", "--base", "game.ykc"};
  if (m.drop_missing) pack.push_back("--drop-missing");
  for (unsigned round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + (m.drop_missing ? ", --drop-missing" : ""));
    const std::string game = read_file(box.work() + "/game.ykc");
    for (game_entry& e : m.game) {
      e.was_data = e.data;
      e.was_first = e.first;
    }
    const std::vector<game_entry> before = m.game;
    m.outputs.clear();
    for (const std::vector<std::string>& p : paths) m.outputs.insert(p.begin(), p.end());
    const std::size_t edits = 1 + pick(r, 4);
    for (std::size_t k = 0; k < edits; ++k) {
      ASSERT_NO_FATAL_FAILURE(m.edit());
    }
    std::sort(m.added.begin(), m.added.end(), [](const game_entry& a, const game_entry& b) {
      return slashed(a.name) < slashed(b.name);
    });
    m.game.insert(m.game.end(), m.added.begin(), m.added.end());

    const result made = box.run_args(pack);
    ASSERT_NE(made.status, 255) << made.err;
    ASSERT_EQ(made.files.count("new.ykc"), 1u) << made.err;
    const std::string now = made.files.at("new.ykc");
    // Each entry holds what the user saved last.
    entries expected;
    for (const game_entry& e : m.game) expected.emplace_back(e.name, e.stored());
    ASSERT_EQ(entries_of(now), expected) << made.err;
    // The archive grew by what changed, and a new table.
    std::uint64_t size = u32_at(game, 16) + 20 * m.game.size();
    bool changed = false;
    std::size_t kept = 0;
    for (const game_entry& e : m.game) {
      const auto was = std::find_if(before.begin(), before.end(), [&](const game_entry& b) { return b.id == e.id; });
      if (was == before.end()) {
        size += e.name.size() + 1 + e.stored().size();
        changed = true;
      } else {
        ++kept;
        if (was->stored() != e.stored()) {
          size += e.stored().size();
          changed = true;
        }
      }
    }
    changed = changed || kept != before.size();
    EXPECT_EQ(now.size(), changed ? size : game.size()) << made.err;
    if (!changed) {
      EXPECT_TRUE(now == game) << "nothing changed, and yet the archive did";
    }
    m.added.clear();

    // --diff names what extraction gives differently.
    testing::remove_tree(box.work() + "/X");
    const result next = box.run_args({"-o", "X", "new.ykc"});
    const tree next_files = files_below(next.files, "X/");
    if (seen_quiet && next.err.empty()) {
      const result compared = box.run_args({"--diff", "game.ykc", "new.ykc"});
      std::set<std::string> lines;
      for (std::size_t start = 0, nl; (nl = compared.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.insert(compared.out.substr(start, nl - start));
      }
      EXPECT_EQ(lines, tree_changes(seen, next_files)) << compared.err;
    }
    seen = next_files;
    seen_quiet = next.err.empty();
    ASSERT_EQ(::rename((box.work() + "/new.ykc").c_str(), (box.work() + "/game.ykc").c_str()), 0);
    // The paths extraction gives now; the user sees them after extracting
    // the new archive over the folder.
    paths = outputs_of(box, "game.ykc");
    ASSERT_EQ(paths.size(), m.game.size());
    if (chance(r, 4)) {
      ASSERT_NE(box.run_args({"-o", "D", "game.ykc"}).status, 255);
      m.take_extracted(paths);
    }
    if (::testing::Test::HasFailure()) return;
  }
  const std::string game = read_file(box.work() + "/game.ykc");
  const result same = box.run_args(pack);
  EXPECT_NE(same.status, 255) << same.err;
  EXPECT_TRUE(same.files.count("new.ykc") && same.files.at("new.ykc") == game) << "an unedited rebuild changed it";
}

class ModderRandom : public ::testing::TestWithParam<unsigned> {};

TEST_P(ModderRandom, ManyRoundsOfEdits) {
  for (unsigned i = GetParam(); i < archives(); i += shards) {
    const std::uint32_t seed = first_seed() + i;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (PELORIN_SEED=" + std::to_string(seed) + " begins with it)");
    cycles(seed);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, ModderRandom, ::testing::Range(0u, shards));

}  // namespace
}  // namespace pelorin::e2e
