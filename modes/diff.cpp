#include "modes/diff.h"

#include <algorithm>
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
using host_char = host_string::value_type;
using host_view = std::basic_string_view<host_char>;

constexpr std::uint64_t unknown_size = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
// The bytes of both sides are compared in pieces of this size.
constexpr std::size_t piece_size = 256 * 1024;
// The lines go out in pieces of about this size.
constexpr std::size_t print_size = 1024 * 1024;

// The run's key of a path: two outputs of one key are at one path.
std::uint64_t key_of(host_view path) { return run_hash(path.data(), path.size() * sizeof(host_char)); }

// A path as patterns match it: decoded, '/' between its components.
std::string pattern_path(const host_string& path) {
  std::string out = platform::to_utf8(path);
  backslashes_to_slashes(out);
  return out;
}

// One side, an archive or a folder, as given.
struct side {
  host_string path;
  bool folder = false;
  archive_source archive;
  // An archive's outputs are read through a window of it: small ones that
  // follow one another cost a read a megabyte, not one each. The walk reads
  // through it too, so that an entry just walked is compared from memory.
  std::optional<archive_reader> reader;
  std::optional<tree_reader> tree;

  // The path that names one of its outputs in a message.
  host_string shown(host_view output) const {
    host_string out = path;
    out += platform::host_separator;
    out += output;
    return out;
  }
};

// One output as a side gives it, in that side's order: a file that
// extraction gives (an archive's side) or that stands in the folder.
struct output_seen {
  host_view path;
  std::uint64_t source = 0;           // in the archive
  std::uint64_t size = unknown_size;  // a folder's file: once it is opened
  const byte_patches* patches = nullptr;  // the bytes extraction writes from memory
  bool damaged = false;                   // what extraction would give is not known
};

// Takes a side's outputs in order.
class output_sink {
 public:
  virtual ~output_sink() = default;
  virtual void take(output_seen& output) = 0;
  // How many outputs are to come, about (an archive's entries).
  virtual void expect(std::uint64_t) {}
  // Whether the run stopped: the rest of the side is not looked at.
  virtual bool stopped() const = 0;
};

// What the walk of an archive gives, handed on output by output; for an
// entry whose data cannot be read, a damaged output at the path extraction
// would give it.
class side_collector : public walk_consumer {
 public:
  side_collector(output_sink& sink, reporter& say) : sink_(sink), say_(say) {}
  void on_table(std::uint64_t entries) override { sink_.expect(entries); }
  void on_message(std::string message, bool damage) override {
    if (!sink_.stopped()) say_.report(damage ? event_kind::damaged : event_kind::note, message);
  }
  void on_output(write_job) override {}
  void on_entry(const entry_report& entry) override {
    if (sink_.stopped()) return;
    for (const entry_report::output& o : entry.outputs) {
      output_seen seen{o.path, o.source, o.size, o.patches.count ? &o.patches : nullptr, false};
      sink_.take(seen);
    }
    if (entry.kind != entry_report::entry_kind::skipped || !entry.name_read) return;
    bool refused = false;
    const host_string path = extracted_path_of(entry.name, refused);
    if (refused || path.empty()) return;
    output_seen seen{path, 0, unknown_size, nullptr, true};
    sink_.take(seen);
  }
  void on_stop(std::string message) override {
    say_.report(event_kind::stopped, message);
    stopped_ = true;
  }
  bool wants_reports() const override { return true; }
  bool wants_outputs() const override { return false; }
  bool stopped() const { return stopped_; }

 private:
  output_sink& sink_;
  reporter& say_;
  bool stopped_ = false;
};

// `table_memory`: where the table of the side read before was, which the
// table is read into and left in once the side is walked.
bool read_archive_side(side& s, const entry_filter& filter, pattern_tally& tally, output_sink& sink, reporter& say,
                       std::vector<unsigned char>& table_memory) {
  entry_table table;
  table.records = std::move(table_memory);
  table.records.clear();
  if (int err = read_entry_table(s.archive, table)) {
    say.report(event_kind::stopped, could_not_read_message(s.path, err));
    return false;
  }
  side_collector collector(sink, say);
  plan_options walk;
  walk.filter = filter;
  walk_archive(*s.reader, table, collector, walk, &tally);
  table_memory = std::move(table.records);
  return !collector.stopped();
}

