#include "modes/diff.h"

#include <algorithm>
#include <cstring>
#include <deque>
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
// The change of an added output's step while the output waits.
constexpr std::uint32_t still_waiting = none - 1;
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

// A folder's file, listed: what is learned of it once it is opened.
struct folder_file {
  host_string path;
  std::uint64_t size = unknown_size;
  bool damaged = false;
};

// One output as a side gives it, in that side's order: a file that
// extraction gives (an archive's side) or that stands in the folder.
struct output_seen {
  host_view path;
  std::uint64_t source = 0;           // in the archive
  std::uint64_t size = unknown_size;  // a folder's file: once it is opened
  const byte_patches* patches = nullptr;  // the bytes extraction writes from memory
  bool damaged = false;                   // what extraction would give is not known
  folder_file* file = nullptr;            // a folder's file
  std::uint32_t entry = 0;                // an archive's: the entry that gives it
  bool second = false;                    // a container's second image
};

// An output kept for a while, with its own copies of what it points at.
struct output_copy {
  host_string path;
  std::uint64_t source = 0;
  std::uint64_t size = unknown_size;
  byte_patches patches;
  bool patched = false;
  bool damaged = false;
  folder_file* file = nullptr;
  std::uint32_t entry = 0;
  bool second = false;

  void take(const output_seen& o) {
    path.assign(o.path.begin(), o.path.end());
    source = o.source;
    size = o.size;
    patched = o.patches != nullptr;
    if (patched) patches = *o.patches;
    damaged = o.damaged;
    file = o.file;
    entry = o.entry;
    second = o.second;
  }
  output_seen seen() const {
    return {path, source, size, patched ? &patches : nullptr, damaged, file, entry, second};
  }
};

// Takes a side's outputs in order.
class output_sink {
 public:
  virtual ~output_sink() = default;
  virtual void take(output_seen& output) = 0;
};

// Messages of the two sides. The old side's are said at once; the new
// side's (and what the compare says, which is said among them) are kept
// until the old side's walk is over, so that they come after its messages,
// as when the sides are read one after the other.
class side_voices {
 public:
  explicit side_voices(reporter& say) : say_(say) {}
  void set_prefix(int which, std::string prefix) { prefix_[which] = std::move(prefix); }
  // A message of the side's own walk, prefixed by its path.
  void walk(int which, event_kind kind, const std::string& message) { report(which, kind, message, true); }
  // One that names the side itself, among that side's.
  void plain(int which, event_kind kind, const std::string& message) { report(which, kind, message, false); }
  // A message of the compare, among the new side's.
  void compare(event_kind kind, const std::string& message) { report(1, kind, message, false); }
  // The old side's walk is over: the new side's messages follow.
  void release() {
    holding_ = false;
    for (const held& h : held_) report(1, h.kind, h.message, h.prefixed);
    held_ = {};
  }
  // The run stops in the old side's walk: nothing of the new side is said.
  void drop() {
    holding_ = false;
    held_ = {};
  }

 private:
  struct held {
    event_kind kind;
    std::string message;
    bool prefixed;
  };
  void report(int which, event_kind kind, const std::string& message, bool prefixed) {
    if (which == 1 && holding_) {
      held_.push_back({kind, message, prefixed});
      return;
    }
    if (!prefixed) return say_.report(kind, message);
    say_.set_prefix(prefix_[which]);
    say_.report(kind, message);
    say_.set_prefix({});
  }
  reporter& say_;
  std::string prefix_[2];
  bool holding_ = true;
  std::vector<held> held_;
};

// What the walk of an archive gives, handed on output by output; for an
// entry whose data cannot be read, a damaged output at the path extraction
// would give it. Quiet: what the walk says is not said (an entry walked a
// second time).
class side_collector : public walk_consumer {
 public:
  side_collector(output_sink& sink, side_voices* voices, int which) : sink_(sink), voices_(voices), which_(which) {}
  void on_table(std::uint64_t) override {}
  void on_message(std::string message, bool damage) override {
    if (!stopped_ && voices_) voices_->walk(which_, damage ? event_kind::damaged : event_kind::note, message);
  }
  void on_output(write_job) override {}
  void on_entry(const entry_report& entry) override {
    if (stopped_ || !taking_) return;
    last_ = &entry;
    hand_on(entry, sink_);
  }
  // The entry's outputs, to `sink`.
  void hand_on(const entry_report& entry, output_sink& sink) {
    for (const entry_report::output& o : entry.outputs) {
      output_seen seen{o.path, o.source, o.size, o.patches.count ? &o.patches : nullptr, false, nullptr,
                       entry.index, o.role == output_role::second_image};
      sink.take(seen);
    }
    if (entry.kind != entry_report::entry_kind::skipped || !entry.name_read) return;
    bool refused = false;
    damaged_path_ = extracted_path_of(entry.name, refused);
    if (refused || damaged_path_.empty()) return;
    output_seen seen{damaged_path_, 0, unknown_size, nullptr, true, nullptr, entry.index, false};
    sink.take(seen);
  }
  // The entry walked last, as the walk shows it until its next step.
  const entry_report* last() const { return last_; }
  void on_stop(std::string message) override {
    stop_message_ = message;
    if (voices_) voices_->walk(which_, event_kind::stopped, message);
    stopped_ = true;
  }
  bool wants_reports() const override { return true; }
  bool wants_outputs() const override { return false; }
  // Once the run stops elsewhere, the rest of the side's outputs are not
  // looked at.
  void stop_taking() { taking_ = false; }
  const std::string& stop_message() const { return stop_message_; }

