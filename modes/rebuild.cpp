#include "modes/rebuild.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_file.h"
#include "archive/container.h"
#include "archive/encode.h"
#include "archive/table_out.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "plan/after_edit.h"
#include "plan/content_type.h"
#include "plan/leftovers.h"
#include "plan/messages.h"
#include "plan/naming.h"
#include "plan/path_table.h"
#include "plan/planner.h"
#include "plan/rebuild_decision.h"
#include "plan/walk_consumer.h"
#include "plan/selection.h"
#include "plan/signatures.h"
#include "platform/host_name.h"
#include "platform/threads.h"
#include "status/exit_status.h"
#include "write/copy.h"
#include "write/placed_file.h"
#include "modes/source_tree.h"

namespace pelorin {
namespace {

using platform::host_string;

constexpr std::uint64_t largest_offset = 0xFFFFFFFFu;
constexpr std::size_t buffer_size = 128 * 1024;
// The header bytes that name the table: what a rebuild rewrites.
constexpr std::uint32_t table_fields_begin = archive_layout::table_offset_at;
constexpr std::uint32_t table_fields_end = archive_layout::table_length_at + sizeof(std::uint32_t);

// The rebuild's own messages. A rebuild goes on after these: a kept,
// dropped or left-out entry ends it with status 1, the others leave it.
// `what` says what became of the entry's file at `path`: "is missing",
// "is empty", ...
std::string kept_as_stored_message(std::uint32_t index, std::string_view entry_name,
                                   const platform::host_string& path, std::string_view what) {
  return "Kept entry " + std::to_string(index) + " (" + printable_entry_name(entry_name) + ") as stored: " +
         printable_text(platform::to_utf8(path)) + " " + std::string(what) + "\n";
}

std::string dropped_message(std::uint32_t index, std::string_view entry_name, const platform::host_string& path,
                            std::string_view what) {
  return "Dropped entry " + std::to_string(index) + " (" + printable_entry_name(entry_name) + "): " +
         printable_text(platform::to_utf8(path)) + " " + std::string(what) + "\n";
}

std::string kept_image_message(std::uint32_t index, std::string_view entry_name,
                               const platform::host_string& path, std::string_view what) {
  return "Kept the image " + printable_text(platform::to_utf8(path)) + " of entry " + std::to_string(index) + " (" +
         printable_entry_name(entry_name) + ") as stored: the file " + std::string(what) + "\n";
}

std::string comes_back_changed_message(const platform::host_string& path, const platform::host_string& as) {
  return printable_text(platform::to_utf8(path)) +
         (as.empty() ? std::string(" would come back split as an image container")
                     : " would come back as " + printable_text(platform::to_utf8(as))) +
         "; stored as it is\n";
}

std::string no_longer_png_message(const platform::host_string& path) {
  return printable_text(platform::to_utf8(path)) + " is no longer a PNG; stored as it is\n";
}

std::string left_out_message(const platform::host_string& path, std::string_view reason) {
  return "Left out " + printable_text(platform::to_utf8(path)) + ": " + std::string(reason) + "\n";
}

// How DIR's file system tells paths apart.
struct name_rules {
  bool ignore_case = false;
  bool ignore_normalization = false;  // two normal forms of a name are one name
};

// A 64-bit key of a path as the file system compares it, on 32-bit hosts
// too: two paths with one key are taken for one (about one chance in 10^7
// for a million paths, and none that a name can be chosen for).
std::uint64_t key_of(const host_string& path, name_rules rules) {
  const host_string folded =
      platform::compared_name(rules.ignore_normalization ? platform::composed_name(path) : path, rules.ignore_case);
  return run_hash(folded.data(), folded.size() * sizeof(host_string::value_type));
}

// A path as filters match it and as it is sorted: UTF-8, '/' between its
// components.
std::string slash_path(const host_string& path) {
  std::string utf8 = platform::to_utf8(path);
  backslashes_to_slashes(utf8);
  return utf8;
}

std::string shown(const host_string& path) { return printable_text(platform::to_utf8(path)) + "\n"; }

// How many leftovers (plan/leftovers.h) were left out: said once, at the
// end of the files' decisions; -v names each as it goes.
std::string leftovers_message(std::uint64_t count) {
  return "pelorin: left out " + std::to_string(count) + (count == 1 ? " file" : " files") +
         " that the system or an editor leaves (-v names each; -i with its name takes one)\n";
}

// A new archive that cannot hold its offsets in 32 bits.
std::string too_large_message(const host_string& output) {
  return could_not_write_message(output, "its offsets would pass 4 GiB");
}

// The new archive as it is written: its size so far is where the next
// bytes go. The first failure is kept, on its side (a file read, or the new
// archive written); nothing more is written after it.
class archive_out {
 public:
  placed_file file;
  std::uint64_t size = 0;

  bool failed() const { return too_large_ || error_ != 0; }
  // Whether `bytes` more can be added with every offset still 32-bit.
  bool room_for(std::uint64_t bytes) {
    if (bytes > largest_offset - std::min(size, largest_offset)) too_large_ = true;
    return !failed();
  }
  void append(const void* data, std::size_t count) {
    if (!failed()) write_failed(file.file().write_all(data, count));
    size += count;
  }
  // Appends `count` bytes of `in` (named `in_path` in messages) from
  // `offset`.
  void append_from(const platform::file& in, const host_string& in_path, std::uint64_t offset, std::uint64_t count) {
    if (!failed() && count != 0) {
      const copy_outcome copied = copy_range(in, offset, count, file.file(), buffer_, in_kernel_);
      if (copied.reading) {
        read_failed(in_path, copied.error);
      } else {
        write_failed(copied.error);
      }
    }
    size += count;
  }
  void write_at(std::uint64_t offset, const void* data, std::size_t count) {
    if (!failed()) write_failed(file.file().write_at(offset, data, count));
  }

  // Starts copying the first `count` bytes of `in` (named `in_path`) on a
  // thread of its own, while the files are compared: the new archive
  // begins with them whatever is decided. Nothing else is written until
  // take_early_copy().
  void start_early_copy(const platform::file& in, const host_string& in_path, std::uint64_t count) {
    early_from_ = &in;
    early_path_ = in_path;
    early_count_ = count;
    early_work_ = [this] { early_result_ = copy_range(*early_from_, 0, early_count_, file.file(), early_buffer_, in_kernel_); };
    if (!early_.start(early_work_)) early_work_();  // the host starts no thread: the copy is made now
  }
  // The early copy's bytes, or 0 when there was none.
  std::uint64_t early_copy_size() const { return early_count_; }
  // Waits for the early copy, which then counts as appended.
  void take_early_copy() {
    early_.join();
    if (early_result_.reading) {
      read_failed(early_path_, early_result_.error);
    } else {
      write_failed(early_result_.error);
    }
    size += early_count_;
  }
  void read_failed(const host_string& path, int err) {
    if (failed() || err == 0) return;
    error_ = err;
    read_path_ = path;
    reading_ = true;
  }
  // The message for the first failure.
  std::string failure(const host_string& output) const {
    if (too_large_) return too_large_message(output);
    return reading_ ? could_not_read_message(read_path_, error_) : could_not_write_message(output, error_);
  }