bool read_folder_side(side& s, const entry_filter& filter, pattern_tally& tally, output_sink& sink, reporter& say) {
  std::vector<tree_reader::listed> listed;
  if (int err = s.tree->list(listed)) {
    say.report(event_kind::stopped, could_not_read_message(s.path, err));
    return false;
  }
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
  listed = {};
  // The order the names sort in, so that a folder reads the same on every
  // file system.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (sink.stopped()) break;
    output_seen seen{file.second};
    sink.take(seen);
  }
  return true;
}

// Opens the side: a folder when its path is a directory, else an archive.
bool open_side(side& s, reporter& say) {
  platform::directory root;
  if (platform::directory::open_destination(s.path, root) == 0) {
    s.folder = true;
    s.tree.emplace(std::move(root));
    return true;
  }
  if (int err = open_archive(s.path, s.archive)) {
    say.report(event_kind::stopped, s.archive.file.is_open() ? could_not_read_message(s.path, err)
                                                             : could_not_open_message(s.path, err));
    return false;
  }
  s.reader.emplace(s.archive);
  return true;
}

// What stands before each message of the side's.
std::string side_prefix(const side& s) { return printable_text(platform::to_utf8(s.path)) + ": "; }

// Reads the side's outputs into `sink`, its messages prefixed by its path.
bool read_side(side& s, const entry_filter& filter, pattern_tally& tally, output_sink& sink, reporter& say,
               std::vector<unsigned char>& table_memory) {
  say.set_prefix(side_prefix(s));
  const bool read = s.folder ? read_folder_side(s, filter, tally, sink, say)
                             : read_archive_side(s, filter, tally, sink, say, table_memory);
  say.set_prefix({});
  return read;
}

// The old side while the new one is read: each output in order, with its
// path in one arena and its patches apart (few outputs have any). Where
// several have one path, the one extraction leaves there stands (the last
// that is not damaged, else the first) and the others are marked
// superseded, once the side is read.
class held_side : public output_sink {
 public:
  // 24 bytes an output, and its path (a path of an archive's output or a
  // folder's file is a few thousand characters at most).
  struct output {
    std::uint64_t place = 0;  // an archive's: where it begins; a folder's: its size, once known
    std::uint64_t path_at : 37 = 0;
    std::uint64_t path_size : 24 = 0;
    std::uint64_t damaged : 1 = 0;
    std::uint64_t superseded : 1 = 0;
    std::uint64_t patched : 1 = 0;
    std::uint32_t size = 0;         // an archive's
    std::uint32_t new_step = none;  // the new side's step that stands at its path
  };
  static_assert(sizeof(output) <= 24);

  explicit held_side(bool folder) : folder_(folder) {}

  void take(output_seen& o) override {
    const auto index = static_cast<std::uint32_t>(outputs.size());
    output& held = outputs.emplace_back();
    held.place = folder_ ? unknown_size : o.source;
    held.size = folder_ ? 0 : static_cast<std::uint32_t>(o.size);
    held.path_at = paths_.size();
    held.path_size = o.path.size();
    held.damaged = o.damaged;
    paths_.insert(paths_.end(), o.path.begin(), o.path.end());
    if (o.patches) {
      held.patched = 1;
      patches_.emplace_back(index, *o.patches);
    }
  }
  bool stopped() const override { return false; }
  void expect(std::uint64_t entries) override { outputs.reserve(static_cast<std::size_t>(entries)); }