 private:
  output_sink& sink_;
  side_voices* voices_;
  int which_;
  bool stopped_ = false;
  bool taking_ = true;
  std::string stop_message_;
  host_string damaged_path_;  // of the last entry's damaged output, which a sink may keep a view of until the next
  const entry_report* last_ = nullptr;
};

// One output of an entry, found by walking that entry again.
class one_output : public output_sink {
 public:
  explicit one_output(bool second) : second_(second) {}
  void take(output_seen& o) override {
    if (o.second == second_ && !found) {
      found = true;
      copy.take(o);
    }
  }
  bool found = false;
  output_copy copy;

 private:
  bool second_;
};

// One side, an archive or a folder, as given, and its walk.
struct side {
  host_string path;
  bool folder = false;
  archive_source archive;
  // An archive's outputs are read through a window of it: small ones that
  // follow one another cost a read a megabyte, not one each. The walk reads
  // through it too, so that an entry just walked is compared from memory.
  std::optional<archive_reader> reader;
  std::optional<archive_reader> compare_reader;  // the compare's reads elsewhere
  entry_table table;  // its header: the records are read as the walk goes
  std::optional<tree_reader> tree;
  std::vector<folder_file> files;  // a folder's, in the order their names sort in
  std::size_t next_file = 0;
  std::optional<side_collector> collector;
  std::optional<archive_walk> walk;
  bool over = false;

  // Where each output came from, for walking its entry again: a run of
  // outputs from one entry each, the first at `output` from `entry`.
  struct run_start {
    std::uint32_t output = 0, entry = 0;
    bool second = false;
  };
  std::vector<run_start> runs;
  std::uint32_t outputs = 0;  // how many were taken

  // The path that names one of its outputs in a message.
  host_string shown(host_view output) const {
    host_string out = path;
    out += platform::host_separator;
    out += output;
    return out;
  }

  // Numbers the output, the next of the side's.
  std::uint32_t number(const output_seen& o) {
    const std::uint32_t index = outputs++;
    if (!folder && (runs.empty() || o.second || o.entry != runs.back().entry + (index - runs.back().output))) {
      runs.push_back({index, o.entry, o.second});
    }
    return index;
  }
};

bool list_folder_side(side& s, const entry_filter& filter, pattern_tally& tally, side_voices& voices, int which) {
  std::vector<tree_reader::listed> listed;
  if (int err = s.tree->list(listed)) {
    voices.walk(which, event_kind::stopped, could_not_read_message(s.path, err));
    return false;
  }
  std::vector<std::pair<std::string, host_string>> files;
  for (tree_reader::listed& item : listed) {
    std::string matched = pattern_path(item.path);
    tally.see(filter, matched);
    if (!filter.selects(matched)) continue;
    if (item.kind != platform::entry_kind::file) {
      voices.walk(which, event_kind::note,
                  printable_text(platform::to_utf8(item.path)) + ": not a regular file, left out\n");
      continue;
    }
    files.emplace_back(std::move(matched), std::move(item.path));
  }
  listed = {};
  // The order the names sort in, so that a folder reads the same on every
  // file system.
  std::sort(files.begin(), files.end());
  s.files.reserve(files.size());
  for (auto& file : files) s.files.push_back({std::move(file.second)});
  return true;
}

// Opens the side: a folder when its path is a directory, else an archive,
// and reads a folder's list or an archive's header. False when it cannot
// be (said).
bool open_side(side& s, const entry_filter& filter, pattern_tally& tally, side_voices& voices, int which) {
  platform::directory root;
  if (platform::directory::open_destination(s.path, root) == 0) {
    s.folder = true;
    s.tree.emplace(std::move(root));
    return list_folder_side(s, filter, tally, voices, which);
  }
  if (int err = open_archive(s.path, s.archive)) {
    voices.plain(which, event_kind::stopped,
                 s.archive.file.is_open() ? could_not_read_message(s.path, err) : could_not_open_message(s.path, err));
    return false;
  }
  s.reader.emplace(s.archive);
  s.compare_reader.emplace(s.archive);
  if (int err = read_table_header(s.archive, s.table)) {
    voices.walk(which, event_kind::stopped, could_not_read_message(s.path, err));
    return false;
  }
  return true;
}

// What stands before each message of the side's.
std::string side_prefix(const side& s) { return printable_text(platform::to_utf8(s.path)) + ": "; }

// One output's bytes as extraction gives them, read a piece at a time.
class output_bytes {
 public:
  output_bytes(side& s, const output_seen& o) : side_(s), o_(o) {}

