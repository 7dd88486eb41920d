// The rebuild over random archives, as a modder uses it: each is extracted,
// packed again unchanged (byte for byte the archive), edited at random
// (files changed, emptied, written again as they were, deleted, added under
// Japanese, '%' and refused names), packed with or without --compact and
// --drop-missing, and extracted once more, which must give the edited tree,
// with the messages and status each edit calls for; now and then the new
// archive is edited and packed again in turn. The archives hold every
// feature: repaired pictures, containers (overlapping images, an image
// outside), damaged records just past the end, names written twice, a file
// where a directory must go and the other way round, unsafe, Japanese and
// '%' names, empty entries. A few dozen archives in an ordinary run;
// PELORIN_LONG_TESTS (as CI sets it) makes it thousands. Case i is drawn
// from seed PELORIN_SEED + i (2112 by default): a failure names its seed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/rebuild_support.h"
#include "tests/support/archive_writer.h"
#include "tests/support/random_cases.h"

namespace pelorin::e2e {
namespace {

// The cases are shared among a few tests, which ctest runs side by side,
// each well within its time limit.
constexpr unsigned shards = 8;

std::uint32_t first_seed() { return testing::first_seed(2112); }

// Each case runs the executable five to nine times: a few dozen cases in an
// ordinary run, fewer under Wine and qemu, where each run is slow; of the
// long run, a quarter in a sanitizer build, a few times slower.
unsigned round_trips() {
  if (target_windows || emulated) return 8;
#if defined(PELORIN_SANITIZED)
  constexpr unsigned long_run = 500;
#else
  constexpr unsigned long_run = 2000;
#endif
  return std::getenv("PELORIN_LONG_TESTS") != nullptr ? long_run : 40;
}

using random_engine = std::mt19937;

std::size_t pick(random_engine& r, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(r); }
bool chance(random_engine& r, unsigned one_in) { return pick(r, one_in) == 0; }

// Bytes that neither begin a disguised picture nor a container.
std::string random_text(random_engine& r, std::size_t size) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789 \n\x01\xff";
  std::string out(size, ' ');
  for (char& c : out) c = letters[pick(r, sizeof letters - 1)];
  return out;
}

// ---------------------------------------------------------------------------
// The base archive.

// Components of stored names: ASCII, Shift-JIS (with 0x5C as a second
// byte), bytes that are no Shift-JIS, and '%' in every way extraction
// treats it.
const std::vector<std::string> stored_components = {
    "readme", "a", "b", "data", "cg", "bg", "script", "sub", "x_1", "file-2",
    "100%", "%zz", "%41", "a%80",
    "\x95\x5C",                  // 表
    "\x83\x5C\x83\x74\x83\x67",  // ソフト
    "\x89\xE6\x91\x9C",          // 画像
    "\x82\xA0\x82\xA2",          // あい
    "\xB1\xB2",                  // halfwidth ｱｲ
    "bad\x80", "\xFD\xFE", "tail\x81",
};
const std::vector<std::string> suffixes = {"", ".txt", ".bin", ".ykg", ".dat", ".png"};

std::string random_stored_name(random_engine& r, const std::vector<std::string>& earlier) {
  if (!earlier.empty() && chance(r, 6)) return earlier[pick(r, earlier.size())];  // a name again
  if (!earlier.empty() && chance(r, 40)) {
    // A file where a directory must go, or the other way round: extraction
    // stops there.
    const std::string& e = earlier[pick(r, earlier.size())];
    const std::size_t sep = e.find_last_of("\\/");
    if (sep != std::string::npos && sep > 0 && chance(r, 2)) return e.substr(0, sep);
    return e + "\\x";
  }
  std::string name;
  switch (pick(r, 30)) {
    case 0: name = "\\"; break;     // absolute: written below
    case 1: name = "C:\\"; break;   // a drive: written below
    case 2: name = "..\\"; break;   // skipped
    default: break;
  }
  const std::size_t depth = 1 + pick(r, 3);
  for (std::size_t i = 0; i < depth; ++i) {
    if (i > 0) name += chance(r, 3) ? "/" : "\\";
    name += stored_components[pick(r, stored_components.size())];
  }
  name += suffixes[pick(r, suffixes.size())];
  if (chance(r, 40)) name += "\\";  // ends in a separator: skipped
  if (chance(r, 60)) name.clear();  // empty: skipped
  return name;
}

std::string disguised_picture(random_engine& r) { return "\x89GNP\r\n\x1a\nIHDR" + random_text(r, pick(r, 60)); }

// A container's second image, at least 30 bytes, so that an edit that keeps
// its first 12 and last 18 bytes keeps its suffix.
std::string second_image(random_engine& r) {
  const std::size_t body = 30 + pick(r, 50);
  switch (pick(r, 7)) {
    case 0: return std::string("BM\x46\0\0\0\0\0\0\0\x36\0", 12) + random_text(r, body);
    case 1: return "\x89PNG\r\n\x1a\n" + random_text(r, body);
    case 2: return disguised_picture(r) + random_text(r, body);
    case 3: return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + random_text(r, body);
    case 4: return random_text(r, body) + std::string("TRUEVISION-XFILE.\0", 18);
    case 5: return std::string("RIFF\0\0\0\0WAVEfmt ", 16) + random_text(r, body);
    default: return random_text(r, body);
  }
}

// A container's first image: mostly a disguised picture.
std::string first_image(random_engine& r) {
  switch (pick(r, 8)) {
    case 0: return random_text(r, pick(r, 40));
    case 1: return "\x89PNG\r\n\x1a\n" + random_text(r, pick(r, 40));
    case 2: return std::string("BM\x46\0\0\0\0\0\0\0\x36\0", 12) + random_text(r, pick(r, 40));
    default: return disguised_picture(r);
  }
}

std::string random_container(random_engine& r) {
  const std::string first = first_image(r);
  switch (pick(r, 8)) {
    case 0: {
      // The second image begins four bytes before the first: the first's
      // repair rewrites bytes of the second.
      const auto length = static_cast<std::uint32_t>(first.size());
      return testing::make_container_header(60, length, 56, 4 + length) + "BMxx" + first +
             random_text(r, 30);
    }
    case 1: {
      // The first image lies outside the entry, the second is written.
      const std::string second = second_image(r);
      return testing::make_container_header(56 + static_cast<std::uint32_t>(second.size()) + 10, 16, 56,
                                            static_cast<std::uint32_t>(second.size())) +
             second;
    }
    case 2: {
      // The second runs a little past the container's end: the entry is
      // skipped, and stays skipped when the container grows.
      const auto length = static_cast<std::uint32_t>(first.size());
      return testing::make_container_header(56, length, 56 + length + 1 + static_cast<std::uint32_t>(pick(r, 10)),
                                            10 + static_cast<std::uint32_t>(pick(r, 20))) +
             first + random_text(r, pick(r, 8));
    }
    case 3: return testing::make_container("", second_image(r));
    case 4: return testing::make_container(first, "");
    default: return testing::make_container(first, second_image(r));
  }
}

std::string random_data(random_engine& r) {
  switch (pick(r, 8)) {
    case 0: return "";
    case 1: return disguised_picture(r);
    case 2: return chance(r, 2) ? disguised_picture(r) : "\x89PNG\r\n\x1a\n" + random_text(r, pick(r, 40));
    case 3:
    case 4: return random_container(r);
    default: return random_text(r, pick(r, 120));
  }
}

// An archive of up to 24 entries. Damaged records point just past the end,
// so that a new archive that grows would reach what they name; others have
// data that overlaps the header's table fields or the table itself.
std::string random_archive(random_engine& r) {
  testing::archive_writer w;
  struct pending {
    testing::record_fields fields;
    bool name_past_end = false, data_past_end = false;
    bool data_on_table = false;  // its data is (a part of) the entry table
  };
  std::vector<pending> records;
  std::vector<std::string> names;
  std::uint32_t end = 24;
  const auto put = [&](const std::string& bytes) {
    const std::uint32_t at = w.put(bytes);
    end = at + static_cast<std::uint32_t>(bytes.size());
    return at;
  };
  if (chance(r, 3)) w.header_bytes("random header 16");
  const std::size_t count = pick(r, 25);
  for (std::size_t i = 0; i < count; ++i) {
    if (chance(r, 10)) put(random_text(r, pick(r, 20)));  // bytes no entry names
    const std::string name = random_stored_name(r, names);
    names.push_back(name);
    pending p;
    const bool counted_zero = !chance(r, 10);
    p.fields.name_offset = put(counted_zero ? name + std::string(1, '\0') : name);
    p.fields.name_length = static_cast<std::uint32_t>(name.size() + (counted_zero ? 1 : 0));
    const std::string data = random_data(r);
    p.fields.data_offset = put(data);
    p.fields.data_length = static_cast<std::uint32_t>(data.size());
    if (chance(r, 4)) p.fields.unused = static_cast<std::uint32_t>(r());
    switch (pick(r, 20)) {
      case 0: p.name_past_end = true; break;
      case 1: p.data_past_end = true; p.fields.data_length = std::max<std::uint32_t>(p.fields.data_length, 1); break;
      case 2: p.fields.name_length = 5000; break;  // longer than a name can be
      case 3:
        // Its data covers the header's table fields, which a rebuild
        // rewrites: it must keep what extraction gave.
        p.fields.data_offset = static_cast<std::uint32_t>(pick(r, 17));
        p.fields.data_length = 24 - p.fields.data_offset + static_cast<std::uint32_t>(pick(r, 8));
        break;
      case 4: p.data_on_table = true; break;  // and a rebuild writes over the table it left
      default: break;
    }
    records.push_back(p);
  }
  const auto size = static_cast<std::uint32_t>(end + 20 * records.size());
  for (pending& p : records) {
    if (p.name_past_end) p.fields.name_offset = size + static_cast<std::uint32_t>(pick(r, 200));
    if (p.data_past_end) p.fields.data_offset = size - p.fields.data_length + 1 + static_cast<std::uint32_t>(pick(r, 200));
    if (p.data_on_table) {
      p.fields.data_offset = end + static_cast<std::uint32_t>(pick(r, 20));
      p.fields.data_length = static_cast<std::uint32_t>(pick(r, size - p.fields.data_offset + 1));
    }
    w.add_record(p.fields);
  }
  return w.build();
}

// ---------------------------------------------------------------------------
// What extraction of an archive gives, from its listing.

struct output_info {
  std::string path;  // as the tree shows it, with '/'
  std::size_t entry;
  std::size_t ordinal;
};

struct entry_info {
  std::uint32_t index;
  std::string name;  // as messages show it
  bool container = false;
  std::vector<std::size_t> outputs;  // ordinals
};

struct extraction_model {
  std::vector<entry_info> entries;
  std::vector<output_info> outputs;
  std::size_t reached = SIZE_MAX;  // the ordinal extraction stops at
  std::uint32_t stopping_entry = 0;
  std::map<std::string, std::size_t> last;        // path -> ordinal of its last output before the stop
  std::map<std::string, std::size_t> writers;     // path -> how many outputs give it
  std::set<std::string> directories;              // made before the stop
};

std::string folded(std::string path) {
  if (target_windows) {
    for (char& c : path) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return path;
}

std::vector<std::string> ancestors(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
    out.push_back(path.substr(0, at));
  }
  return out;
}

extraction_model model_of(const std::string& listing) {
  extraction_model m;
  std::set<std::string> files, dirs;  // folded
  for (std::size_t start = 0, nl; (nl = listing.find('\n', start)) != std::string::npos; start = nl + 1) {
    const nlohmann::json j = nlohmann::json::parse(listing.substr(start, nl - start));
    entry_info e;
    e.index = j["index"].get<std::uint32_t>();
    e.name = j["name"].is_string() ? j["name"].get<std::string>() : "";
    e.container = j["kind"] == "container";
    for (const auto& o : j["outputs"]) {
      std::string path = o["path"].get<std::string>();
      for (char& c : path) c = c == '\\' ? '/' : c;
      const std::size_t ordinal = m.outputs.size();
      if (m.reached == SIZE_MAX) {
        bool stops = dirs.count(folded(path)) != 0;
        for (const std::string& a : ancestors(path)) stops = stops || files.count(folded(a)) != 0;
        if (stops) {
          m.reached = ordinal;
          m.stopping_entry = e.index;
        } else {
          for (const std::string& a : ancestors(path)) {
            dirs.insert(folded(a));
            m.directories.insert(a);
          }
          files.insert(folded(path));
          m.last[path] = ordinal;
        }
      }
      ++m.writers[path];
      e.outputs.push_back(ordinal);
      m.outputs.push_back({path, m.entries.size(), ordinal});
    }
    m.entries.push_back(e);
  }
  return m;
}

tree files_of(const tree& t) {
  tree out;
  for (const auto& [path, bytes] : t) {
    if (path.back() != '/') out[path] = bytes;
  }
  return out;
}

std::set<std::string> directories_of(const tree& t) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : t) {
    if (path.back() == '/') out.insert(path.substr(0, path.size() - 1));
  }
  return out;
}