  // Once the side is read: which output stands at each path. The keys are
  // made some outputs ahead of their look into the table, whose slots are
  // then fetched while the outputs before them are placed.
  void settle() {
    constexpr std::size_t ahead = 16;
    const std::size_t count = outputs.size();
    standing_.expect(count);
    std::uint64_t keys[ahead];
    auto make_key = [&](std::size_t i) {
      keys[i % ahead] = key_of(path_of(outputs[i]));
      standing_.prefetch(keys[i % ahead]);
    };
    for (std::size_t i = 0; i < std::min(ahead, count); ++i) make_key(i);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t key = keys[i % ahead];
      if (i + ahead < count) make_key(i + ahead);
      const auto index = static_cast<std::uint32_t>(i);
      std::uint32_t there = 0;
      if (standing_.find_file(key, there)) {
        if (outputs[i].damaged) {
          outputs[i].superseded = 1;
          continue;
        }
        outputs[there].superseded = 1;
      }
      standing_.set_file(key, index);
    }
  }

  host_view path_of(const output& o) const {
    return {paths_.data() + o.path_at, static_cast<std::size_t>(o.path_size)};
  }
  std::uint64_t size_of(const output& o) const { return folder_ ? o.place : o.size; }
  void set_size(output& o, std::uint64_t size) const {
    if (folder_) o.place = size;
  }
  std::uint64_t source_of(const output& o) const { return folder_ ? 0 : o.place; }
  const byte_patches* patches_of(std::uint32_t index) const {
    if (!outputs[index].patched) return nullptr;
    auto it = std::lower_bound(patches_.begin(), patches_.end(), index,
                               [](const auto& p, std::uint32_t i) { return p.first < i; });
    return &it->second;
  }
  // The output that stands at the path of this key, or none.
  std::uint32_t standing_at(std::uint64_t key) const {
    std::uint32_t there = 0;
    return standing_.find_file(key, there) ? there : none;
  }

  std::vector<output> outputs;

 private:

  bool folder_;
  std::vector<host_char> paths_;
  std::vector<std::pair<std::uint32_t, byte_patches>> patches_;
  path_table standing_;
};

// One output's bytes as extraction gives them, read a piece at a time.
class output_bytes {
 public:
  output_bytes(side& s, host_view path, std::uint64_t source, const byte_patches* patches)
      : side_(s), path_(path), source_(source), patches_(patches) {}