  // Opens a folder's file and learns its size. Returns 0 or an error.
  int open(std::uint64_t& size) {
    if (!side_.folder) return 0;
    return side_.tree->open(host_string(o_.path), file_, size);
  }
  // Points `bytes` at the output's `count` bytes from `at`: in a window of
  // the archive where they can be shown as they are, else read into
  // `buffer`. Returns 0 or an error.
  int read(std::uint64_t at, std::size_t count, std::vector<unsigned char>& buffer, const unsigned char*& bytes) {
    if (!side_.folder) {
      const std::uint64_t from = o_.source + at;
      if (!o_.patches && count <= archive_reader::largest_view) {
        // What the walk read last, or else the compare's own window, so
        // that the walk's stays where the walk goes on.
        if (side_.reader->holds(from, count)) {
          bytes = side_.reader->held(from);
          return 0;
        }
        return side_.compare_reader->view(from, count, bytes);
      }
      if (buffer.size() < count) buffer.resize(count);
      bytes = buffer.data();
      if (int err = side_.compare_reader->read(from, buffer.data(), count)) return err;
      if (o_.patches) overlay_patches(*o_.patches, at, buffer.data(), count);
      return 0;
    }
    if (buffer.size() < count) buffer.resize(count);
    unsigned char* out = buffer.data();
    bytes = out;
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
  const output_seen& o_;
  platform::file file_;
};

enum class verdict { same, differs, stopped };

// Compares an old output with a new one, reading each once. A file of a
// folder that cannot be read is said, taken as damaged and so as changed
// (which its folder_file keeps); an archive that cannot be read stops the
// run. Its messages name the file, not the side being walked.
class comparer {
 public:
  comparer(side& old_side, side& new_side, side_voices& voices) : sides_{&old_side, &new_side}, voices_(voices) {}

  // Learns the size of a folder's file, for a line that shows it.
  void learn_size(int which, output_seen& o) {
    if (o.damaged || !o.file) return;
    if (o.file->size != unknown_size || o.file->damaged) {
      o.size = o.file->size;
      o.damaged = o.file->damaged;
      return;
    }
    output_bytes bytes(*sides_[which], o);
    opened(which, bytes, o);
  }

  verdict compare(output_seen& o, output_seen& n) {
    // Two small outputs of archives that their walks have just read, as
    // they stand: compared where the walks left them.
    if (!o.file && !n.file && !o.damaged && !n.damaged && !o.patches && !n.patches && o.size == n.size &&
        o.size <= archive_reader::largest_view) {
      const archive_reader& old_reader = *sides_[0]->reader;
      const archive_reader& new_reader = *sides_[1]->reader;
      if (old_reader.holds(o.source, o.size) && new_reader.holds(n.source, n.size)) {
        const auto size = static_cast<std::size_t>(o.size);
        return size == 0 || std::memcmp(old_reader.held(o.source), new_reader.held(n.source), size) == 0
                   ? verdict::same
                   : verdict::differs;
      }
    }
    output_bytes old_bytes(*sides_[0], o);
    output_bytes new_bytes(*sides_[1], n);
    // Both opened first, so that a line shows both sizes.
    if (!o.damaged && o.file) opened(0, old_bytes, o);
    if (!n.damaged && n.file) opened(1, new_bytes, n);
    if (o.damaged || n.damaged || o.size != n.size) return verdict::differs;
    if (file_opened_ && *file_opened_) {
      for (const output_seen* s : {&o, &n}) {
        if (s->file) (*file_opened_)(host_string(s->path));
      }
    }
    for (std::uint64_t at = 0; at < o.size;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(o.size - at, piece_size));
      const unsigned char* old_piece = nullptr;
      const unsigned char* new_piece = nullptr;
      const int old_read = read(0, old_bytes, o, at, piece, old_piece);
      const int new_read = read(1, new_bytes, n, at, piece, new_piece);
      if (old_read < 0 || new_read < 0) return verdict::stopped;
      if (old_read > 0 || new_read > 0) return verdict::differs;
      if (std::memcmp(old_piece, new_piece, piece) != 0) return verdict::differs;
      at += piece;
    }
    return verdict::same;
  }

  // The run stops: an archive could not be read.
  void stop(const std::string& message) {
    stopped_ = true;
    voices_.compare(event_kind::stopped, message);
  }
  bool stopped() const { return stopped_; }

 private:
  void opened(int which, output_bytes& bytes, output_seen& o) {
    if (o.file && o.file->damaged) {
      o.damaged = true;
      return;
    }
    if (int err = bytes.open(o.size)) {
      said(which, o, err);
    } else if (o.file) {
      o.file->size = o.size;
    }
  }
  // 0 when read; 1 when a folder's file could not be (said, the output
  // damaged); -1 when the archive could not be (the run stops).
  int read(int which, output_bytes& bytes, output_seen& o, std::uint64_t at, std::size_t count,
           const unsigned char*& piece) {
    const int err = bytes.read(at, count, buffers_[which], piece);
    if (err == 0) return 0;
    if (!sides_[which]->folder) {
      stop(could_not_read_message(sides_[which]->path, err));
      return -1;
    }
    said(which, o, err);
    return 1;
  }
  void said(int which, output_seen& o, int err) {
    o.damaged = true;
    if (o.file) o.file->damaged = true;
    voices_.compare(event_kind::damaged, could_not_read_file_message(sides_[which]->shown(o.path), err));
  }

