#include "modes/diff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "archive/archive_file.h"
#include "base/path_text.h"
#include "modes/json_text.h"
#include "modes/source_tree.h"
#include "plan/after_edit.h"
#include "plan/messages.h"
#include "plan/path_table.h"
#include "plan/pattern_tally.h"
#include "plan/planner.h"
#include "status/exit_status.h"

namespace pelorin {
namespace {

using platform::host_string;

constexpr std::uint64_t unknown_size = std::numeric_limits<std::uint64_t>::max();
// The bytes of both sides are compared in pieces of this size.
constexpr std::size_t piece_size = 256 * 1024;

// One file that extraction gives (an archive's side) or that stands in the
// folder (a folder's side).
struct side_output {
  host_string path;
  std::uint64_t source = 0;           // in the archive
  std::uint64_t size = unknown_size;  // a folder's file: once it is opened
  byte_patches patches;               // the bytes extraction writes from memory
  bool damaged = false;               // what extraction would give is not known
  std::uint64_t key = 0;              // of the path, once the side is read
};

// One side as it was read: every output in order. Where several have one
// path, the one extraction leaves there stands (the last that is not
// damaged, else the first) and the others are superseded. Paths are told
// apart by the run's 64-bit keys of them, as the plan tells them apart.
struct side {
  host_string path;  // as given
  bool folder = false;
  archive_source archive;
  // An archive's outputs are read through a window of it: small ones that
  // follow one another cost a read a megabyte, not one each.
  std::optional<archive_reader> reader;
  std::optional<tree_reader> tree;
  std::vector<side_output> outputs;
  std::vector<bool> superseded;
  // The output that stands at each path, by the path's key.
  path_table standing;

  static std::uint64_t key_of(const host_string& path) {
    return run_hash(path.data(), path.size() * sizeof(host_string::value_type));
  }
  void index_paths() {
    superseded.assign(outputs.size(), false);
    standing.expect(outputs.size());
    for (std::uint32_t i = 0; i < outputs.size(); ++i) {
      const std::uint64_t key = outputs[i].key = key_of(outputs[i].path);
      std::uint32_t there = 0;
      if (!standing.find_file(key, there)) {
        standing.set_file(key, i);
      } else if (outputs[i].damaged) {
        superseded[i] = true;
      } else {
        superseded[there] = true;
        standing.set_file(key, i);
      }
    }
  }
  // The output that stands at the path of `other`'s output, or none.
  std::optional<std::uint32_t> find(const side_output& other) const {
    std::uint32_t there = 0;
    if (!standing.find_file(other.key, there)) return std::nullopt;
    return there;
  }
};

// A path as patterns match it: decoded, '/' between its components.
std::string pattern_path(const host_string& path) {
  std::string out = platform::to_utf8(path);
  backslashes_to_slashes(out);
  return out;
}

// What the walk of an archive gives, kept as the side's outputs: each
// output, and for an entry whose data cannot be read, a damaged output at
// the path extraction would give it.
class side_collector : public walk_consumer {
 public:
  side_collector(side& s, reporter& say) : side_(s), say_(say) {}
  void on_table(std::uint64_t entries) override { side_.outputs.reserve(static_cast<std::size_t>(entries)); }
  void on_message(std::string message, bool damage) override {
    say_.report(damage ? event_kind::damaged : event_kind::note, message);
  }
  void on_output(write_job) override {}
  void on_entry(const entry_report& entry) override {
    for (const entry_report::output& o : entry.outputs) side_.outputs.push_back({o.path, o.source, o.size, o.patches, false, 0});
    if (entry.kind != entry_report::entry_kind::skipped || !entry.name_read) return;
    bool refused = false;
    host_string path = extracted_path_of(entry.name, refused);
    if (!refused && !path.empty()) side_.outputs.push_back({std::move(path), 0, unknown_size, {}, true, 0});
  }
  void on_stop(std::string message) override {
    say_.report(event_kind::stopped, message);
    stopped_ = true;
  }
  bool wants_reports() const override { return true; }
  bool wants_outputs() const override { return false; }
  bool stopped() const { return stopped_; }