 private:
  void write_failed(int err) {
    if (!failed() && err != 0) error_ = err;
  }
  std::vector<unsigned char> buffer_;
  std::atomic<bool> in_kernel_{true};
  int error_ = 0;
  bool too_large_ = false;
  bool reading_ = false;
  host_string read_path_;
  // The early copy, and its thread (joined before the file goes).
  const platform::file* early_from_ = nullptr;
  host_string early_path_;
  std::uint64_t early_count_ = 0;
  std::vector<unsigned char> early_buffer_;
  copy_outcome early_result_{};
  std::function<void()> early_work_;
  platform::thread_group early_;
};

struct new_entry {
  std::string sort_key;  // the UTF-8 path with '/'
  host_string path;
  std::string name;  // stored bytes
};

struct rebuild_run {
  rebuild_run(const rebuild_options& o, reporter& to, platform::directory root)
      : options(o),
        says(to),
        // DIR is only read: how it tells names apart is learned without
        // writing in it.
        names{root.ignores_case(false), root.ignores_normalization(false)},
        files(std::move(root)),
        filter(o.includes, o.excludes, names.ignore_case) {}

  const rebuild_options& options;
  reporter& says;
  // Whether DIR's file system takes names that differ only in letter case
  // (or normal form) for one: paths are compared, and patterns matched, as
  // it does.
  const name_rules names;
  tree_reader files;
  entry_filter filter;

  // The base, when there is one, and a window on it for the compares,
  // which mostly go forward through it.
  archive_source base;
  archive_reader base_reader{base};
  entry_table table;
  // With --quick: the base's modification time, which extraction gave
  // every file it wrote.
  std::optional<platform::file_time> quick_time;
  std::uint32_t base_table_offset = 0, base_table_length = 0;

  // The new archive's directory and name, and what stands there now.
  platform::directory out_dir;
  host_string leaf;
  bool new_exists = false;
  platform::file_identity new_identity;

  // What extraction of the base writes: each path's last output (by its
  // number among all outputs, in table order) and the directories made.
  // Outputs from `reached` on are never written: extraction stops there.
  path_table last_output;
  std::uint64_t reached = UINT64_MAX;
  std::uint32_t stopping_entry = 0;

  // Per base entry: its base_decision, packed.
  std::vector<std::uint8_t> decisions;
  std::vector<new_entry> added;
  std::uint64_t leftovers = 0;  // left out as what the system or an editor leaves
  bool any_change = false;

  bool has_base() const { return options.base.has_value(); }
  bool compact() const { return options.compact || !has_base(); }
  bool selected(const host_string& path) const {
    return filter.selects_everything() || filter.selects(slash_path(path));
  }
  // A problem: the run goes on and ends with status 1.
  void say(const std::string& message) {
    says.report(event_kind::damaged, message);
  }
  // A note: the status stays.
  void note(const std::string& message) { says.report(event_kind::note, message); }
  void stop(const std::string& message) { says.report(event_kind::stopped, message); }
  // A file packed anew, with -v.
  void packed(const host_string& path) {
    if (options.verbose) says.report(event_kind::written, shown(path));
  }
};

// ---------------------------------------------------------------------------
// Open: the directory, the base, the place of the new archive.

// The base, its table and where its header says the table is. False when
// the run stops (reported).
bool open_base(rebuild_run& run) {
  const rebuild_options& options = run.options;
  if (int e = open_archive(*options.base, run.base)) {
    run.stop(run.base.file.is_open() ? could_not_read_message(*options.base, e)
                                     : could_not_open_message(*options.base, e));
    return false;
  }
  if (int e = read_entry_table(run.base, run.table)) {
    run.stop(could_not_read_message(*options.base, e));
    return false;
  }
  // Without the base's time nothing is taken on trust: every file is read.
  if (platform::file_time t; options.quick && run.base.file.modification_time(t) == 0) run.quick_time = t;
  if (run.table.too_short) {
    run.stop(not_an_archive_message(*options.base));
    return false;
  }
  std::array<unsigned char, archive_layout::header_size> header{};
  if (int e = read_exact(run.base, 0, header.data(), header.size())) {
    run.stop(could_not_read_message(*options.base, e));
    return false;
  }
  run.base_table_offset = load_u32le(header.data() + archive_layout::table_offset_at);
  run.base_table_length = load_u32le(header.data() + archive_layout::table_length_at);
  return true;
}

// What stands at the new archive's name: nothing, or a file it replaces;
// else the run stops (reported).
bool check_new_place(rebuild_run& run) {
  const rebuild_options& options = run.options;
  const host_string& output = options.output;
  platform::entry_kind kind = platform::entry_kind::none;
  if (run.out_dir.look_up(run.leaf, kind, run.new_identity) == 0) {
    if (kind == platform::entry_kind::directory) {
      run.stop(could_not_write_message(output, "it names a directory, not an archive"));
      return false;
    }
    // A link or a device there is refused, never replaced.
    if (kind == platform::entry_kind::link || kind == platform::entry_kind::other) {
      run.stop(could_not_replace_message(output, kind == platform::entry_kind::link ? ELOOP
                                                                                   : platform::error_not_regular_file));
      return false;
    }
    run.new_exists = kind == platform::entry_kind::file;
    if (options.base && run.new_exists && run.new_identity == run.base.identity) {
      run.stop(could_not_write_message(output, "it is the base archive"));
      return false;
    }
  }
  return true;
}

// Returns 0 to go on, or the exit status.
int open_run(rebuild_run& run) {
  const rebuild_options& options = run.options;
  if (options.base && !open_base(run)) return exit_stopped;

  // The new archive goes beside its place, which is made as extraction
  // makes its -o, under a temporary name; it never replaces the base.
  const host_string& output = options.output;
  const std::size_t slash = output.find_last_of(host_string(1, platform::host_separator) + host_string(1, '/'));
  const host_string parent = slash == host_string::npos ? host_string(1, '.') : output.substr(0, slash + 1);
  run.leaf = slash == host_string::npos ? output : output.substr(slash + 1);
  if (run.leaf.empty()) {
    run.stop(could_not_write_message(output, "it names a directory, not an archive"));
    return exit_stopped;
  }
  if (slash != host_string::npos) {
    if (int e = platform::make_directories(parent)) {
      run.stop(could_not_create_directory_message(parent, e));
      return exit_stopped;
    }
  }
  if (int e = platform::directory::open_destination(parent, run.out_dir)) {
    run.stop(could_not_open_message(output, e));
    return exit_stopped;
  }
  run.out_dir.remove_stale_temporaries();
  return check_new_place(run) ? 0 : exit_stopped;
}


// ---------------------------------------------------------------------------
// Decide: what extraction made of the base, and what the directory holds.

// The rebuild's side of the walk: each base entry's report, as extraction
// makes it, handed on at once; nothing else of the walk is kept. The
// walk's own messages are extraction's to print, not the rebuild's.
class report_relay : public walk_consumer {
 public:
  explicit report_relay(const std::function<void(const entry_report&)>& each) : each_(each) {}
  void on_table(std::uint64_t) override {}
  void on_message(std::string, bool) override {}
  void on_output(write_job) override {}
  void on_entry(const entry_report& entry) override { each_(entry); }
  void on_stop(std::string message) override { stop_message = std::move(message); }
  bool wants_reports() const override { return true; }