  side* sides_[2];
  side_voices& voices_;
  std::vector<unsigned char> buffers_[2];
  bool stopped_ = false;

 public:
  const std::function<void(const host_string&)>* file_opened_ = nullptr;  // a test's
};

// Outputs that wait, by their paths' keys: one flat table of open slots,
// from which a key can be taken out again (the slots after it move back),
// half full at most.
class waiting_table {
 public:
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
  bool empty() const { return used_ == 0; }
  std::size_t size() const { return used_; }
  // The slot that holds the key, or npos.
  std::size_t find(std::uint64_t key) const {
    if (used_ == 0) return npos;
    key = stored(key);
    for (std::size_t at = home(key);; at = (at + 1) & mask_) {
      if (slots_[at].key == key) return at;
      if (slots_[at].key == 0) return npos;
    }
  }
  std::uint32_t value(std::size_t slot) const { return slots_[slot].value; }
  void insert(std::uint64_t key, std::uint32_t value) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    key = stored(key);
    std::size_t at = home(key);
    while (slots_[at].key != 0 && slots_[at].key != key) at = (at + 1) & mask_;
    if (slots_[at].key == 0) ++used_;
    slots_[at] = {key, value};
  }
  void erase(std::size_t slot) {
    --used_;
    // Each slot after it that its key's search would no longer reach moves
    // back into the gap.
    for (std::size_t gap = slot, at = (slot + 1) & mask_;; at = (at + 1) & mask_) {
      if (slots_[at].key == 0) {
        slots_[gap] = {};
        return;
      }
      if (ahead(home(slots_[at].key), at) >= ahead(gap, at)) {
        slots_[gap] = slots_[at];
        gap = at;
      }
    }
  }
  // Calls `f` with each value.
  template <typename F>
  void each(F f) const {
    for (const slot& s : slots_) {
      if (s.key != 0) f(s.value);
    }
  }

 private:
  struct slot {
    std::uint64_t key = 0;  // 0: empty (a key of 0 is stored as 1)
    std::uint32_t value = 0;
  };
  static std::uint64_t stored(std::uint64_t key) { return key == 0 ? 1 : key; }
  // How many slots `to` lies after `from`, round the end.
  std::size_t ahead(std::size_t from, std::size_t to) const { return to >= from ? to - from : to + slots_.size() - from; }
  std::size_t home(std::uint64_t key) const { return static_cast<std::size_t>(key >> 32) & mask_; }
  void grow() {
    std::vector<slot> old(std::max<std::size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    used_ = 0;
    for (const slot& s : old) {
      if (s.key != 0) insert(s.key, s.value);
    }
  }
  std::vector<slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

// The two sides compared as they are walked side by side. Each output is
// matched with the other side's at its path as soon as both are seen; only
// outputs not matched yet are held, and for the matched ones a key of their
// path and the steps of the lines. The new outputs become steps in order:
// one for each output the old side has not (yet), one for each changed
// output, and one for each run of unchanged outputs that stood one after
// another on both sides. Where several outputs of a side have one path,
// the one extraction leaves there stands (the last that is not damaged,
// else the first): a later one that takes over a matched path is compared
// anew with the other side's output there, taken from what that side's
// walk shows of its last entry, or else by walking that entry again. The
// lines are placed once both sides are walked, since only then
// is it known which old outputs were removed.
class comparison {
 public:
  comparison(side& old_side, side& new_side, bool sizes, side_voices& voices)
      : sides_{&old_side, &new_side}, sizes_(sizes), compare_(old_side, new_side, voices) {}

  // Makes room for this many matched paths.
  void expect(std::uint64_t paths) { matched_.expect(static_cast<std::size_t>(paths)); }

  // An output of side `which` (0 old, 1 new), in that side's order.
  void take(int which, output_seen& o) {
    if (!taking_ || compare_.stopped()) return;
    place(which, o, sides_[which]->number(o));
  }

  bool stopped() const { return compare_.stopped(); }
  // The run stops: what the sides still show is not looked at.
  void stop_taking() { taking_ = false; }
  void on_file_opened(const std::function<void(const host_string&)>* hook) { compare_.file_opened_ = hook; }

  // Side `which` is to take its next step: what its walk showed of the
  // outputs still waiting is copied.
  void before_step(int which) {
    if (!recent_[which].empty()) {
      for (std::uint32_t w : recent_[which]) own(w);
    }
    if (!borrowed_keyed_[which].empty()) {
      for (std::uint32_t w : borrowed_keyed_[which]) own(w);
      borrowed_keyed_[which].clear();
    }
  }

  // Prints the changes in archive order: the new side's, and each old
  // output removed where it stood, after those that stood before it and
  // are still there. Returns whether anything differs.
  bool print(const diff_options& options, reporter& say) {
    for (int side = 0; side < 2; ++side) key_recent(side);
    // The old outputs that still wait were removed; the new ones, added.
    std::vector<std::uint32_t> removed, added;
    removed.reserve(keyed_[0].size());
    keyed_[0].each([&](std::uint32_t w) { removed.push_back(w); });
    keyed_[1].each([&](std::uint32_t w) { added.push_back(w); });
    for (std::vector<std::uint32_t>* list : {&removed, &added}) {
      std::sort(list->begin(), list->end(),
                [&](std::uint32_t a, std::uint32_t b) { return waiting_[a].index < waiting_[b].index; });
    }
    std::size_t next_added = 0;
    std::string lines;
    std::size_t cursor = 0;
    auto place_removed_before = [&](std::uint32_t end) {
      for (; cursor < removed.size() && waiting_[removed[cursor]].index < end; ++cursor) {
        output_seen o = waiting_[removed[cursor]].seen();
        if (sizes_) compare_.learn_size(0, o);
        line(lines, 'D', o.path, {true, o.size, o.damaged}, {}, options);
        ++removed_;
      }
    };
    for (const step& s : steps_) {
      if (s.old == none) {
        if (s.change == none) continue;  // let go
        while (waiting_[added[next_added]].index != s.new_first) ++next_added;
        const waiting& h = waiting_[added[next_added]];
        line(lines, 'A', h.path(), {}, {true, h.size, h.damaged}, options);
        ++added_count_;
      } else if (s.change == none) {
        place_removed_before(s.old + s.count - 1);
        same_ += s.count;
      } else {
        place_removed_before(s.old);
        const change& c = changes_[s.change];
        line(lines, 'M', path_of(c), {true, c.old_size, c.old_damaged}, {true, c.new_size, c.new_damaged}, options);
        ++changed_;
      }
      if (lines.size() >= print_size) {
        say.print(lines);
        lines.clear();
      }
    }
    place_removed_before(none);
    say.print(lines);
    return added_count_ + removed_ + changed_ != 0;
  }

  // "2 added, 1 removed, 3 changed, 40 the same".
  std::string counts_message() const {
    return std::to_string(added_count_) + " added, " + std::to_string(removed_) + " removed, " +
           std::to_string(changed_) + " changed, " + std::to_string(same_) + " the same\n";
  }

 private:
  // A new output's path and what both sides give at it, for its line.
  struct change {
    std::size_t path_at = 0;  // in the arena of changes
    std::size_t path_size = 0;
    std::uint64_t old_size = unknown_size, new_size = unknown_size;
    bool old_damaged = false, new_damaged = false;
  };
  struct step {
    std::uint32_t new_first = 0;  // the new output it begins with
    std::uint32_t old = none;     // the old output it was matched with, or none: added (or let go)
    std::uint32_t change = none;  // of a changed or added output; none: the same (or let go)
    std::uint32_t count = 1;      // the same outputs, old + i with new_first + i
  };
  // An output one side has and the other has not shown yet: at first
  // what the side's walk shows of it (which holds until its next step),
  // then a copy.
  struct waiting {
    host_string copied_path;
    const host_char* shown_path = nullptr;  // the walk's, while borrowed
    std::uint32_t path_size = 0;
    std::uint32_t index = 0;  // in its side's order: a new one's step begins with it
    std::uint64_t source = 0, size = unknown_size;
    std::uint64_t key = 0;
    const byte_patches* patches = nullptr;  // the walk's while borrowed, then a copy's
    folder_file* file = nullptr;
    bool damaged = false;
    bool borrowed = false;
    bool checked = true;  // looked up among the matched paths
    host_view path() const { return borrowed ? host_view(shown_path, path_size) : host_view(copied_path); }
    output_seen seen() const { return {path(), source, size, patches, damaged, file}; }
  };
  // One output of each side, as a line shows it.
  struct line_side {
    bool there = false;
    std::uint64_t size = unknown_size;
    bool damaged = false;
  };

  // Output `index` of side `which` among the others.
  void place(int which, output_seen& o, std::uint32_t index) {
    // Where the sides keep their order, the other side's output seen first
    // and not yet matched is at this path: that spares a key and the
    // looks into the tables (no output of this side can be at its path).
    std::deque<std::uint32_t>& other_recent = recent_[1 - which];
    if (!other_recent.empty() && waiting_[other_recent.front()].path() == o.path) {
      const std::uint32_t w = other_recent.front();
      other_recent.pop_front();
      waiting& h = waiting_[w];
      std::uint32_t n = 0;
      if (!h.checked && matched_.find_file(h.key, n)) {
        // Both are later outputs at a matched path. Where neither is
        // damaged, both stand there in place of the pair: they are the pair
        // now, and the earlier new output's step goes.
        if (!o.damaged && !h.seen().damaged) {
          let_go_step(split_out(n));
          return meet(which, o, index, w);
        }
        if (!checked(w)) return place(which, o, index);
      }
      h.checked = true;
      return meet(which, o, index, w);
    }
    const std::uint64_t key = key_of(o.path);
    for (int side = 0; side < 2; ++side) {
      if (!recent_[side].empty()) key_recent(side);
    }
    if (!keyed_[0].empty() || !keyed_[1].empty()) {
      if (std::size_t at = keyed_[which].find(key); at != waiting_table::npos) {
        // One of this side's outputs at this path waits: the later stands,
        // unless it is damaged.
        if (o.damaged) return;
        const std::uint32_t w = keyed_[which].value(at);
        if (which == 1) let_go_step(step_of(waiting_[w].index));
        keyed_[which].erase(at);
        free(w);
        return wait(which, o, index, key, false, true);
      }
      if (std::size_t at = keyed_[1 - which].find(key); at != waiting_table::npos) {
        const std::uint32_t w = keyed_[1 - which].value(at);
        keyed_[1 - which].erase(at);
        return meet(which, o, index, w);
      }
    }
    if (which == 0) {
      // An old output is looked up among the matched paths once it is met
      // or goes into the table, its slot fetched meanwhile.
      matched_.prefetch(key);
      return wait(0, o, index, key, true, false);
    }
    std::uint32_t j = 0;
    if (matched_.find_file(key, j)) return again(1, o, index, key, j);
    wait(1, o, index, key, true, true);
  }

  // Looks waiting old output `w` up among the matched paths, if it was not:
  // where its path is matched, it is taken now as a later output there,
  // and false is returned (it no longer waits).
  bool checked(std::uint32_t w) {
    waiting& h = waiting_[w];
    if (h.checked) return true;
    std::uint32_t n = 0;
    if (!matched_.find_file(h.key, n)) {
      h.checked = true;
      return true;
    }
    output_seen seen = h.seen();
    again(0, seen, h.index, h.key, n);
    free(w);
    return false;
  }

  std::uint32_t hold(const output_seen& o, std::uint32_t index, std::uint64_t key) {
    std::uint32_t w;
    if (!free_.empty()) {
      w = free_.back();
      free_.pop_back();
    } else {
      w = static_cast<std::uint32_t>(waiting_.size());
      waiting_.emplace_back();
    }
    waiting& h = waiting_[w];
    h.shown_path = o.path.data();
    h.path_size = static_cast<std::uint32_t>(o.path.size());
    h.index = index;
    h.source = o.source;
    h.size = o.size;
    h.key = key;
    h.patches = o.patches;
    h.file = o.file;
    h.damaged = o.damaged;
    h.borrowed = true;
    h.checked = true;
    return w;
  }
  void free(std::uint32_t w) {
    waiting& h = waiting_[w];
    if (!h.borrowed && h.patches) spare_patches_.push_back(const_cast<byte_patches*>(h.patches));
    h.borrowed = false;
    h.patches = nullptr;
    free_.push_back(w);
  }
  // Copies what the walk showed of it.
  void own(std::uint32_t w) {
    waiting& h = waiting_[w];
    if (!h.borrowed) return;
    h.copied_path.assign(h.shown_path, h.path_size);
    if (h.patches) {
      byte_patches* copy = nullptr;
      if (spare_patches_.empty()) {
        copy = &patch_copies_.emplace_back();
      } else {
        copy = spare_patches_.back();
        spare_patches_.pop_back();
      }
      *copy = *h.patches;
      h.patches = copy;
    }
    h.borrowed = false;
  }

  // The output waits for the other side's at its path: an old one in turn,
  // a new one as an added output's step, which it keeps if none comes.
  // `recent`: it goes first to the list of those not yet in the table.
  // `looked_up`: whether it was looked up among the matched paths.
  void wait(int which, output_seen& o, std::uint32_t index, std::uint64_t key, bool recent, bool looked_up) {
    if (which == 1 && sizes_) compare_.learn_size(1, o);
    const std::uint32_t w = hold(o, index, key);
    waiting_[w].checked = looked_up;
    // Its change is made when the lines are placed, if it still waits.
    if (which == 1) steps_.push_back({index, none, still_waiting, 1});
    if (recent) {
      recent_[which].push_back(w);
    } else {
      keyed_[which].insert(key, w);
      borrowed_keyed_[which].push_back(w);
    }
  }
  // Those not yet in the table go in.
  void key_recent(int which) {
    for (std::uint32_t w : recent_[which]) {
      if (!checked(w)) continue;
      waiting& h = waiting_[w];
      if (h.borrowed) borrowed_keyed_[which].push_back(w);
      keyed_[which].insert(h.key, w);
    }
    recent_[which].clear();
  }

  // Output `o` of side `which` meets the other side's waiting `w` at its
  // path: they are compared and the pair becomes a step.
  void meet(int which, output_seen& o, std::uint32_t index, std::uint32_t w) {
    waiting& h = waiting_[w];
    output_seen other = h.seen();
    const std::uint64_t key = h.key;
    if (which == 1) {
      // The new output: its step follows the others.
      const verdict v = compare_.compare(other, o);
      free(w);
      if (v == verdict::stopped) return;
      matched_.set_file(key, index);
      append(index, h.index, v == verdict::same ? none : record(o.path, other, o));
      return;
    }
    // The old output: the new one's step waited for it.
    const std::uint32_t new_index = h.index;
    const std::size_t at = step_of(new_index);
    const verdict v = compare_.compare(o, other);
    free(w);
    if (v == verdict::stopped) return;
    matched_.set_file(key, new_index);
    step& s = steps_[at];
    s.old = index;
    s.change = v == verdict::same ? none : record(other.path, o, other);
  }

  // Appends the step of new output `n` matched with old output `old`, to
  // the run before it where both follow it.
  void append(std::uint32_t n, std::uint32_t old, std::uint32_t change_at) {
    if (change_at == none && !steps_.empty()) {
      step& last = steps_.back();
      if (last.old != none && last.change == none && last.old + last.count == old &&
          last.new_first + last.count == n) {
        ++last.count;
        return;
      }
    }
    steps_.push_back({n, old, change_at, 1});
  }

  // The step that holds new output `n`.
  std::size_t step_of(std::uint32_t n) const {
    auto it = std::upper_bound(steps_.begin(), steps_.end(), n,
                               [](std::uint32_t i, const step& s) { return i < s.new_first; });
    return static_cast<std::size_t>(it - steps_.begin()) - 1;
  }

  // The matched output `n` leaves its run: its own step, at `at` once
  // returned, with the rest of the run before and after it.
  std::size_t split_out(std::uint32_t n) {
    std::size_t at = step_of(n);
    const step s = steps_[at];
    if (s.count == 1) return at;
    const std::uint32_t before = n - s.new_first, after = s.count - before - 1;
    std::vector<step> parts;
    if (before > 0) parts.push_back({s.new_first, s.old, none, before});
    parts.push_back({n, s.old + before, none, 1});
    if (after > 0) parts.push_back({n + 1, s.old + before + 1, none, after});
    steps_[at] = parts[0];
    steps_.insert(steps_.begin() + static_cast<std::ptrdiff_t>(at) + 1, parts.begin() + 1, parts.end());
    return before > 0 ? at + 1 : at;
  }

  // The step of an added output that a later one at its path takes over.
  void let_go_step(std::size_t at) {
    if (at + 1 == steps_.size() && steps_[at].count == 1) return steps_.pop_back();
    steps_[at].old = none;
    steps_[at].change = none;
  }

  // A later output at a path already matched: where it stands in place of
  // its side's there, it is compared with the other side's output there.
  void again(int which, output_seen& o, std::uint32_t index, std::uint64_t key, std::uint32_t n) {
    if (o.damaged) return;  // the earlier output stands
    const std::size_t at = split_out(n);
    const std::uint32_t old = steps_[at].old;
    one_output other(false);
    if (!output_at(1 - which, which == 0 ? n : old, other)) return;
    output_seen theirs = other.copy.seen();
    if (which == 0) {
      // The new output keeps its step, now against this old output.
      const verdict v = compare_.compare(o, theirs);
      if (v == verdict::stopped) return;
      steps_[at].old = index;
      steps_[at].change = v == verdict::same ? none : record(theirs.path, o, theirs);
      return;
    }
    // The old output's step is this new output's, after the others.
    let_go_step(at);
    const verdict v = compare_.compare(theirs, o);
    if (v == verdict::stopped) return;
    matched_.set_file(key, index);
    steps_.push_back({index, old, v == verdict::same ? none : record(o.path, theirs, o), 1});
  }

  // Output `index` of side `which` once more: a folder's from its list, an
  // archive's by walking its entry again, quietly. False when the archive
  // cannot be read (the run stops).
  bool output_at(int which, std::uint32_t index, one_output& out) {
    side& s = *sides_[which];
    if (s.folder) {
      folder_file& f = s.files[index];
      output_seen seen{f.path, 0, f.size, nullptr, f.damaged, &f};
      out.copy.take(seen);
      return true;
    }
    auto it = std::upper_bound(s.runs.begin(), s.runs.end(), index,
                               [](std::uint32_t i, const side::run_start& r) { return i < r.output; });
    const side::run_start& run = *(it - 1);
    const bool second = run.output == index && run.second;
    const std::uint32_t entry = run.entry + (index - run.output);
    out = one_output(second);
    if (s.collector->last() && s.collector->last()->index == entry) {
      s.collector->hand_on(*s.collector->last(), out);
      return out.found;
    }
    side_collector quiet(out, nullptr, which);
    archive_walk walk(*s.reader, s.table, quiet, walk_options_);
    walk.walk_entry(entry);
    if (walk.stopped()) {
      compare_.stop(quiet.stop_message());
      return false;
    }
    return out.found;
  }

  // A changed output's line: its path, old output `o`, new output `n`.
  std::uint32_t record(host_view path, const output_seen& o, const output_seen& n) {
    change c{paths_.size(), path.size(), o.size, n.size, o.damaged, n.damaged};
    changes_.push_back(c);
    paths_.insert(paths_.end(), path.begin(), path.end());
    return static_cast<std::uint32_t>(changes_.size() - 1);
  }
  static host_view path_of(const output_seen& o) { return o.path; }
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

 public:
  plan_options walk_options_;  // the walks', for walking an entry again

 private:
  side* sides_[2];
  bool sizes_;
  comparer compare_;
  std::vector<step> steps_;
  std::vector<change> changes_;
  std::vector<host_char> paths_;  // of the changes
  path_table matched_;            // the new output that stands at each matched path, by the path's key
  std::vector<waiting> waiting_;  // outputs not yet matched, and room for more
  std::vector<std::uint32_t> free_;
  std::deque<std::uint32_t> recent_[2];  // waiting outputs not yet in the table, in order
  std::vector<std::uint32_t> borrowed_keyed_[2];  // those in the table that are not yet copied
  std::deque<byte_patches> patch_copies_;          // of waiting outputs that have patches
  std::vector<byte_patches*> spare_patches_;
  waiting_table keyed_[2];  // the others, by their paths' keys
  bool taking_ = true;
  std::uint64_t added_count_ = 0, removed_ = 0, changed_ = 0, same_ = 0;
};

// Hands a side's outputs to the comparison.
class side_feed : public output_sink {
 public:
  side_feed(comparison& to, int which) : to_(to), which_(which) {}
  void take(output_seen& o) override { to_.take(which_, o); }

 private:
  comparison& to_;
  int which_;
};

}  // namespace

