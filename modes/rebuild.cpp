#include "modes/rebuild.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <functional>
#include <string>
#include <utility>

#include "archive/archive_builder.h"
#include "archive/archive_file.h"
#include "archive/encode.h"
#include "plan/messages.h"
#include "plan/rebuild_decision.h"
#include "platform/threads.h"
#include "status/exit_status.h"
#include "write/placed_file.h"
#include "write/progress.h"
#include "modes/rebuild_run.h"

namespace pelorin {
namespace {

using namespace rebuilding;

// A new archive that cannot hold its offsets in 32 bits.
std::string too_large_message(const host_string& output) {
  return could_not_write_message(output, "its offsets would pass 4 GiB");
}

// The message for what stopped the new archive being built.
std::string failure_message(const build_failure& failure, const host_string& output) {
  switch (failure.what) {
    case build_failure::kind::too_large: return too_large_message(output);
    case build_failure::kind::reading: return could_not_read_message(failure.read_path, failure.error);
    default: return could_not_write_message(output, failure.error);
  }
}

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
    // Its size, so that only a file of DIR of that size is asked whether it is it.
    if (platform::file f; run.new_exists && run.out_dir.open_regular_file(run.leaf, f, run.new_size) != 0) {
      run.new_size = UINT64_MAX;
    }
    if (options.base && run.new_exists && run.new_identity == run.base.identity) {
      run.stop(could_not_write_message(output, "it is the base archive"));
      return false;
    }
  }
  return true;
}

// The identity of the directory at `path`, where it is one.
bool identity_of(const host_string& path, platform::file_identity& out) {
  platform::directory d;
  return platform::directory::open_destination(path, d) == 0 && d.identity(out) == 0;
}

// Whether the directory at `path` (made yet or not) is the one of
// identity `dir` or lies below it: each directory along its absolute form
// that stands is asked by identity, so that a link on the way counts as
// the directory it leads to.
bool lies_in(const host_string& path, const platform::file_identity& dir) {
  host_string p;
  if (platform::full_path(path, p) != 0) return false;
  const host_string separators = host_string(1, platform::host_separator) + host_string(1, '/');
  for (;;) {
    if (platform::file_identity id; identity_of(p, id) && id == dir) return true;
    const std::size_t cut = p.find_last_of(separators);
    if (cut == host_string::npos) return false;
    host_string up = p.substr(0, cut);
    if (up.empty() || up.back() == ':') up += platform::host_separator;  // the root, or a drive's
    if (up == p) return false;
    p = std::move(up);
  }
}

// Why the new archive may not go in `parent`: inside DIR, where it would
// replace a file being packed, unless beside the base archive (the game's
// folder, extracted where the archive lies). Empty where it may.
std::string inside_refusal(const rebuild_run& run, const host_string& parent) {
  platform::file_identity dir;
  if (!identity_of(run.options.directory, dir) || !lies_in(parent, dir)) return {};
  const std::string shown_dir = printable_text(platform::to_utf8(run.options.directory));
  if (!run.has_base()) return "it is inside " + shown_dir + ", the directory being packed";
  const host_string& base = *run.options.base;
  const std::size_t slash = base.find_last_of(host_string(1, platform::host_separator) + host_string(1, '/'));
  const host_string base_folder = slash == host_string::npos ? host_string(1, '.') : base.substr(0, slash + 1);
  platform::file_identity beside, here;
  if (identity_of(base_folder, beside) && identity_of(parent, here) && beside == here) return {};
  return "it is inside " + shown_dir + ", the directory being packed, and not beside the base archive";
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
  if (const std::string why = inside_refusal(run, parent); !why.empty()) {
    run.stop(could_not_write_message(output, why));
    return exit_stopped;
  }
  // A dry run makes nothing: where the directories along -o are missing,
  // nothing stands at NEW's name either.
  if (slash != host_string::npos && !options.dry_run) {
    if (int e = platform::make_directories(parent)) {
      run.stop(could_not_create_directory_message(parent, e));
      return exit_stopped;
    }
  }
  if (int e = platform::directory::open_destination(parent, run.out_dir)) {
    if (options.dry_run && e == ENOENT) return 0;
    run.stop(could_not_open_message(output, e));
    return exit_stopped;
  }
  if (!options.dry_run) run.out_dir.remove_stale_temporaries();
  return check_new_place(run) ? 0 : exit_stopped;
}

