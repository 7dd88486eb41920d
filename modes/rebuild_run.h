// What the steps of a rebuild share: the run, how DIR tells its paths
// apart, and the walk of the base as extraction would make it. The steps
// are in their own files: opening the run and committing the new archive
// (modes/rebuild.cpp), comparing the base's outputs with the files
// (modes/rebuild_compare.cpp), texts edited from Shift-JIS into UTF-8
// (modes/rebuild_text.cpp), taking the new files
// (modes/rebuild_new_files.cpp) and laying out the new archive
// (modes/rebuild_layout.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive_builder.h"
#include "archive/archive_file.h"
#include "plan/extraction_paths.h"
#include "plan/pattern_tally.h"
#include "plan/selection.h"
#include "plan/walk_consumer.h"
#include "platform/file.h"
#include "platform/host_name.h"
#include "status/reporter.h"
#include "write/progress.h"
#include "modes/rebuild.h"
#include "modes/source_tree.h"

namespace pelorin::rebuilding {

using platform::host_string;

// How DIR's file system tells paths apart.
struct name_rules {
  bool ignore_case = false;
  bool ignore_normalization = false;  // two normal forms of a name are one name
};



// A path as filters match it and as it is sorted: UTF-8, '/' between its
// components.
std::string slash_path(const host_string& path);

// A path as -v prints it, on a line.
std::string shown(const host_string& path);

struct new_entry {
  std::string sort_key;  // the UTF-8 path with '/'
  host_string path;
  std::string name;  // stored bytes
  std::uint64_t size = 0;  // when it was looked at, for the progress line
};

struct rebuild_run {
  rebuild_run(const rebuild_options& o, reporter& to, platform::directory root)
      : options(o),
        says(to),
        // DIR is only read: how it tells names apart is learned without
        // writing in it.
        names{root.ignores_case(false), root.ignores_normalization(false)},
        files(std::move(root)),
        filter(o.includes, o.excludes, names.ignore_case),
        patterns(filter),
        written(names.ignore_case, names.ignore_normalization) {}

  const rebuild_options& options;
  reporter& says;
  // Whether DIR's file system takes names that differ only in letter case
  // (or normal form) for one: paths are compared, and patterns matched, as
  // it does.
  const name_rules names;
  tree_reader files;
  entry_filter filter;
  // Which patterns matched a path of the base's outputs or a file of DIR.
  pattern_tally patterns;
  // Tells the tally of one path (as filters match it), where there are
  // patterns.
  void tally(const std::string& path) {
    if (!filter.selects_everything()) patterns.see(filter, path);
  }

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
  std::uint64_t new_size = 0;

  // What extraction of the base into DIR writes, and where it stops: each
  // path's last output (by its number among all outputs, in table order)
  // and the directories made.
  extracted_outputs written;

  // Files of DIR under another name an output can have (saved in another
  // format in an earlier cycle), by folded(): true where one stands for
  // its output, false where it was left out as another does.
  std::unordered_map<host_string, bool> claims;
  // The file a changed output is packed from, where that is not its own
  // path: by entry, for each output.
  std::unordered_map<std::uint32_t, std::array<host_string, 2>> packed_from;
  // The path a changed output `k` of entry `r` is packed from.
  const host_string& file_of(const entry_report& r, std::size_t k) const {
    const auto it = packed_from.find(r.index);
    return it != packed_from.end() && !it->second[k].empty() ? it->second[k] : r.outputs[k].path;
  }
  // A key of the path without its last component's suffix, as DIR's file
  // system compares paths: a file under another name an output can have
  // has the output's.
  std::uint64_t stem_key(const host_string& path) const;
  // A path as DIR's file system compares it.
  host_string folded(const host_string& path) const {
    return platform::compared_name(names.ignore_normalization ? platform::composed_name(path) : path,
                                   names.ignore_case);
  }

  // The entries whose every output a later entry writes again, and the
  // outputs of dropped entries (by their number among all outputs): an
  // entry of the same name as a dropped one goes with it.
  struct shadowed_entry {
    std::uint32_t index;
    std::string name;
    host_string path;
    std::array<std::uint32_t, 2> written_by;  // the later outputs
    std::size_t outputs;
  };
  std::vector<shadowed_entry> shadowed;
  struct dropped_output {
    const char* what;     // what became of its file: "is missing", ...
    std::uint32_t entry;  // the entry it is an output of
    std::size_t outputs;  // how many that entry has
  };
  std::unordered_map<std::uint32_t, dropped_output> dropped_outputs;