struct side_comparison::state {
  state(const diff_options& o, reporter& r)
      : options(o), say(r), voices(r), filter(o.includes, o.excludes), tally(filter) {
    sides[0].path = o.old_side;
    sides[1].path = o.new_side;
  }
  const diff_options& options;
  reporter& say;
  side_voices voices;
  entry_filter filter;
  pattern_tally tally;
  side sides[2];
  bool opened[2] = {false, false};
  std::function<void(const host_string&)> file_opened;
};

side_comparison::side_comparison(const diff_options& options, reporter& say)
    : state_(std::make_unique<state>(options, say)) {}
side_comparison::~side_comparison() = default;

bool side_comparison::read_old() {
  state& s = *state_;
  s.voices.set_prefix(0, side_prefix(s.sides[0]));
  s.voices.set_prefix(1, side_prefix(s.sides[1]));
  s.opened[0] = open_side(s.sides[0], s.filter, s.tally, s.voices, 0);
  return s.opened[0];
}

namespace {

// Walks one entry of the side, or hands on one file of a folder. False
// once the side is over.
bool step_side(side& s, comparison& compared, int which) {
  if (s.over) return false;
  compared.before_step(which);
  if (s.folder) {
    if (s.next_file == s.files.size()) return !(s.over = true);
    folder_file& f = s.files[s.next_file++];
    output_seen seen{f.path, 0, f.size, nullptr, f.damaged, &f};
    compared.take(which, seen);
    return true;
  }
  if (!s.walk->next()) return !(s.over = true);
  return true;
}

}  // namespace