  std::string stop_message;  // empty when the walk went to the end

 private:
  const std::function<void(const entry_report&)>& each_;
};

// Plans the base as extraction does and hands each entry's report to
// `each`, in table order. False, reported, when a read of the base failed.
// `before_stop`, when set, is called before that is reported, for what
// `each` still holds back.
bool walk_base(rebuild_run& run, const std::function<void(const entry_report&)>& each,
               const std::function<void()>& before_stop = nullptr) {
  report_relay relay(each);
  // Through the run's window on the base: an entry's bytes are there when
  // its report comes, for the compares to take.
  walk_archive(run.base_reader, run.table, relay);
  if (!relay.stop_message.empty()) {
    if (before_stop) before_stop();
    run.stop(relay.stop_message);
    return false;
  }
  return true;
}

// Whether writing a file at `path` stops extraction: a directory stands
// there, or a file where a directory along it must go.
bool stops_extraction(const path_table& seen, const host_string& path, name_rules names) {
  std::uint32_t index = 0;
  bool stops = false;
  for_each_parent(path, platform::host_separator,
                  [&](std::size_t at) { stops = stops || seen.find_file(key_of(path.substr(0, at), names), index); });
  return stops || seen.has_directory(key_of(path, names));
}

// Which outputs extraction writes, in which order, and where it stops.
bool scan_base(rebuild_run& run) {
  run.last_output.expect(static_cast<std::size_t>(run.table.count()));
  std::uint64_t ordinal = 0;
  return walk_base(run, [&](const entry_report& r) {
    for (const entry_report::output& o : r.outputs) {
      if (ordinal < run.reached && stops_extraction(run.last_output, o.path, run.names)) {
        run.reached = ordinal;
        run.stopping_entry = r.index;
      }
      if (ordinal < run.reached) {
        for_each_parent(o.path, platform::host_separator,
                        [&](std::size_t at) { run.last_output.add_directory(key_of(o.path.substr(0, at), run.names)); });
        run.last_output.set_file(key_of(o.path, run.names), static_cast<std::uint32_t>(ordinal));
      }
      ++ordinal;
    }
  });
}

// What one comparing thread keeps from file to file: its own window on
// the base, for the outputs whose bytes the walk did not hand on, its
// buffers, and the directories it opened files in.
struct comparer {
  explicit comparer(const archive_source& base) : base_reader(base) {}
  archive_reader base_reader;
  std::vector<unsigned char> want, have;
  tree_reader::thread_directories directories;
};

// Whether the file, of `size` bytes when it was opened, holds exactly the
// bytes extraction writes for `o`; nothing is read where the sizes differ.
// `expected`, when set, holds those bytes already (taken from the walk's
// window); else they are read from the base. Returns 0, or the error of a
// read: error_file_shrank when the archive ended first.
int compare_output(comparer& with, const entry_report::output& o, const unsigned char* expected,
                   const platform::file& f, std::uint64_t size, bool& same, bool& archive_failed) {
  archive_failed = false;
  same = false;
  if (size != o.size) return 0;
  const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(o.size, buffer_size));
  if (with.have.size() < most) with.have.resize(buffer_size);
  if (!expected && with.want.size() < most) with.want.resize(buffer_size);
  for (std::uint64_t done = 0; done < o.size;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(o.size - done, most));
    const unsigned char* want = expected ? expected + done : with.want.data();
    if (!expected) {
      if (int err = with.base_reader.read(o.source + done, with.want.data(), chunk)) {
        archive_failed = true;
        return err;
      }
      overlay_patches(o.patches, done, with.want.data(), chunk);
    }
    std::size_t got = 0;
    if (int err = f.read_at(done, with.have.data(), chunk, got)) return err;
    if (got != chunk || std::memcmp(want, with.have.data(), chunk) != 0) return 0;
    done += chunk;
  }
  same = true;
  return 0;
}

// Whether a file begins with the true PNG signature.
bool begins_with_png(const platform::file& f) {
  std::array<unsigned char, 4> head{};
  std::size_t got = 0;
  return f.read_at(0, head.data(), head.size(), got) == 0 && got == head.size() &&
         std::memcmp(head.data(), png_signature.data(), head.size()) == 0;
}

// What extraction of the new archive would make of a changed file of an
// output `o` of entry `r`, from the file's first and last bytes (nothing
// said when they cannot be read).
edited_output comes_back_as(const entry_report& r, const entry_report::output& o, const platform::file& f) {
  std::uint64_t size = 0;
  std::array<unsigned char, container_layout::header_size> head{};
  std::array<unsigned char, suffix_tail_bytes> tail{};
  std::size_t got_head = 0, got_tail = 0;
  if (f.size(size) != 0 || f.read_at(0, head.data(), head.size(), got_head) != 0) return {};
  const std::uint64_t tail_at = size - std::min<std::uint64_t>(size, tail.size());
  if (f.read_at(tail_at, tail.data(), tail.size(), got_tail) != 0) return {};
  return pelorin::comes_back_as(r, o, std::span<const unsigned char>(head.data(), got_head),
                                std::span<const unsigned char>(tail.data(), got_tail), size);
}

// What was found in the place of one output, and what is to be said of it,
// in table order, once every output before it is decided.
struct inspection {
  found state = found::not_looked_at;
  std::string note;  // printed before the entry's decision
  std::string stop;  // when set, the run stops here with this message
  // The descriptors ran out while other threads held theirs: looked at
  // again once they are idle, before anything is decided.
  int retry = 0;
};