  // Opens a folder's file and learns its size. Returns 0 or an error.
  int open(std::uint64_t& size) {
    if (!side_.folder) return 0;
    return side_.tree->open(host_string(path_), file_, size);
  }
  // Reads `count` bytes from `at` into `out`. Returns 0 or an error.
  int read(std::uint64_t at, unsigned char* out, std::size_t count) {
    if (!side_.folder) {
      if (int err = side_.reader->read(source_ + at, out, count)) return err;
      if (patches_) overlay_patches(*patches_, at, out, count);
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
  host_view path_;
  std::uint64_t source_;
  const byte_patches* patches_;
  platform::file file_;
};

enum class verdict { same, differs, stopped };

// Compares an old output with a new one, reading each once. A file of a
// folder that cannot be read is said, taken as damaged and so as changed;
// an archive that cannot be read stops the run. Its messages name the
// file, not the side being walked.
class comparer {
 public:
  comparer(side& old_side, side& new_side, reporter& say) : sides_{&old_side, &new_side}, say_(say) {}

  // Learns the size of a folder's file, for a line that shows it.
  void learn_size(int which, host_view path, std::uint64_t& size, bool& damaged) {
    if (damaged || !sides_[which]->folder) return;
    output_bytes bytes(*sides_[which], path, 0, nullptr);
    opened(which, bytes, path, size, damaged);
  }

  verdict compare(host_view old_path, std::uint64_t old_source, const byte_patches* old_patches,
                  std::uint64_t& old_size, bool& old_damaged, output_seen& n) {
    output_bytes old_bytes(*sides_[0], old_path, old_source, old_patches);
    output_bytes new_bytes(*sides_[1], n.path, n.source, n.patches);
    // Both opened first, so that a line shows both sizes.
    if (!old_damaged) opened(0, old_bytes, old_path, old_size, old_damaged);
    if (!n.damaged) opened(1, new_bytes, n.path, n.size, n.damaged);
    if (old_damaged || n.damaged || old_size != n.size) return verdict::differs;
    for (std::uint64_t at = 0; at < old_size;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(old_size - at, piece_size));
      for (std::vector<unsigned char>& buffer : buffers_) {
        if (buffer.size() < piece) buffer.resize(piece);
      }
      const int old_read = read(0, old_bytes, old_path, old_damaged, at, piece);
      const int new_read = read(1, new_bytes, n.path, n.damaged, at, piece);
      if (old_read < 0 || new_read < 0) return verdict::stopped;
      if (old_read > 0 || new_read > 0) return verdict::differs;
      if (std::memcmp(buffers_[0].data(), buffers_[1].data(), piece) != 0) return verdict::differs;
      at += piece;
    }
    return verdict::same;
  }

 private:
  void opened(int which, output_bytes& bytes, host_view path, std::uint64_t& size, bool& damaged) {
    if (int err = bytes.open(size)) said(which, path, damaged, err);
  }
  // 0 when read; 1 when a folder's file could not be (said, the output
  // damaged); -1 when the archive could not be (the run stops).
  int read(int which, output_bytes& bytes, host_view path, bool& damaged, std::uint64_t at, std::size_t count) {
    const int err = bytes.read(at, buffers_[which].data(), count);
    if (err == 0) return 0;
    if (!sides_[which]->folder) {
      unprefixed(event_kind::stopped, could_not_read_message(sides_[which]->path, err));
      return -1;
    }
    said(which, path, damaged, err);
    return 1;
  }
  void said(int which, host_view path, bool& damaged, int err) {
    damaged = true;
    unprefixed(event_kind::damaged, could_not_read_message(sides_[which]->shown(path), err));
  }
  // Said also while the new side is read, whose messages carry its path.
  void unprefixed(event_kind kind, const std::string& message) {
    if (!reading_new_) return say_.report(kind, message);
    say_.set_prefix({});
    say_.report(kind, message);
    say_.set_prefix(side_prefix(*sides_[1]));
  }

  side* sides_[2];
  reporter& say_;
  std::vector<unsigned char> buffers_[2];

 public:
  bool reading_new_ = false;  // the new side's messages are being said
};

// The new side compared with the held old one as it is read. The new
// outputs become steps in order: one for each output the old side has not,
// with its change, one for each changed output, and one for each run of
// unchanged outputs that stood one after another in the old side too. An
// old output's step is the one that stands at its path: a later new output
// there that extraction would leave in its place takes it over. The lines
// are placed once the side is read, since only then is it known which old
// outputs were removed.
class comparison : public output_sink {
 public:
  comparison(side& old_side, side& new_side, held_side& held, bool sizes, reporter& say)
      : held_(held), sizes_(sizes), compare_(old_side, new_side, say) {}

  void take(output_seen& n) override {
    // Where the sides keep their order, the next old output is at this
    // path, which spares the path's key and a look into the table.
    std::uint32_t old = none;
    std::uint64_t key = 0;
    if (next_old_ < held_.outputs.size()) {
      const held_side::output& next = held_.outputs[next_old_];
      if (!next.superseded && held_.path_of(next) == n.path) old = next_old_;
    }
    if (old == none) {
      key = key_of(n.path);
      old = held_.standing_at(key);
    }
    std::uint32_t earlier = none;
    if (old != none) {
      earlier = held_.outputs[old].new_step;
    } else if (std::uint32_t there = 0; added_.find_file(key, there)) {
      earlier = there;
    }
    if (earlier != none) {
      if (n.damaged) return;  // the earlier output stands
      let_go(earlier, old);
    }
    if (old == none) {
      added_.set_file(key, static_cast<std::uint32_t>(steps_.size()));
      if (sizes_) compare_.learn_size(1, n.path, n.size, n.damaged);
      steps_.push_back({none, record(n), 1});
      return;
    }
    next_old_ = old + 1;
    held_side::output& o = held_.outputs[old];
    std::uint64_t old_size = held_.size_of(o);
    bool old_damaged = o.damaged;
    const verdict v =
        compare_.compare(held_.path_of(o), held_.source_of(o), held_.patches_of(old), old_size, old_damaged, n);
    held_.set_size(o, old_size);
    o.damaged = old_damaged;
    if (v == verdict::stopped) {
      stopped_ = true;
      return;
    }
    if (v == verdict::same && !steps_.empty()) {
      step& last = steps_.back();
      if (last.old != none && last.change == none && last.old + last.count == old) {
        ++last.count;
        o.new_step = static_cast<std::uint32_t>(steps_.size() - 1);
        return;
      }
    }
    o.new_step = static_cast<std::uint32_t>(steps_.size());
    steps_.push_back({old, v == verdict::same ? none : record(n), 1});
  }
  bool stopped() const override { return stopped_; }
  // While the new side is read, what the compare says is said without its
  // prefix.
  void reading(bool now) { compare_.reading_new_ = now; }