int side_comparison::compare_new() {
  state& s = *state_;
  side& old_side = s.sides[0];
  side& new_side = s.sides[1];
  comparison compared(old_side, new_side, s.options.verbose || s.options.json, s.voices);
  compared.walk_options_.filter = s.filter;
  compared.on_file_opened(&s.file_opened);
  side_feed feeds[2] = {{compared, 0}, {compared, 1}};
  for (int which = 0; which < 2; ++which) {
    side& d = s.sides[which];
    if (which == 1) s.opened[1] = open_side(d, s.filter, s.tally, s.voices, 1);
    if (!s.opened[which] || d.folder) continue;
    d.collector.emplace(feeds[which], &s.voices, which);
    d.walk.emplace(*d.reader, d.table, *d.collector, compared.walk_options_, &s.tally);
  }
  if (!s.opened[1]) new_side.over = true;
  compared.expect(old_side.folder ? old_side.files.size() : old_side.table.count());
  // Both sides a step at a time, the old one first. Where the new side
  // stops (it or a compare cannot be read), the rest of the old side is
  // walked for what it says.
  bool new_stopped = !s.opened[1];
  auto stop_new = [&] {
    new_stopped = true;
    new_side.over = true;
    compared.stop_taking();
    for (side& d : s.sides) {
      if (d.collector) d.collector->stop_taking();
    }
  };
  if (new_stopped) stop_new();
  while (!old_side.over || !new_side.over) {
    step_side(old_side, compared, 0);
    if (old_side.over) {
      if (!old_side.folder && old_side.walk->stopped()) {
        s.voices.drop();
        return exit_stopped;
      }
      s.voices.release();
    }
    if (!new_stopped && compared.stopped()) stop_new();
    if (new_stopped) continue;
    step_side(new_side, compared, 1);
    if (compared.stopped() || (new_side.over && !new_side.folder && new_side.walk->stopped())) stop_new();
  }
  s.voices.release();
  if (new_stopped) return exit_stopped;
  const bool differs = compared.print(s.options, s.say);
  s.say.flush();
  report_unmatched(s.filter, s.tally, s.say);
  s.say.report(event_kind::summary, compared.counts_message());
  return std::max(s.say.status(), differs ? exit_damaged : exit_ok);
}

void side_comparison::on_file_opened(std::function<void(const platform::host_string&)> hook) {
  state_->file_opened = std::move(hook);
}

int compare_sides(const diff_options& options, reporter& say) {
  side_comparison comparison(options, say);
  if (!comparison.read_old()) return exit_stopped;
  return comparison.compare_new();
}

}  // namespace pelorin