// Looks at the file in the place of one output, saying nothing yet. From
// any thread: the directory's reader is shared, `with` is the thread's own.
// With `quick`, a file of the output's size modified at that time is taken
// as unchanged without being read.
void inspect(tree_reader& files, comparer& with, const host_string& base_path, const platform::file_time* quick,
             const entry_report& r, const entry_report::output& o, const unsigned char* expected,
             inspection& seen) {
  platform::file f;
  std::uint64_t size = 0;
  const int err = files.open(o.path, f, size, with.directories);
  if (err == ENOENT || err == ENOTDIR) {
    seen.state = found::missing;
    return;
  }
  // A name this host cannot hold was never extracted here.
  if (err == ENAMETOOLONG || err == EINVAL) {
    seen.state = found::not_looked_at;
    return;
  }
  if (err == ELOOP) {
    seen.state = found::link;
    return;
  }
  if (err == platform::error_not_regular_file || err == EISDIR) {
    seen.state = found::not_a_file;
    return;
  }
  if (platform::is_out_of_descriptors(err)) {
    seen.retry = err;
    return;
  }
  // Anything else (no permission) is what it is.
  if (err != 0) {
    seen.stop = could_not_open_message(o.path, err);
    return;
  }
  if (quick && size == o.size) {
    platform::file_time modified;
    if (f.modification_time(modified) == 0 && modified == *quick) {
      seen.state = found::unchanged;
      return;
    }
  }
  bool same = false, archive_failed = false;
  if (int e = compare_output(with, o, expected, f, size, same, archive_failed)) {
    seen.stop = could_not_read_message(archive_failed ? base_path : o.path, e);
    return;
  }
  if (same) {
    seen.state = found::unchanged;
    return;
  }
  if (size == 0 && r.kind == entry_report::entry_kind::container) {
    seen.state = found::empty;
    return;
  }
  seen.state = found::changed;
  if (o.repaired && !begins_with_png(f)) {
    seen.note = no_longer_png_message(o.path);
  } else {
    const edited_output back = comes_back_as(r, o, f);
    if (back.split || !back.path.empty()) seen.note = comes_back_changed_message(o.path, back.path);
  }
}

// Decides one base entry from what the directory holds in the place of
// each of its outputs (`looked_at` says which were looked at), saying what
// was found in table order. False when the run must stop.
bool decide_entry(rebuild_run& run, const entry_report& r, const std::array<bool, 2>& looked_at,
                  const std::array<inspection, 2>& seen) {
  std::array<found, 2> states{found::not_looked_at, found::not_looked_at};
  for (std::size_t k = 0; k < states.size(); ++k) {
    if (!looked_at[k]) continue;
    if (!seen[k].stop.empty()) {
      run.stop(seen[k].stop);
      return false;
    }
    if (!seen[k].note.empty()) run.note(seen[k].note);
    states[k] = seen[k].state;
  }
  const base_decision decision = decide_base_entry(states, run.options.drop_missing);
  for (const base_decision::said& m : decision.messages) {
    const host_string& path = r.outputs[m.output].path;
    const char* what = what_became(m.state);
    switch (m.kind) {
      case base_decision::message::kept_image: run.say(kept_image_message(r.index, r.name, path, what)); break;
      case base_decision::message::dropped: run.say(dropped_message(r.index, r.name, path, what)); break;
      case base_decision::message::kept_as_stored: run.say(kept_as_stored_message(r.index, r.name, path, what)); break;
    }
  }
  run.decisions[r.index] = decision.packed();
  if (decision.what != base_decision::action::keep) run.any_change = true;
  return true;
}