  // Prints the changes in archive order: the new side's, and each old
  // output removed where it stood, after those that stood before it and
  // are still there. Returns whether anything differs.
  bool print(const diff_options& options, reporter& say) {
    std::string lines;
    std::uint32_t cursor = 0;  // old outputs before it are placed
    auto place_removed_before = [&](std::uint32_t end) {
      for (; cursor < end; ++cursor) {
        held_side::output& o = held_.outputs[cursor];
        if (o.new_step != none || o.superseded) continue;
        std::uint64_t size = held_.size_of(o);
        if (sizes_) {
          bool damaged = o.damaged;
          compare_.learn_size(0, held_.path_of(o), size, damaged);
          o.damaged = damaged;
        }
        line(lines, 'D', held_.path_of(o), {true, size, static_cast<bool>(o.damaged)}, {}, options);
        ++removed_;
      }
    };
    for (std::uint32_t k = 0; k < steps_.size(); ++k) {
      const step& s = steps_[k];
      if (s.old == none) {
        if (s.change == none) continue;  // let go
        const change& c = changes_[s.change];
        line(lines, 'A', path_of(c), {}, {true, c.size, c.damaged}, options);
        ++added_count_;
      }
      for (std::uint32_t r = s.old; s.old != none && r < s.old + s.count; ++r) {
        const held_side::output& o = held_.outputs[r];
        if (o.new_step != k) continue;  // a later step stands at its path
        place_removed_before(r);
        cursor = std::max(cursor, r + 1);
        if (s.change == none) {
          ++same_;
          continue;
        }
        const change& c = changes_[s.change];
        line(lines, 'M', path_of(c), {true, held_.size_of(o), static_cast<bool>(o.damaged)},
             {true, c.size, c.damaged}, options);
        ++changed_;
      }
      if (lines.size() >= print_size) {
        say.print(lines);
        lines.clear();
      }
    }
    place_removed_before(static_cast<std::uint32_t>(held_.outputs.size()));
    say.print(lines);
    return added_count_ + removed_ + changed_ != 0;
  }

  // "2 added, 1 removed, 3 changed, 40 the same".
  std::string counts_message() const {
    return std::to_string(added_count_) + " added, " + std::to_string(removed_) + " removed, " +
           std::to_string(changed_) + " changed, " + std::to_string(same_) + " the same\n";
  }

 private:
  // A new output's path and what it gives, for its line.
  struct change {
    std::size_t path_at = 0;  // in the arena of changes
    std::size_t path_size = 0;
    std::uint64_t size = unknown_size;
    bool damaged = false;
  };
  struct step {
    std::uint32_t old = none;     // the first old output at their paths, or none: added
    std::uint32_t change = none;  // of a changed or added output; none: the same (or let go)
    std::uint32_t count = 1;      // the same outputs, at old, old + 1, ...
  };
  // One output of each side, as a line shows it.
  struct line_side {
    bool there = false;
    std::uint64_t size = unknown_size;
    bool damaged = false;
  };

  // The step at `at` no longer stands at the path of old output `old` (or
  // of its own added output): a later output does, and takes the old
  // output's step over. What it kept last is given back.
  void let_go(std::uint32_t at, std::uint32_t old) {
    step& s = steps_[at];
    if (s.change != none && s.change + 1 == changes_.size()) {
      paths_.resize(changes_.back().path_at);
      changes_.pop_back();
    }
    if (s.old == none) s.change = none;
    if (at + 1 == steps_.size() && (s.old == none || old + 1 == s.old + s.count)) {
      if (--s.count == 0) steps_.pop_back();
    }
  }