 private:
  side& side_;
  reporter& say_;
  bool stopped_ = false;
};

bool read_archive_side(side& s, const diff_options& options, pattern_tally& tally, reporter& say) {
  entry_table table;
  if (int err = read_entry_table(s.archive, table)) {
    say.report(event_kind::stopped, could_not_read_message(s.path, err));
    return false;
  }
  side_collector collector(s, say);
  plan_options walk;
  walk.filter = entry_filter(options.includes, options.excludes);
  walk_archive(s.archive, table, collector, walk, &tally);
  return !collector.stopped();
}

bool read_folder_side(side& s, const diff_options& options, pattern_tally& tally, reporter& say) {
  std::vector<tree_reader::listed> listed;
  if (int err = s.tree->list(listed)) {
    say.report(event_kind::stopped, could_not_read_message(s.path, err));
    return false;
  }
  const entry_filter filter(options.includes, options.excludes);
  std::vector<std::pair<std::string, host_string>> files;
  for (tree_reader::listed& item : listed) {
    std::string matched = pattern_path(item.path);
    tally.see(filter, matched);
    if (!filter.selects(matched)) continue;
    if (item.kind != platform::entry_kind::file) {
      say.report(event_kind::note, printable_text(platform::to_utf8(item.path)) + ": not a regular file, left out\n");
      continue;
    }
    files.emplace_back(std::move(matched), std::move(item.path));
  }
  // The order the names sort in, so that a folder reads the same on every
  // file system.
  std::sort(files.begin(), files.end());
  s.outputs.reserve(files.size());
  for (auto& [matched, path] : files) {
    side_output o;
    o.path = std::move(path);
    s.outputs.push_back(std::move(o));
  }
  return true;
}

// Opens the side: a folder when `path` is a directory, else an archive.
bool open_side(side& s, const diff_options& options, pattern_tally& tally, reporter& say) {
  platform::directory root;
  if (platform::directory::open_destination(s.path, root) == 0) {
    s.folder = true;
    s.tree.emplace(std::move(root));
  } else if (int err = open_archive(s.path, s.archive)) {
    say.report(event_kind::stopped, s.archive.file.is_open() ? could_not_read_message(s.path, err)
                                                             : could_not_open_message(s.path, err));
    return false;
  }
  if (!s.folder) s.reader.emplace(s.archive);
  say.set_prefix(printable_text(platform::to_utf8(s.path)) + ": ");
  const bool read = s.folder ? read_folder_side(s, options, tally, say) : read_archive_side(s, options, tally, say);
  say.set_prefix({});
  s.index_paths();
  return read;
}

// Reading an output's bytes, a piece at a time, as extraction gives them.
class output_bytes {
 public:
  output_bytes(side& s, side_output& o) : side_(s), output_(o) {}

  // Opens a folder's file and learns its size. Returns 0 or an error.
  int open() {
    if (!side_.folder || file_.is_open()) return 0;
    std::uint64_t size = 0;
    if (int err = side_.tree->open(output_.path, file_, size)) return err;
    output_.size = size;
    return 0;
  }
  // Reads `count` bytes from `at` into `out`. Returns 0 or an error.
  int read(std::uint64_t at, unsigned char* out, std::size_t count) {
    if (!side_.folder) {
      if (int err = side_.reader->read(output_.source + at, out, count)) return err;
      overlay_patches(output_.patches, at, out, count);
      return 0;
    }
    for (std::size_t done = 0; done < count;) {
      std::size_t got = 0;
      if (int err = file_.read_at(at + done, out + done, count - done, got)) return err;
      if (got == 0) return platform::error_file_shrank;
      done += got;
    }
    return 0;
  }