class compare_batches {
 public:
  explicit compare_batches(rebuild_run& run) : run_(run), own_(run.base) {}
  ~compare_batches() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
    }
    work_.notify_all();
    helpers_.join();
  }

  // Takes an entry (its report, the number of its first output among all);
  // hands the batch on when it is full. False once the run must stop.
  bool add(const entry_report& r, std::uint64_t first_ordinal) {
    if (stopped_) return false;
    std::array<bool, 2> looked_at{};
    for (std::size_t k = 0; k < r.outputs.size() && k < looked_at.size(); ++k) {
      const entry_report::output& o = r.outputs[k];
      const std::uint64_t ordinal = first_ordinal + k;
      std::uint32_t last = 0;
      looked_at[k] = ordinal < run_.reached && run_.last_output.find_file(key_of(o.path, run_.names), last) &&
                     last == ordinal && run_.selected(o.path);
      // Else never written, a later entry's file, or not asked for.
    }
    // An entry with no file to look at stays as it is, unsaid: it is not
    // held.
    if (!looked_at[0] && !looked_at[1]) return true;
    batch& b = filling();
    batched& e = b.entries.emplace_back();
    e.report = r;
    e.looked_at = looked_at;
    for (std::size_t k = 0; k < looked_at.size(); ++k) {
      if (!looked_at[k]) continue;
      const entry_report::output& o = r.outputs[k];
      task t{b.entries.size() - 1, k, no_bytes};
      // A small output's bytes are in the walk's window now: copied out
      // once, they spare its thread a second read of the base.
      const unsigned char* bytes = nullptr;
      if (o.size > 0 && o.size <= archive_reader::largest_view &&
          run_.base_reader.view(o.source, o.size, bytes) == 0) {
        t.bytes_at = b.bytes.size();
        b.bytes.insert(b.bytes.end(), bytes, bytes + o.size);
        overlay_patches(o.patches, 0, b.bytes.data() + t.bytes_at, o.size);
      }
      b.tasks.push_back(t);
    }
    if (b.tasks.size() >= batch_tasks || b.bytes.size() >= batch_bytes) hand_on();
    return !stopped_;
  }

  // Decides what is left. False when the run must stop.
  bool finish() {
    if (in_flight_) settle();
    if (!stopped_ && !filling().tasks.empty()) {
      launch(filling());
      compare_all(filling(), own_);
      settle();
    }
    return !stopped_;
  }

 private:
  static constexpr std::size_t batch_tasks = 2048;
  static constexpr std::size_t batch_bytes = 2u << 20;
  // Files a thread should have to compare, at the least, for one more to start.
  static constexpr std::size_t tasks_per_thread = 16;
  static constexpr unsigned most_threads = 8;
  static constexpr std::size_t no_bytes = SIZE_MAX;

  struct batched {
    entry_report report;
    std::array<bool, 2> looked_at{};
    std::array<inspection, 2> seen;
  };
  struct task {
    std::size_t entry;
    std::size_t output;
    std::size_t bytes_at;  // of its expected bytes in the batch's bytes, or no_bytes
  };
  struct batch {
    std::vector<batched> entries;
    std::vector<task> tasks;
    std::vector<unsigned char> bytes;
    std::atomic<std::size_t> next{0};  // the first task not taken
  };

  batch& filling() { return batches_[filling_]; }
  const platform::file_time* quick_time() const { return run_.quick_time ? &*run_.quick_time : nullptr; }

  // A full batch: with helpers, they compare it while the walk goes on
  // (once the one before is decided); without, this thread does.
  void hand_on() {
    start_helpers(filling().tasks.size());
    if (in_flight_) settle();
    if (stopped_) return;
    launch(filling());
    if (helpers_started_ == 0) {
      compare_all(filling(), own_);
      settle();
      return;
    }
    filling_ ^= 1;
  }

  // Lets the helpers compare `b`.
  void launch(batch& b) {
    b.next.store(0, std::memory_order_relaxed);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      active_ = &b;
      busy_ = helpers_started_;
      ++round_;
    }
    work_.notify_all();
    in_flight_ = &b;
  }

  // Waits until the batch in flight is compared, then decides its entries
  // in order and empties it.
  void settle() {
    batch& b = *in_flight_;
    // What the helpers have not taken yet, this thread compares too.
    compare_all(b, own_);
    {
      std::unique_lock<std::mutex> hold(lock_);
      done_.wait(hold, [&] { return busy_ == 0; });
    }
    in_flight_ = nullptr;
    retry_alone(b);
    for (batched& e : b.entries) {
      if (!decide_entry(run_, e.report, e.looked_at, e.seen)) {
        stopped_ = true;
        break;
      }
    }
    b.entries.clear();
    b.tasks.clear();
    b.bytes.clear();
  }

  // Looks again, on this thread alone, at the files whose opening ran out
  // of descriptors while other threads held theirs: the directories every
  // thread kept go first. Running out again is what it is.
  void retry_alone(batch& b) {
    bool forgotten = false;
    for (const task& t : b.tasks) {
      inspection& again = b.entries[t.entry].seen[t.output];
      if (again.retry == 0) continue;
      if (!forgotten) {
        for (comparer& c : helper_comparers_) c.directories.held.clear();
        own_.directories.held.clear();
        forgotten = true;
      }
      const entry_report& r = b.entries[t.entry].report;
      again = inspection();
      inspect(run_.files, own_, run_.base.path, quick_time(), r, r.outputs[t.output],
              t.bytes_at == no_bytes ? nullptr : b.bytes.data() + t.bytes_at, again);
      if (again.retry != 0) again.stop = could_not_open_message(r.outputs[t.output].path, again.retry);
    }
  }

  // Takes tasks of the batch until none is left.
  void compare_all(batch& b, comparer& with) {
    for (;;) {
      const std::size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= b.tasks.size()) return;
      const task& t = b.tasks[i];
      batched& e = b.entries[t.entry];
      inspect(run_.files, with, run_.base.path, quick_time(), e.report, e.report.outputs[t.output],
              t.bytes_at == no_bytes ? nullptr : b.bytes.data() + t.bytes_at, e.seen[t.output]);
    }
  }

  // Starts helpers while a batch of `tasks` has work for them.
  void start_helpers(std::size_t tasks) {
    const unsigned most = std::min(platform::core_count(), most_threads) - 1;
    while (helpers_started_ < most && tasks >= (helpers_started_ + 2) * tasks_per_thread) {
      // A helper takes the rounds after the one started last.
      comparer& with = helper_comparers_.emplace_back(run_.base);
      helper_work_.emplace_back([this, seen = round_, &with] { helper(seen, with); });
      if (!helpers_.start(helper_work_.back())) {
        helper_work_.pop_back();
        helper_comparers_.pop_back();
        break;
      }
      ++helpers_started_;
    }
  }

  void helper(std::uint64_t seen, comparer& with) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      work_.wait(hold, [&] { return closing_ || round_ != seen; });
      if (closing_) return;
      seen = round_;
      batch& b = *active_;
      hold.unlock();
      compare_all(b, with);
      hold.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  rebuild_run& run_;
  comparer own_;
  std::array<batch, 2> batches_;
  unsigned filling_ = 0;          // which batch the walk fills
  batch* in_flight_ = nullptr;    // the one handed to the helpers, not yet decided
  bool stopped_ = false;

  std::mutex lock_;
  std::condition_variable work_, done_;
  // Under the lock (written by the walk's thread): the batch to compare,
  // a new one each round, and the helpers still comparing it.
  batch* active_ = nullptr;
  std::uint64_t round_ = 0;
  unsigned busy_ = 0;
  bool closing_ = false;
  unsigned helpers_started_ = 0;
  // Each helper's work and what it keeps, where they stay put; the
  // directories it keeps are let go by the walk's thread while it is idle.
  std::deque<comparer> helper_comparers_;
  std::deque<std::function<void()>> helper_work_;
  platform::thread_group helpers_;  // last: joined before the rest goes
};

bool decide_base_entries(rebuild_run& run) {
  run.decisions.assign(static_cast<std::size_t>(run.table.count()), 0);
  std::uint64_t ordinal = 0;
  bool going = true;
  compare_batches batches(run);
  // The entries compared before a read of the base failed are decided,
  // and said, before it is.
  const auto decide_the_rest = [&] { going = going && batches.finish(); };
  const bool walked = walk_base(
      run,
      [&](const entry_report& r) {
        if (going) going = batches.add(r, ordinal);
        ordinal += r.outputs.size();
      },
      decide_the_rest);
  if (walked) decide_the_rest();
  return walked && going;
}


// The stored name of a new file: CP932 with '\' between its components,
// only when extraction of that name gives the file's own path back. Else
// false, with why not.
bool stored_name_of(const host_string& path, std::string& name, std::string& why) {
  name.clear();
  const std::vector<host_string> parts = path_components(path, platform::host_separator);
  for (const host_string& part : parts) {
#if !defined(_WIN32)
    if (!is_utf8(part)) {
      why = "its name is not valid UTF-8";
      return false;
    }
#endif
    std::string component;
    if (!stored_component(part, component)) {
      why = "its name has no Shift-JIS form";
      return false;
    }
    if (&part != &parts.front()) name += '\\';
    name += component;
  }
  // A stored name ends at its first zero.
  const std::string_view read_back(name.data(), std::min(name.size(), name.find('\0')));
  if (read_back.size() >= archive_layout::name_buffer_size) {
    why = "its name would be longer than 4095 bytes";
    return false;
  }
  bool skipped = false;
  const host_string back = extracted_path_of(read_back, skipped);
  if (skipped) {
    why = "extraction would skip its name";
    return false;
  }
  if (back != path) {
    why = "extraction would give it back as " + printable_text(platform::to_utf8(back));
    return false;
  }
  return true;
}

// Why extraction would not give a new file's data back as it is, from its
// first bytes; empty when it would (or when they cannot be read).
std::string_view data_refusal(const platform::file& f) {
  std::array<unsigned char, container_layout::header_size> head{};
  std::size_t got = 0;
  if (f.read_at(0, head.data(), head.size(), got) != 0) return {};
  std::uint64_t size = 0;
  if (f.size(size) != 0) return {};
  return pelorin::data_refusal(std::span<const unsigned char>(head.data(), got), size);
}

// A leftover is taken only where an include names it exactly.
bool named_by_include(const rebuild_run& run, const std::string& path) {
  return std::any_of(run.options.includes.begin(), run.options.includes.end(),
                     [&](const std::string& pattern) { return names_exactly(pattern, path, run.names.ignore_case); });
}