std::set<std::string> ancestors_of(const tree& files) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : files) {
    for (const std::string& a : ancestors(path)) out.insert(a);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Edits, and what the rebuild should make of them.

// New file names: each component round-trips (ASCII, Japanese, '%' that no
// two hex digits follow, the escapes extraction writes), or, for a name
// meant to be left out, one component is refused (or the name begins with
// a drive).
const std::vector<std::string> new_components = {
    "new", "added", "z9", "file.txt", "新規", "画像.png", "表", "ソフト.txt", "ｱｲ", "100%", "%zz.txt",
    "%2580.txt", "%80", "x%FF.bin",
};
const std::vector<std::string> refused_components = {
    "%41.txt", "a%2Eb", "%2E%2E", "x%5Cy", "a%00.txt", "a%25.txt",
};
const std::vector<std::string> refused_on_posix = {"x\xC1\x9Cy.txt", "\xC0\xAE\xC0\xAE", "bad\xFF.txt"};

enum class state { unchanged, changed, missing, empty };

struct planned_new_file {
  std::string path;
  std::string bytes;
  bool refused;
};

struct edit_plan {
  std::map<std::size_t, state> states;    // by ordinal, for the outputs edited
  std::map<std::size_t, std::string> contents;  // what a changed output now holds
  std::vector<planned_new_file> added;
};

// A changed file's bytes that extraction of the new archive gives back
// under the same path: a picture stays one, an image keeps the bytes its
// suffix comes from.
std::string edited_bytes(random_engine& r, const std::string& old, bool container) {
  if (chance(r, 10)) return container ? std::string() : old;  // emptied, or written again as it was
  if (container) {
    if (old.size() >= 30) return old.substr(0, 12) + random_text(r, pick(r, 100)) + old.substr(old.size() - 18);
    return old.substr(0, std::min<std::size_t>(old.size(), 4)) + random_text(r, 1 + pick(r, 60));
  }
  if (old.rfind("\x89PNG", 0) == 0) return "\x89PNG" + random_text(r, pick(r, 100));
  return random_text(r, pick(r, 150));
}

// A path without its last component's suffix ("a/b.png" -> "a/b").
std::string without_suffix(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? path.substr(0, dot) : path;
}

// A new file is never one an output can come back as under another suffix
// (a picture saved as another type beside it is taken for its edit when
// newer), nor takes the place of a file or directory already there.
bool valid_new_path(const std::string& path, const tree& files, const std::set<std::string>& dirs,
                    const extraction_model& m, const std::vector<planned_new_file>& added) {
  std::set<std::string> taken_files, taken_dirs, stems;
  for (const auto& [p, bytes] : files) taken_files.insert(folded(p));
  for (const output_info& o : m.outputs) {
    taken_files.insert(folded(o.path));
    stems.insert(folded(without_suffix(o.path)));
  }
  if (stems.count(folded(without_suffix(path)))) return false;
  for (const std::string& d : dirs) taken_dirs.insert(folded(d));
  for (const std::string& d : m.directories) taken_dirs.insert(folded(d));
  for (const planned_new_file& a : added) {
    taken_files.insert(folded(a.path));
    for (const std::string& d : ancestors(a.path)) taken_dirs.insert(folded(d));
  }
  if (taken_files.count(folded(path)) || taken_dirs.count(folded(path))) return false;
  for (const std::string& a : ancestors(path)) {
    if (taken_files.count(folded(a))) return false;
  }
  return true;
}

edit_plan random_edits(random_engine& r, const extraction_model& m, const tree& files,
                       const std::set<std::string>& dirs, bool drop_missing) {
  edit_plan plan;
  std::vector<std::size_t> looked_at;  // the outputs whose files are the entries' own
  for (const auto& [path, ordinal] : m.last) looked_at.push_back(ordinal);
  const std::size_t count = pick(r, 6);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t what = pick(r, 4);
    if (what < 3 && !looked_at.empty()) {
      const std::size_t ordinal = looked_at[pick(r, looked_at.size())];
      if (plan.states.count(ordinal)) continue;
      const output_info& o = m.outputs[ordinal];
      const entry_info& e = m.entries[o.entry];
      if (what == 2) {
        // With --drop-missing, only a path no other entry gives: an earlier
        // entry of the same path would come back in its place.
        bool alone = true;
        for (std::size_t k : e.outputs) alone = alone && m.writers.at(m.outputs[k].path) == 1;
        if (drop_missing && !alone) continue;
        plan.states[ordinal] = state::missing;
      } else {
        const std::string& old = files.at(o.path);
        std::string bytes = edited_bytes(r, old, e.container);
        plan.states[ordinal] = bytes == old ? state::unchanged : bytes.empty() && e.container ? state::empty : state::changed;
        if (plan.states[ordinal] == state::empty && drop_missing) {
          bool alone = true;
          for (std::size_t k : e.outputs) alone = alone && m.writers.at(m.outputs[k].path) == 1;
          if (!alone) {
            plan.states.erase(ordinal);
            continue;
          }
        }
        plan.contents[ordinal] = bytes;
      }
    } else {
      // A new file, in an existing directory or a new one.
      std::string path;
      if (!dirs.empty() && chance(r, 2)) {
        auto it = dirs.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(r, dirs.size())));
        path = *it + "/";
      }
      bool refused = false;
      const std::size_t depth = 1 + pick(r, 2);
      for (std::size_t k = 0; k < depth; ++k) {
        if (k > 0) path += "/";
        if (chance(r, 6)) {
          refused = true;
          const bool posix_only = !target_windows && chance(r, 2);
          const auto& pool = posix_only ? refused_on_posix : refused_components;
          path += posix_only && path.empty() && chance(r, 4) ? "c:x.txt" : pool[pick(r, pool.size())];
        } else {
          path += new_components[pick(r, new_components.size())];
        }
      }
      if (!valid_new_path(path, files, dirs, m, plan.added)) continue;
      plan.added.push_back({path, random_text(r, pick(r, 80)), refused});
    }
  }
  return plan;
}