 private:
  side& side_;
  side_output& output_;
  platform::file file_;
};

enum class verdict { same, differs, stopped };

// Compares one output of each side, reading both once. A file of the
// folder that cannot be read is said and taken as changed; an archive that
// cannot be read stops the run.
class comparer {
 public:
  comparer(side& old_side, side& new_side, reporter& say) : sides_{&old_side, &new_side}, say_(say) {}

  // Learns a folder's file's size, for a line that shows it.
  void learn_size(int which, side_output& o) {
    output_bytes bytes(*sides_[which], o);
    if (!o.damaged && bytes.open() != 0) o.damaged = true;
  }

  verdict compare(side_output& a, side_output& b) {
    if (a.damaged || b.damaged) return verdict::differs;
    output_bytes old_bytes(*sides_[0], a), new_bytes(*sides_[1], b);
    if (!opened(0, old_bytes, a) || !opened(1, new_bytes, b)) return verdict::differs;
    if (a.size != b.size) return verdict::differs;
    buffers_[0].resize(piece_size);
    buffers_[1].resize(piece_size);
    for (std::uint64_t at = 0; at < a.size;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(a.size - at, piece_size));
      const int old_read = read(0, old_bytes, a, at, piece);
      const int new_read = read(1, new_bytes, b, at, piece);
      if (old_read < 0 || new_read < 0) return verdict::stopped;
      if (old_read > 0 || new_read > 0) return verdict::differs;
      if (std::memcmp(buffers_[0].data(), buffers_[1].data(), piece) != 0) return verdict::differs;
      at += piece;
    }
    return verdict::same;
  }

 private:
  bool opened(int which, output_bytes& bytes, side_output& o) {
    if (int err = bytes.open()) {
      said(which, o, err);
      return false;
    }
    return true;
  }
  // 0 when read; 1 when a folder's file could not be (said, the output
  // damaged); -1 when the archive could not be (the run stops).
  int read(int which, output_bytes& bytes, side_output& o, std::uint64_t at, std::size_t count) {
    const int err = bytes.read(at, buffers_[which].data(), count);
    if (err == 0) return 0;
    if (!sides_[which]->folder) {
      say_.report(event_kind::stopped, could_not_read_message(sides_[which]->path, err));
      return -1;
    }
    said(which, o, err);
    return 1;
  }
  void said(int which, side_output& o, int err) {
    o.damaged = true;
    host_string shown = sides_[which]->path;
    shown += platform::host_separator;
    shown += o.path;
    say_.report(event_kind::damaged, could_not_read_message(shown, err));
  }