// What is known of a file of the directory before it is opened; its
// stored name goes into `name` where it has one.
// `composed` is the file's path in its composed form, as it is stored.
new_file_facts facts_of(const rebuild_run& run, const tree_reader::listed& file, const host_string& composed,
                        const platform::file_identity& identity, const std::string& sort_key, std::string& name) {
  new_file_facts facts;
  using kind = new_file_facts::kind;
  facts.what = file.kind == platform::entry_kind::file        ? kind::file
               : file.kind == platform::entry_kind::directory ? kind::directory
               : file.kind == platform::entry_kind::link      ? kind::link
                                                              : kind::other;
  facts.is_base = run.has_base() && identity == run.base.identity;
  facts.is_new_archive = run.new_exists && identity == run.new_identity;
  facts.left_by_system = is_leftover(sort_key) && !named_by_include(run, sort_key);
  stored_name_of(composed, name, facts.name_refusal);  // says why not, where it has none
  facts.base_in_the_way = run.has_base() && stops_extraction(run.last_output, composed, run.names);
  facts.extraction_stops = run.reached != UINT64_MAX;
  facts.stopping_entry = run.stopping_entry;
  return facts;
}

// The files of the directory that no base output gives, in path order,
// with the names they are stored under; the others are reported.
// Takes one file of the directory that may be new, or says why not. False
// when the run must stop (reported).
bool consider_new_file(rebuild_run& run, tree_reader::listed& file, const host_string& name,
                       const std::string& sort_key) {
  std::uint32_t index = 0;
  if (run.has_base() && (run.last_output.find_file(key_of(file.path, run.names), index) ||
                         run.last_output.find_file(key_of(name, run.names), index))) {
    return true;  // a base entry's
  }
  if (!run.selected(name)) return true;
  platform::file_identity identity;
  if (file.kind == platform::entry_kind::file) {
    // A directory on the way that has gone, or become a link, is for the
    // open below to report.
    const int err = run.files.look_up(file.path, file.kind, identity);
    if (err != 0 && err != ENOENT && err != ENOTDIR && err != ELOOP) {
      run.stop(could_not_read_message(run.options.directory, err));
      return false;
    }
  }
  new_entry entry{sort_key, file.path, {}};
  const new_file_decision decided = decide_new_file(facts_of(run, file, name, identity, sort_key, entry.name));
  if (decided.leftover) {
    ++run.leftovers;
    if (run.options.verbose) run.note(left_out_message(file.path, decided.reason));
    return true;
  }
  if (!decided.reason.empty()) {
    if (decided.note) {
      run.note(left_out_message(file.path, decided.reason));
    } else {
      run.say(left_out_message(file.path, decided.reason));
    }
    return true;
  }
  platform::file f;
  const int err = run.files.open(file.path, f);
  if (err != 0 && err != platform::error_not_regular_file && err != EISDIR && err != ELOOP && err != ENOENT) {
    run.stop(could_not_open_message(file.path, err));
    return false;
  }
  const new_file_decision opened = decide_opened_file(err, err == 0 ? std::string(data_refusal(f)) : std::string());
  if (!opened.reason.empty()) {
    run.say(left_out_message(file.path, opened.reason));
    return true;
  }
  run.added.push_back(std::move(entry));
  return true;
}

bool decide_new_files(rebuild_run& run) {
  std::vector<tree_reader::listed> listed;
  if (int err = run.files.list(listed)) {
    run.stop(could_not_read_message(run.options.directory, err));
    return false;
  }
  // Names read back from the disk are taken in their composed form (NFC),
  // as extraction writes them: a disk (or a tree copied from one) that
  // decomposes them still gives each file its entry, or its new name.
  std::vector<host_string> composed(listed.size());
  std::vector<std::pair<std::string, std::size_t>> order;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    composed[i] = platform::composed_name(listed[i].path);
    order.emplace_back(slash_path(composed[i]), i);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [sort_key, i] : order) {
    if (!consider_new_file(run, listed[i], composed[i], sort_key)) return false;
  }
  if (run.leftovers > 0) run.note(leftovers_message(run.leftovers));
  if (!run.added.empty()) run.any_change = true;
  return true;
}

// ---------------------------------------------------------------------------
// Lay out: the bytes of the new archive, and its records.

// A changed file, open, and how to put it back.
struct replacement {
  platform::file file;
  host_string path;
  std::uint64_t size = 0;
  bool disguise = false;  // its PNG signature goes back to the disguised one
};

bool open_replacement(rebuild_run& run, const host_string& path, bool repaired, replacement& with) {
  with.path = path;
  int err = run.files.open(path, with.file);
  if (err == 0) err = with.file.size(with.size);
  if (err != 0) {
    run.stop(could_not_open_message(path, err));
    return false;
  }
  with.disguise = repaired && begins_with_png(with.file);
  return true;
}

// Appends a replacement's bytes, disguising its signature again.
void append_replacement(archive_out& out, replacement& with) {
  const std::uint64_t at = out.size;
  out.append_from(with.file, with.path, 0, with.size);
  if (with.disguise) out.write_at(at, disguised_png_signature.data(), disguised_png_signature.size());
}

// Ranges of the base by offset and length, which the archive chooses:
// hashed with the run's key, so that none can be chosen to meet.
struct range_hash {
  std::size_t operator()(std::uint64_t range) const { return static_cast<std::size_t>(run_hash(&range, sizeof range)); }
};

struct layout {
  bool compact = false;
  // The base's bytes the new archive starts with (the append layout):
  // [0, kept_end).
  std::uint64_t kept_end = 0;
  // Ranges of the base copied once, by offset and length: entries that
  // share a range keep sharing it.
  std::unordered_map<std::uint64_t, std::uint32_t, range_hash> copied;
  std::vector<record_out> records;
};

// Copies `length` bytes of the base at `offset` to the new archive, once
// for each range; returns where they are.
std::uint32_t copy_stored_once(rebuild_run& run, archive_out& out, layout& l, std::uint32_t offset,
                               std::uint32_t length) {
  const std::uint64_t key = (std::uint64_t{offset} << 32) | length;
  if (auto it = l.copied.find(key); it != l.copied.end()) return it->second;
  if (!out.room_for(length)) return 0;
  const auto at = static_cast<std::uint32_t>(out.size);
  out.append_from(run.base.file, run.base.path, offset, length);
  l.copied.emplace(key, at);
  return at;
}

// Whether a range of the base must move so that what extraction reads of
// it stays: in the append layout, what covers the header's table fields or
// lies past the bytes kept.
bool must_move(const layout& l, std::uint64_t offset, std::uint64_t length) {
  if (l.compact) return true;
  const bool covers_fields = length > 0 && offset < table_fields_end && offset + length > table_fields_begin;
  return covers_fields || offset + length > l.kept_end;
}