  // Per base entry: its base_decision, packed.
  std::vector<std::uint8_t> decisions;
  // Whether the walk that learned what extraction writes compared the
  // files on its way and decided every entry but the `undecided` ones
  // (their reports and the number of each one's first output, in table
  // order): where no output is written over another and extraction does
  // not stop.
  bool decided_on_the_way = false;
  std::vector<std::pair<entry_report, std::uint64_t>> undecided;
  // What the walk said of each entry to be replaced, in table order: all
  // that the layout needs of the walk.
  std::vector<entry_report> replaced;
  std::vector<new_entry> added;
  // The base entries whose changed file is stored as Shift-JIS
  // (--to-shift-jis), in table order.
  std::vector<std::uint32_t> as_shift_jis;
  std::uint64_t leftovers = 0;  // left out as what the system or an editor leaves
  // The files left out (leftovers too), for --dry-run's count.
  std::uint64_t files_left_out = 0;
  // The progress line, with --progress: the base's entries as they are
  // decided, then the new files as they are packed.
  progress_display* progress = nullptr;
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
  // With --dry-run, what would become of an entry or a file: "replace",
  // "drop", "keep", "add" or "leave out", on standard output.
  void would(const char* what, const host_string& path) {
    if (options.dry_run) says.report(event_kind::written, std::string(what) + "\t" + shown(path));
  }
};


// Plans the base as extraction does and hands each entry's report to
// `each`, in table order. False, reported, when a read of the base failed.
// `before_stop`, when set, is called before that is reported, for what
// `each` still holds back.
bool walk_base(rebuild_run& run, const std::function<void(const entry_report&)>& each,
               const std::function<void()>& before_stop = nullptr);

// Whether a file begins with the true PNG signature.
bool begins_with_png(const platform::file& f);

// The steps that decide, each in its file. False when the run stops
// (reported).
//
// Which outputs extraction of the base writes, in which order, and where
// it stops (modes/rebuild_compare.cpp).
bool scan_base(rebuild_run& run);
// Each base entry kept, replaced or dropped, from what the directory
// holds in the place of its outputs (modes/rebuild_compare.cpp). `alone`
// is called before files are opened again on this thread alone, where the
// descriptors ran out: it lets go of those the rest of the run holds.
bool decide_base_entries(rebuild_run& run, const std::function<void()>& alone);

// The files of the directory that no base output gives, with their
// composed names, in path order; or the listing's error.
struct new_file_listing {
  int error = 0;
  std::vector<tree_reader::listed> listed;
  std::vector<host_string> composed;
  std::vector<std::pair<std::string, std::size_t>> order;  // each one's sort key and place in `listed`
};
// Where such files (their paths as listed and composed) stand under other
// names of base outputs whose files stand at their own paths: of each
// output's files the one modified last stands for it, packed where it
// changed, the others are left out and said so, in table order
// (modes/rebuild_compare.cpp). False when the run must stop.
bool weigh_other_names(rebuild_run& run, const std::vector<std::pair<host_string, host_string>>& files);
// Lists the directory, once scan_base() has said what the base's outputs
// are, holding only the files that may be new: from any thread, while the
// base's files are compared (modes/rebuild_new_files.cpp).
void list_new_files(rebuild_run& run, new_file_listing& out);
// Those files stored under their names, in path order; the others are
// reported (modes/rebuild_new_files.cpp).
bool decide_new_files(rebuild_run& run, new_file_listing& listing);

// A changed text (modes/rebuild_text.cpp): whether its stored bytes were
// Shift-JIS text and its file is UTF-8 beyond ASCII, and with conversion,
// what the file is as Shift-JIS.
struct text_edit {
  bool utf8_of_shift_jis = false;
  bool same_once_converted = false;  // as Shift-JIS, the stored bytes again
  std::string refusal;               // why it has no Shift-JIS form: "line 3 has ..."
};
// Looks at the file of `size` bytes in the place of the output `o` (whose
// bytes `expected` holds, or `base` reads); with `convert`, converts it
// too. Returns 0 or a read's error, of the base where `archive_failed`.
int look_at_text(archive_reader& base, const entry_report::output& o, const unsigned char* expected,
                 const platform::file& f, std::uint64_t size, bool convert, text_edit& found, bool& archive_failed);
// The warning for such a file stored as it is.
std::string utf8_text_message(const host_string& path);
// Appends the file as Shift-JIS. False when it no longer converts: it
// changed since it was looked at (changed_while_packed_message).
bool append_as_shift_jis(archive_builder& out, const platform::file& f, const host_string& path, std::uint64_t size);
std::string changed_while_packed_message(const host_string& path);

// The steps that lay out the new archive (modes/rebuild_layout.cpp).
//
// Whether the base's table is the last thing in it, with nothing that
// extraction reads inside it or after it: the table a rebuild left. Then
// the new archive is written over it instead of after it.
bool table_is_last(const rebuild_run& run);
// The fewest bytes that lay_out() writes, from the table and the decisions
// alone: the bytes of the base it starts with, each range of the base it
// copies (once for each range), the new entries' names and the table;
// what changed and new files add comes on top. A table whose ranges
// overlap (one of each length over the same bytes) asks for far more than
// the base holds, which is known here, before a byte is written.
std::uint64_t least_size(const rebuild_run& run);
// Writes everything but the table into `out`, with each entry's record.
// False when the run must stop.
bool lay_out(rebuild_run& run, archive_builder& out);

}  // namespace pelorin::rebuilding