  std::uint32_t record(const output_seen& n) {
    changes_.push_back({paths_.size(), n.path.size(), n.size, n.damaged});
    paths_.insert(paths_.end(), n.path.begin(), n.path.end());
    return static_cast<std::uint32_t>(changes_.size() - 1);
  }
  host_view path_of(const change& c) const { return {paths_.data() + c.path_at, c.path_size}; }

  static void append_size(std::string& out, const line_side& side) {
    if (!side.there) {
      out += '-';
    } else if (side.damaged) {
      out += "damaged";
    } else {
      out += std::to_string(side.size);
    }
  }
  static void append_json_size(std::string& out, const char* key, const line_side& side) {
    out += key;
    if (!side.there || side.damaged || side.size == unknown_size) {
      out += "null";
    } else {
      out += std::to_string(side.size);
    }
  }

  static void line(std::string& out, char kind, host_view path, const line_side& o, const line_side& n,
                   const diff_options& options) {
    if (options.json) {
      out += "{\"change\":\"";
      out += kind;
      out += "\",\"path\":";
      append_json_string(out, platform::to_utf8(host_string(path)));
      append_json_size(out, ",\"old_size\":", o);
      append_json_size(out, ",\"new_size\":", n);
      out += o.damaged ? ",\"old_damaged\":true" : ",\"old_damaged\":false";
      out += n.damaged ? ",\"new_damaged\":true}\n" : ",\"new_damaged\":false}\n";
      return;
    }
    out += kind;
    out += '\t';
    if (options.verbose) {
      append_size(out, o);
      out += '\t';
      append_size(out, n);
      out += '\t';
    }
    append_printable_text(out, platform::to_utf8(host_string(path)));
    out += '\n';
  }

  held_side& held_;
  bool sizes_;
  comparer compare_;
  std::vector<step> steps_;
  std::vector<change> changes_;
  std::vector<host_char> paths_;  // of the changes
  path_table added_;              // the steps of outputs the old side has not, by their paths' keys
  std::uint32_t next_old_ = 0;    // the one after the old output last met
  bool stopped_ = false;
  std::uint64_t added_count_ = 0, removed_ = 0, changed_ = 0, same_ = 0;
};

}  // namespace

struct side_comparison::state {
  state(const diff_options& o, reporter& r) : options(o), say(r), filter(o.includes, o.excludes), tally(filter) {
    old_side.path = o.old_side;
    new_side.path = o.new_side;
  }
  const diff_options& options;
  reporter& say;
  entry_filter filter;
  pattern_tally tally;
  side old_side, new_side;
  std::optional<held_side> held;  // once the old side is opened
  std::vector<unsigned char> table_memory;  // of the old archive's table, for the new one's
};

side_comparison::side_comparison(const diff_options& options, reporter& say)
    : state_(std::make_unique<state>(options, say)) {}
side_comparison::~side_comparison() = default;

bool side_comparison::read_old() {
  state& s = *state_;
  if (!open_side(s.old_side, s.say)) return false;
  s.held.emplace(s.old_side.folder);
  if (!read_side(s.old_side, s.filter, s.tally, *s.held, s.say, s.table_memory)) return false;
  s.held->settle();
  return true;
}

int side_comparison::compare_new() {
  state& s = *state_;
  if (!open_side(s.new_side, s.say)) return exit_stopped;
  comparison compared(s.old_side, s.new_side, *s.held, s.options.verbose || s.options.json, s.say);
  compared.reading(true);
  const bool read = read_side(s.new_side, s.filter, s.tally, compared, s.say, s.table_memory);
  compared.reading(false);
  if (!read || compared.stopped()) return exit_stopped;
  const bool differs = compared.print(s.options, s.say);
  s.say.flush();
  report_unmatched(s.filter, s.tally, s.say);
  s.say.report(event_kind::summary, compared.counts_message());
  return std::max(s.say.status(), differs ? exit_damaged : exit_ok);
}

int compare_sides(const diff_options& options, reporter& say) {
  side_comparison comparison(options, say);
  if (!comparison.read_old()) return exit_stopped;
  return comparison.compare_new();
}

}  // namespace pelorin