// A base entry's stored name and data where the layout needs them.
void place_stored(rebuild_run& run, archive_out& out, layout& l, record_out& record, bool data_too) {
  const std::uint64_t size = run.base.size;
  if (!range_inside(record.name_offset, record.name_length, size)) {
    record.name_outside = true;
  } else {
    // Extraction reads at most this much of a name.
    const std::uint32_t read = std::min(record.name_length, archive_layout::name_buffer_size);
    if (must_move(l, record.name_offset, read)) {
      record.name_offset = copy_stored_once(run, out, l, record.name_offset, read);
      record.name_length = read;
    }
  }
  if (!data_too) return;
  if (!range_inside(record.data_offset, record.data_length, size)) {
    record.data_outside = true;
  } else if (must_move(l, record.data_offset, record.data_length)) {
    record.data_offset = copy_stored_once(run, out, l, record.data_offset, record.data_length);
  }
}

// Appends a container rebuilt from its base header and its images, each
// as extraction gives it: a changed image's file, an untouched one's
// stored bytes. An image that lies outside the entry stays outside.
// One image of a container being rebuilt.
struct container_part {
  bool inside = false;
  int output = -1;  // the report's output for the image
  std::optional<replacement> with;
  std::uint64_t length = 0;
};

// Where each image of the container lies and what replaces it, opening
// each changed image's file; the container's new size in `total`. False
// when the run must stop.
bool gather_images(rebuild_run& run, const entry_report& r, std::uint8_t decision,
                   const std::array<container_image, 2>& images, std::array<container_part, 2>& parts,
                   std::uint64_t& total) {
  static constexpr output_role roles[] = {output_role::first_image, output_role::second_image};
  total = container_layout::header_size;
  for (std::size_t j = 0; j < images.size(); ++j) {
    container_part& part = parts[j];
    part.inside = images[j].length != 0 && range_inside(images[j].offset, images[j].length, r.data_size);
    if (!part.inside) continue;
    for (std::size_t k = 0; k < r.outputs.size(); ++k) {
      if (r.outputs[k].role == roles[j]) part.output = static_cast<int>(k);
    }
    part.length = images[j].length;
    if (part.output >= 0 && base_decision::changed_of(decision, static_cast<std::size_t>(part.output))) {
      const entry_report::output& o = r.outputs[static_cast<std::size_t>(part.output)];
      part.with.emplace();
      if (!open_replacement(run, o.path, o.repaired, *part.with)) return false;
      part.length = part.with->size;
      run.packed(o.path);
    }
    total += part.length;
  }
  return true;
}

// Appends one untouched image as extraction gave it: what another image's
// repair rewrote in it stays rewritten; its own repair is undone again.
void append_stored_image(rebuild_run& run, archive_out& out, const entry_report& r, const container_image& image,
                         const container_part& part) {
  const std::uint64_t start = out.size;
  out.append_from(run.base.file, run.base.path, std::uint64_t{r.data_offset} + image.offset, image.length);
  if (part.output < 0) return;
  const entry_report::output& o = r.outputs[static_cast<std::size_t>(part.output)];
  for (std::uint32_t p = 0; p < o.patches.count; ++p) {
    const byte_patch& patch = o.patches.items[p];
    out.write_at(start + patch.at, patch.bytes.data(), patch.count);
  }
  if (o.repaired) out.write_at(start, disguised_png_signature.data(), disguised_png_signature.size());
}

bool append_container(rebuild_run& run, archive_out& out, const entry_report& r, std::uint8_t decision,
                      record_out& record) {
  std::array<unsigned char, container_layout::header_size> header{};
  if (int err = read_exact(run.base, r.data_offset, header.data(), header.size())) {
    out.read_failed(run.base.path, err);
    return true;
  }
  const std::array<container_image, 2> images = container_images(header);
  std::array<container_part, 2> parts;
  std::uint64_t total = 0;
  if (!gather_images(run, r, decision, images, parts, total)) return false;
  if (!out.room_for(total)) return true;
  std::uint64_t at = header.size();
  for (std::size_t j = 0; j < images.size(); ++j) {
    if (parts[j].inside) {
      store_container_image(header, j, {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(parts[j].length)});
      at += parts[j].length;
    } else if (images[j].length != 0 && range_inside(images[j].offset, images[j].length, total)) {
      store_container_image(header, j, {offset_outside, images[j].length});
    }
  }
  record.data_offset = static_cast<std::uint32_t>(out.size);
  record.data_length = static_cast<std::uint32_t>(total);
  out.append(header.data(), header.size());
  for (std::size_t j = 0; j < images.size(); ++j) {
    if (!parts[j].inside) continue;
    if (parts[j].with) {
      append_replacement(out, *parts[j].with);
    } else {
      append_stored_image(run, out, r, images[j], parts[j]);
    }
  }
  return true;
}

// Lays out one base entry as decided. False when the run must stop.
bool lay_out_entry(rebuild_run& run, archive_out& out, layout& l, const entry_report& r) {
  const std::uint8_t decision = run.decisions[r.index];
  const base_decision::action what = base_decision::action_of(decision);
  if (what == base_decision::action::drop) return true;
  record_out record = stored_record(run.table, r.index);
  const bool replace = what == base_decision::action::replace;
  place_stored(run, out, l, record, !replace);
  if (replace) {
    if (r.kind == entry_report::entry_kind::container) {
      if (!append_container(run, out, r, decision, record)) return false;
    } else {
      const entry_report::output& o = r.outputs.front();
      replacement with;
      if (!open_replacement(run, o.path, o.repaired, with)) return false;
      if (out.room_for(with.size)) {
        record.data_offset = static_cast<std::uint32_t>(out.size);
        record.data_length = static_cast<std::uint32_t>(with.size);
        append_replacement(out, with);
      }
      run.packed(o.path);
    }
  }
  l.records.push_back(record);
  return true;
}

// Appends a new entry's name and data, with its record. False when the run
// must stop.
bool append_new_entry(rebuild_run& run, archive_out& out, layout& l, const new_entry& entry) {
  replacement with;
  if (!open_replacement(run, entry.path, false, with)) return false;
  if (!out.room_for(entry.name.size() + 1 + with.size)) return true;
  record_out r{};
  r.name_offset = static_cast<std::uint32_t>(out.size);
  r.name_length = static_cast<std::uint32_t>(entry.name.size() + 1);
  out.append(entry.name.c_str(), entry.name.size() + 1);
  r.data_offset = static_cast<std::uint32_t>(out.size);
  r.data_length = static_cast<std::uint32_t>(with.size);
  append_replacement(out, with);
  l.records.push_back(r);
  run.packed(entry.path);
  return true;
}