void apply(const edit_plan& plan, const extraction_model& m, const std::string& dir) {
  for (const auto& [ordinal, s] : plan.states) {
    const std::string path = dir + "/" + m.outputs[ordinal].path;
    if (s == state::missing) {
      ::unlink(path.c_str());
    } else {
      write_file(path, plan.contents.at(ordinal));
    }
  }
  for (const planned_new_file& a : plan.added) {
    for (const std::string& d : ancestors(a.path)) ::mkdir((dir + "/" + d).c_str(), 0777);
    write_file(dir + "/" + a.path, a.bytes);
  }
}

std::string what_became(state s) { return s == state::missing ? "is missing" : "is empty"; }

struct expectation {
  tree files;
  std::vector<std::string> messages;  // a line ending in '*' is matched up to it
  std::set<std::uint32_t> dropped;    // entry indexes
};

expectation expect(const extraction_model& m, const tree& before, const edit_plan& plan, bool drop_missing) {
  expectation x;
  x.files = before;
  for (const entry_info& e : m.entries) {
    std::vector<std::pair<std::size_t, state>> own;  // the outputs looked at
    for (std::size_t k : e.outputs) {
      const auto last = m.last.find(m.outputs[k].path);
      if (last == m.last.end() || last->second != k) continue;
      const auto s = plan.states.find(k);
      own.emplace_back(k, s == plan.states.end() ? state::unchanged : s->second);
    }
    const auto path_of = [&](std::size_t k) { return m.outputs[k].path; };
    const std::string name = "(" + e.name + ")";
    const bool changed = std::any_of(own.begin(), own.end(), [](const auto& o) { return o.second == state::changed; });
    const bool all_gone = !own.empty() && std::all_of(own.begin(), own.end(), [](const auto& o) {
      return o.second == state::missing || o.second == state::empty;
    });
    if (changed) {
      for (const auto& [k, s] : own) {
        if (s == state::changed) x.files[path_of(k)] = plan.contents.at(k);
        if (s == state::empty) {
          x.messages.push_back("Kept the image " + shown_path(path_of(k)) + " of entry " + std::to_string(e.index) +
                               " " + name + " as stored: the file is empty");
        }
      }
    } else if (all_gone) {
      const auto& [k, s] = own.front();
      if (drop_missing) {
        x.messages.push_back("Dropped entry " + std::to_string(e.index) + " " + name + ": " + shown_path(path_of(k)) +
                             " " + what_became(s));
        for (const auto& o : own) x.files.erase(path_of(o.first));
        x.dropped.insert(e.index);
      } else {
        x.messages.push_back("Kept entry " + std::to_string(e.index) + " " + name + " as stored: " +
                             shown_path(path_of(k)) + " " + what_became(s));
      }
    } else {
      for (const auto& [k, s] : own) {
        if (s == state::empty) {
          x.messages.push_back("Kept entry " + std::to_string(e.index) + " " + name + " as stored: " +
                               shown_path(path_of(k)) + " is empty");
        }
      }
    }
  }
  std::vector<planned_new_file> added = plan.added;
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (const planned_new_file& a : added) {
    if (a.refused) {
      x.messages.push_back("Left out *");
    } else if (m.reached != SIZE_MAX) {
      x.messages.push_back("Left out " + shown_path(a.path) + ": extraction stops at entry " +
                           std::to_string(m.stopping_entry) + ", before any new entry");
    } else {
      x.files[a.path] = a.bytes;
    }
  }
  return x;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

void expect_messages(const std::string& err, const std::vector<std::string>& want) {
  const std::vector<std::string> have = lines_of(err);
  bool same = have.size() == want.size();
  for (std::size_t i = 0; same && i < have.size(); ++i) {
    const std::string& w = want[i];
    same = w.back() == '*' ? have[i].rfind(w.substr(0, w.size() - 1), 0) == 0 : have[i] == w;
  }
  std::string wanted;
  for (const std::string& w : want) wanted += w + "\n";
  EXPECT_TRUE(same) << "the rebuild said:\n" << err << "where it should say:\n" << wanted;
}

// Extraction's messages about an archive, with the entries dropped left out
// and the later ones numbered as in the new archive.
std::string renumbered(const std::string& err, const std::set<std::uint32_t>& dropped) {
  static const std::regex numbered("([Ee]ntry )([0-9]+)");
  std::string out;
  for (const std::string& line : lines_of(err)) {
    std::smatch match;
    if (std::regex_search(line, match, numbered)) {
      const auto index = static_cast<std::uint32_t>(std::stoul(match[2]));
      if (dropped.count(index)) continue;
      const auto before = static_cast<std::uint32_t>(std::distance(dropped.begin(), dropped.lower_bound(index)));
      out += match.prefix().str() + match[1].str() + std::to_string(index - before) + match.suffix().str() + "\n";
    } else {
      out += line + "\n";
    }
  }
  return out;
}

// One case: up to two rounds of edits, each packed with the last archive
// as its base.
void round_trip(std::uint32_t seed) {
  random_engine r(seed);
  sandbox box;
  const std::string archive = random_archive(r);
  write_file(box.root() + "/b.ykc", archive);
  std::string base_arg = "../b.ykc";
  std::string base_bytes = archive;
  std::string dir = "D0";
  result extracted = box.run_args({"-o", dir, base_arg});
  ASSERT_NE(extracted.status, -1);
  const std::size_t rounds = chance(r, 3) ? 2 : 1;
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const result listed = box.run_args({"--list", "--json", base_arg});
    const extraction_model m = model_of(listed.out);
    const tree before = files_of(below(extracted.files, dir + "/"));
    const std::set<std::string> dirs = directories_of(below(extracted.files, dir + "/"));
    // What the listing says extraction writes is what it wrote.
    ASSERT_EQ(extracted.status == 255, m.reached != SIZE_MAX) << extracted.err;
    std::set<std::string> listed_paths, written_paths;
    for (const auto& [path, ordinal] : m.last) listed_paths.insert(path);
    for (const auto& [path, bytes] : before) written_paths.insert(path);
    ASSERT_EQ(listed_paths, written_paths) << extracted.err;

    // Nothing edited: the base again, byte for byte.
    const std::string made = "n" + std::to_string(round) + ".ykc";
    const std::vector<std::string> pack = {"--create", dir, "-o", made, "--base", base_arg};
    const result same = box.run_args(pack);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.err, "");
    EXPECT_TRUE(same.files.count(made) && same.files.at(made) == base_bytes) << "an unchanged tree gives another archive";

    // Dropping an entry before the place where extraction stopped would
    // move that place: only where extraction went to the end.
    const bool compact = chance(r, 4), drop_missing = chance(r, 4) && m.reached == SIZE_MAX;
    const edit_plan plan = random_edits(r, m, before, dirs, drop_missing);
    apply(plan, m, box.work() + "/" + dir);
    const expectation x = expect(m, before, plan, drop_missing);
    std::vector<std::string> args = pack;
    if (compact) args.push_back("--compact");
    if (drop_missing) args.push_back("--drop-missing");
    const result rebuilt = box.run_args(args);
    SCOPED_TRACE(std::string(compact ? "--compact " : "") + (drop_missing ? "--drop-missing" : ""));
    ASSERT_NE(rebuilt.status, 255) << rebuilt.err;
    EXPECT_EQ(rebuilt.status, x.messages.empty() ? 0 : 1) << rebuilt.err;
    expect_messages(rebuilt.err, x.messages);

    const std::string next = "D" + std::to_string(round + 1);
    const result again = box.run_args({"-o", next, made});
    const tree got = below(again.files, next + "/");
    // The same messages, and so the same status: but an entry dropped
    // takes its own messages along.
    const std::string messages = renumbered(extracted.err, x.dropped);
    EXPECT_EQ(again.status, x.dropped.empty() ? extracted.status
                            : messages.find("Skipped") != std::string::npos ? 1
                                                                            : 0)
        << again.err;
    EXPECT_EQ(again.err, messages);
    EXPECT_EQ(files_of(got), x.files);
    // Where neither extraction said a word, --diff of the two archives
    // names exactly what the edits changed in what extraction gives.
    if (extracted.status == 0 && extracted.err.empty() && again.status == 0 && again.err.empty()) {
      const result compared = box.run_args({"--diff", base_arg, made});
      const std::set<std::string> changes = tree_changes(before, x.files);
      const std::vector<std::string> lines = lines_of(compared.out);
      EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), changes) << compared.err;
      EXPECT_EQ(compared.status, changes.empty() ? 0 : 1) << compared.err;
    }
    // No directory is made but those along the files, as before.
    if (directories_of(below(extracted.files, dir + "/")) == ancestors_of(before)) {
      EXPECT_EQ(directories_of(got), ancestors_of(files_of(got)));
    }
    if (::testing::Test::HasFailure()) return;
    extracted = again;
    dir = next;
    base_arg = made;
    base_bytes = rebuilt.files.at(made);
  }
}

class RebuildRandom : public ::testing::TestWithParam<unsigned> {};

TEST_P(RebuildRandom, ExtractEditRebuildExtract) {
  for (unsigned i = GetParam(); i < round_trips(); i += shards) {
    const std::uint32_t seed = first_seed() + i;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (PELORIN_SEED=" + std::to_string(seed) + " begins with it)");
    round_trip(seed);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RebuildRandom, ::testing::Range(0u, shards));

}  // namespace
}  // namespace pelorin::e2e