  side* sides_[2];
  reporter& say_;
  std::vector<unsigned char> buffers_[2];
};

struct change {
  char kind;  // 'A', 'D' or 'M'
  const side_output* old_output;
  const side_output* new_output;
};

void append_size(std::string& out, const side_output* o) {
  if (!o) {
    out += '-';
  } else if (o->damaged) {
    out += "damaged";
  } else {
    out += std::to_string(o->size);
  }
}

void append_json_size(std::string& out, const char* key, const side_output* o) {
  out += key;
  if (!o || o->damaged || o->size == unknown_size) {
    out += "null";
  } else {
    out += std::to_string(o->size);
  }
}

void append_change(std::string& out, const change& c, const diff_options& options) {
  const host_string& path = (c.new_output ? c.new_output : c.old_output)->path;
  if (options.json) {
    out += "{\"change\":\"";
    out += c.kind;
    out += "\",\"path\":";
    append_json_string(out, platform::to_utf8(path));
    append_json_size(out, ",\"old_size\":", c.old_output);
    append_json_size(out, ",\"new_size\":", c.new_output);
    out += (c.old_output && c.old_output->damaged) ? ",\"old_damaged\":true" : ",\"old_damaged\":false";
    out += (c.new_output && c.new_output->damaged) ? ",\"new_damaged\":true}\n" : ",\"new_damaged\":false}\n";
    return;
  }
  out += c.kind;
  out += '\t';
  if (options.verbose) {
    append_size(out, c.old_output);
    out += '\t';
    append_size(out, c.new_output);
    out += '\t';
  }
  append_printable_text(out, platform::to_utf8(path));
  out += '\n';
}

// "2 added, 1 removed, 3 changed, 40 the same".
std::string counts_message(const std::vector<change>& changes, std::uint64_t same) {
  std::uint64_t added = 0, removed = 0, changed = 0;
  for (const change& c : changes) {
    added += c.kind == 'A';
    removed += c.kind == 'D';
    changed += c.kind == 'M';
  }
  return std::to_string(added) + " added, " + std::to_string(removed) + " removed, " + std::to_string(changed) +
         " changed, " + std::to_string(same) + " the same\n";
}

// The changes in archive order: the new side's, and each output removed
// from the old side where it stood there, after the outputs that stood
// before it and are still there.
bool find_changes(side& old_side, side& new_side, const diff_options& options, reporter& say,
                  std::vector<change>& changes, std::uint64_t& same) {
  comparer compare(old_side, new_side, say);
  const bool sizes = options.verbose || options.json;
  std::vector<bool> matched(old_side.outputs.size());
  std::size_t cursor = 0;  // old outputs before it are placed
  auto place_removed_before = [&](std::size_t end) {
    for (; cursor < end; ++cursor) {
      if (matched[cursor] || old_side.superseded[cursor]) continue;
      side_output& o = old_side.outputs[cursor];
      if (sizes && old_side.folder) compare.learn_size(0, o);
      changes.push_back({'D', &o, nullptr});
    }
  };
  // An old output is placed once every new one that comes after it in the
  // old side is seen: a removed one can only be told once all new outputs
  // are known.
  std::vector<std::optional<std::uint32_t>> old_of(new_side.outputs.size());
  for (std::size_t i = 0; i < new_side.outputs.size(); ++i) {
    if (new_side.superseded[i]) continue;
    old_of[i] = old_side.find(new_side.outputs[i]);
    if (old_of[i]) matched[*old_of[i]] = true;
  }
  for (std::size_t i = 0; i < new_side.outputs.size(); ++i) {
    if (new_side.superseded[i]) continue;
    side_output& n = new_side.outputs[i];
    if (!old_of[i]) {
      if (sizes && new_side.folder) compare.learn_size(1, n);
      changes.push_back({'A', nullptr, &n});
      continue;
    }
    place_removed_before(*old_of[i]);
    cursor = std::max<std::size_t>(cursor, *old_of[i] + 1);
    side_output& o = old_side.outputs[*old_of[i]];
    const verdict v = compare.compare(o, n);
    if (v == verdict::stopped) return false;
    if (v == verdict::same) {
      ++same;
    } else {
      changes.push_back({'M', &o, &n});
    }
  }
  place_removed_before(old_side.outputs.size());
  return true;
}

}  // namespace

int compare_sides(const diff_options& options, reporter& say) {
  const entry_filter filter(options.includes, options.excludes);
  pattern_tally tally(filter);
  side old_side, new_side;
  old_side.path = options.old_side;
  new_side.path = options.new_side;
  if (!open_side(old_side, options, tally, say) || !open_side(new_side, options, tally, say)) return exit_stopped;
  std::vector<change> changes;
  std::uint64_t same = 0;
  if (!find_changes(old_side, new_side, options, say, changes, same)) return exit_stopped;
  std::string lines;
  for (const change& c : changes) append_change(lines, c, options);
  say.print(lines);
  say.flush();
  report_unmatched(filter, tally, say);
  say.report(event_kind::summary, counts_message(changes, same));
  return std::max(say.status(), changes.empty() ? exit_ok : exit_damaged);
}

}  // namespace pelorin