// Whether the base's table is the last thing in it, with nothing that
// extraction reads inside it or after it: the table a rebuild left. Then
// the new archive is written over it instead of after it.
bool table_is_last(const rebuild_run& run) {
  const std::uint64_t begin = run.base_table_offset;
  if (begin < archive_layout::header_size || begin + run.base_table_length != run.base.size) return false;
  const auto reaches_table = [&](std::uint64_t offset, std::uint64_t length) {
    if (!range_inside(offset, length, run.base.size)) return false;  // outside the base, and outside the new one
    return length > 0 ? offset + length > begin : offset > begin;
  };
  for (std::uint64_t i = 0; i < run.table.count(); ++i) {
    const entry_record r = run.table.record(i);
    if (reaches_table(r.name_offset, std::min(r.name_length, archive_layout::name_buffer_size)) ||
        reaches_table(r.data_offset, r.data_length)) {
      return false;
    }
  }
  return true;
}

// Writes everything but the table. False when the run must stop.
bool lay_out(rebuild_run& run, archive_out& out, layout& l) {
  l.compact = run.compact();
  l.records.reserve(static_cast<std::size_t>(run.table.count()) + run.added.size());
  if (!l.compact) {
    // What was copied while the files were compared.
    const std::uint64_t early = out.early_copy_size();
    if (early > 0) out.take_early_copy();
    if (!run.any_change) {
      // Nothing changed: a copy of the base is the new archive, byte for
      // byte, whatever its size.
      out.append_from(run.base.file, run.base.path, early, run.base.size - early);
      return true;
    }
    l.kept_end = table_is_last(run) ? run.base_table_offset : run.base.size;
    if (!out.room_for(l.kept_end - early)) return true;
    out.append_from(run.base.file, run.base.path, early, l.kept_end - early);
  } else {
    std::array<unsigned char, archive_layout::header_size> header{};
    if (run.has_base()) {
      if (int e = read_exact(run.base, 0, header.data(), table_fields_begin)) out.read_failed(run.base.path, e);
    }
    out.append(header.data(), header.size());
  }
  if (run.has_base()) {
    bool going = true;
    const bool walked = walk_base(run, [&](const entry_report& r) {
      if (going && !out.failed()) going = lay_out_entry(run, out, l, r);
    });
    if (!walked || !going) return false;
  }
  for (const new_entry& entry : run.added) {
    if (out.failed()) break;
    if (!append_new_entry(run, out, l, entry)) return false;
  }
  return true;
}

// The fewest bytes that lay_out() writes, from the table and the decisions
// alone: the bytes of the base it starts with, each range of the base it
// copies (once for each range, as copy_stored_once does), the new entries'
// names and the table; what changed and new files add comes on top. A
// table whose ranges overlap (one of each length over the same bytes) asks
// for far more than the base holds, which is known here, before a byte is
// written.
std::uint64_t least_size(const rebuild_run& run) {
  layout l;
  l.compact = run.compact();
  std::uint64_t total = archive_layout::header_size;
  if (!l.compact) {
    l.kept_end = table_is_last(run) ? run.base_table_offset : run.base.size;
    total = l.kept_end;
  }
  std::uint64_t records = run.added.size();
  for (const new_entry& entry : run.added) total += entry.name.size() + 1;
  // Each range copied, by offset and length, sorted so that each counts
  // once: no table keyed by the archive's numbers.
  std::vector<std::uint64_t> copied;
  const auto copies = [&](std::uint32_t offset, std::uint32_t length) {
    if (range_inside(offset, length, run.base.size) && must_move(l, offset, length)) {
      copied.push_back(std::uint64_t{offset} << 32 | length);
    }
  };
  if (run.has_base()) {
    for (std::uint64_t i = 0; i < run.table.count(); ++i) {
      const base_decision::action what = base_decision::action_of(run.decisions[i]);
      if (what == base_decision::action::drop) continue;
      ++records;
      const entry_record r = run.table.record(i);
      copies(r.name_offset, std::min(r.name_length, archive_layout::name_buffer_size));
      if (what != base_decision::action::replace) copies(r.data_offset, r.data_length);
    }
  }
  std::sort(copied.begin(), copied.end());
  copied.erase(std::unique(copied.begin(), copied.end()), copied.end());
  for (const std::uint64_t range : copied) total += range & 0xFFFFFFFFu;
  return total + records * archive_layout::record_size;
}

// ---------------------------------------------------------------------------
// Commit: the table, the header's fields, the new archive in its place.

// Appends the table and points the header at it.
void finish_table(archive_out& out, layout& l) {
  const std::uint64_t table_size = std::uint64_t{l.records.size()} * archive_layout::record_size;
  if (!out.room_for(table_size)) return;
  const std::uint64_t final_size = out.size + table_size;
  const auto table_offset = static_cast<std::uint32_t>(out.size);
  encode_table(l.records, final_size, buffer_size,
               [&out](const unsigned char* bytes, std::size_t size) { out.append(bytes, size); });
  const auto fields = encode_table_fields(table_offset, static_cast<std::uint32_t>(table_size));
  out.write_at(archive_layout::table_offset_at, fields.data(), fields.size());
}

int commit(rebuild_run& run, archive_out& out, layout& l) {
  if (l.compact || run.any_change) finish_table(out, l);
  if (out.failed()) {
    out.file.discard();
    run.stop(out.failure(run.options.output));
    return exit_stopped;
  }
  // Only a regular file is replaced, also where one has been put in its
  // place since the run looked.
  if (int e = out.file.place_over_file(run.leaf)) {
    run.stop(could_not_replace_message(run.options.output, e));
    return exit_stopped;
  }
  return run.says.status();
}

}  // namespace

int rebuild_archive(const rebuild_options& options, reporter& say) {
  platform::directory root;
  if (int e = platform::directory::open_destination(options.directory, root)) {
    say.report(event_kind::stopped, could_not_open_message(options.directory, e));
    return exit_stopped;
  }
  rebuild_run run(options, say, std::move(root));
  if (int status = open_run(run)) return status;

  // The new archive is made now (a failure is said where it always was):
  // where it begins with the base's bytes up to its table, whatever is
  // decided, they are copied while the files are compared.
  archive_out made;
  const int not_made = made.file.create(run.out_dir);
  if (not_made == 0 && !run.compact()) {
    const std::uint64_t kept = table_is_last(run) ? run.base_table_offset : run.base.size;
    if (kept > 0 && kept <= largest_offset) made.start_early_copy(run.base.file, run.base.path, kept);
  }

  if (run.has_base()) {
    if (!scan_base(run) || !decide_base_entries(run)) return exit_stopped;
  }
  if (!decide_new_files(run)) return exit_stopped;
  // An unchanged base copied as it stands keeps its own offsets, whatever
  // its size: only a layout of new offsets can pass 4 GiB.
  const bool copied_as_it_stands = !run.compact() && !run.any_change;
  if (!copied_as_it_stands && least_size(run) > largest_offset) {
    run.stop(too_large_message(options.output));
    return exit_stopped;
  }

  if (not_made != 0) {
    run.stop(could_not_open_message(options.output, not_made));
    return exit_stopped;
  }
  layout l;
  if (!lay_out(run, made, l)) return exit_stopped;  // the file made goes with `made`
  return commit(run, made, l);
}

}  // namespace pelorin