// The closing line of a dry run.
std::string dry_run_message(const rebuild_run& run) {
  std::uint64_t replaced = 0, dropped = 0;
  for (const std::uint8_t decision : run.decisions) {
    replaced += base_decision::action_of(decision) == base_decision::action::replace;
    dropped += base_decision::action_of(decision) == base_decision::action::drop;
  }
  const std::uint64_t kept = run.table.count() - replaced - dropped;
  return "would keep " + std::to_string(kept) + (kept == 1 ? " entry" : " entries") + ", replace " +
         std::to_string(replaced) + ", drop " + std::to_string(dropped) + ", add " +
         std::to_string(run.added.size()) + " and leave out " + std::to_string(run.files_left_out) +
         (run.files_left_out == 1 ? " file" : " files") + "; nothing was written\n";
}

// The bytes of the base's entries, as far as it holds them: what the
// progress line counts while they are compared.
std::uint64_t data_bytes(const rebuild_run& run) {
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < run.table.count(); ++i) {
    bytes += std::min<std::uint64_t>(run.table.record(i).data_length, run.base.size);
  }
  return bytes;
}


// With --progress: the line over the base's entries, cleared before
// anything is printed.
void start_progress(rebuild_run& run, std::optional<progress_display>& progress) {
  progress.emplace(run.says.err(), run.table.count(), run.has_base() ? data_bytes(run) : 0);
  clear_progress_before_printing(progress, run.says);
  run.progress = &*progress;
}

// Decides every base entry and every file of DIR. The directory is listed
// while the base's files are compared; where the descriptors ran out
// meanwhile, again once the compares are done. False when the run stops
// (reported).
bool decide(rebuild_run& run) {
  if (run.has_base() && !scan_base(run)) return false;
  new_file_listing listing;
  const std::function<void()> list_work = [&] { list_new_files(run, listing); };
  platform::thread_group lister;
  if (!run.has_base() || !lister.start(list_work)) list_work();
  const std::function<void()> listed = [&] { lister.join(); };
  const bool decided = !run.has_base() || decide_base_entries(run, listed);
  lister.join();
  if (platform::is_out_of_descriptors(listing.error)) {
    listing = new_file_listing();
    list_work();
  }
  return decided && decide_new_files(run, listing);
}

// ---------------------------------------------------------------------------
// Commit: the table, the header's fields, the new archive in its place.

int commit(rebuild_run& run, placed_file& made, archive_builder& out) {
  if (run.compact() || run.any_change) out.finish();
  if (out.failed()) {
    made.discard();
    run.stop(failure_message(out.failure(), run.options.output));
    return exit_stopped;
  }
  // Only a regular file is replaced, also where one has been put in its
  // place since the run looked.
  if (int e = made.place_over_file(run.leaf)) {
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
  std::optional<progress_display> progress;
  if (options.progress) start_progress(run, progress);
  // Whatever becomes of the run, the reporter lets go of the line first.
  const struct let_go {
    reporter& say;
    ~let_go() { say.set_before_print({}); }
  } letting_go{say};

  // The new archive is made now (a failure is said where it always was):
  // where it begins with the base's bytes up to its table, whatever is
  // decided, they are copied while the files are compared. A dry run
  // makes nothing.
  placed_file made;
  const int not_made = options.dry_run ? 0 : made.create(run.out_dir);
  archive_builder out(made.file());  // gone before `made` is, its copy joined
  if (not_made == 0 && !run.compact() && !options.dry_run) {
    const std::uint64_t kept = table_is_last(run) ? run.base_table_offset : run.base.size;
    if (kept > 0 && kept <= largest_offset) out.start_early_copy(run.base.file, run.base.path, kept);
  }

  if (!decide(run)) return exit_stopped;
  // An unchanged base copied as it stands keeps its own offsets, whatever
  // its size: only a layout of new offsets can pass 4 GiB.
  const bool copied_as_it_stands = !run.compact() && !run.any_change;
  if (!copied_as_it_stands && least_size(run) > largest_offset) {
    run.stop(too_large_message(options.output));
    return exit_stopped;
  }
  if (progress) {
    std::uint64_t bytes = 0;
    for (const new_entry& entry : run.added) bytes += entry.size;
    progress->add_to_total(run.added.size(), bytes);
  }
  if (options.dry_run) {
    if (progress) progress->finish(true);
    say.report(event_kind::note, dry_run_message(run));
    return say.status();
  }

  if (not_made != 0) {
    run.stop(could_not_open_message(options.output, not_made));
    return exit_stopped;
  }
  if (!lay_out(run, out)) return exit_stopped;  // the file made goes with `made`
  if (progress) progress->finish(true);
  return commit(run, made, out);
}

}  // namespace pelorin
