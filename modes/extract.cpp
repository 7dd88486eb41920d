#include "modes/extract.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "archive/archive_file.h"
#include "modes/arguments.h"
#include "modes/data_check.h"
#include "modes/gallery.h"
#include "modes/listing.h"
#include "plan/messages.h"
#include "plan/naming.h"
#include "plan/planner.h"
#include "platform/host_name.h"
#include "status/exit_status.h"
#include "write/output_file.h"
#include "write/plan_writer.h"
#include "write/progress.h"

namespace pelorin {
namespace {

// How many threads should write these entries: by their count and the
// bytes they hold, and no more than the descriptors left to open allow:
// each thread holds a directory and a new file at a time.
unsigned threads_for(const entry_table& table, std::uint64_t bytes) {
  const auto room = static_cast<unsigned>(std::min<std::uint64_t>(platform::open_file_room() / 3, 64));
  return std::clamp(writer_threads(table.count(), bytes), 1u, std::max(room, 3u) - 2);
}

std::uint64_t data_bytes(const entry_table& table, std::uint64_t archive_size) {
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < table.count(); ++i) {
    bytes += std::min<std::uint64_t>(table.record(i).data_length, archive_size);
  }
  return bytes;
}

write_mode mode_of(const archive_options& options) {
  switch (options.mode) {
    case archive_options::run_mode::test: return write_mode::verify;
    case archive_options::run_mode::to_stdout: return write_mode::stream;
    case archive_options::run_mode::list:  // a listing has no writers (run_listing)
    case archive_options::run_mode::extract: break;
  }
  return write_mode::write;
}

// Reports what stops the run before its walk; returns the status.
int stop(reporter& say, const std::string& message) {
  say.report(event_kind::stopped, message);
  return exit_stopped;
}

// Where the run's outputs go: the destination, or the archive's own
// directory below it.
platform::host_string destination_path(const archive_options& options) {
  if (options.folder.empty()) return options.destination;
  return options.destination + platform::host_separator + options.folder;
}

// Makes the destination of a run that writes, with its parents, and opens
// it; then the archive's own directory in it, from its handle. Returns
// false when the run stops there (reported).
bool open_destination(const archive_options& options, reporter& say, platform::directory& destination) {
  if (options.destination != platform::host_string(1, '.')) {
    if (int e = platform::make_directories(options.destination)) {
      stop(say, could_not_create_directory_message(options.destination, e));
      return false;
    }
  }
  platform::directory base;
  if (int e = platform::directory::open_destination(options.destination, base)) {
    stop(say, could_not_open_message(options.destination, e));
    return false;
  }
  if (options.folder.empty()) {
    destination = std::move(base);
    return true;
  }
  if (int e = base.open_subdirectory(options.folder, destination)) {
    const platform::host_string path = destination_path(options);
    stop(say, e == ELOOP ? could_not_create_directory_message(path, "it is a symbolic link")
                         : could_not_create_directory_message(path, e));
    return false;
  }
  return true;
}

// For --to-stdout: the outputs are written one after another as the walk
// gives them, so that nothing of the plan is kept.
class stream_feed : public plan_feed {
 public:
  stream_feed(output_plan& plan, plan_writer& writer) : plan_feed(plan), writer_(writer) {}
  void on_output(write_job job) override {
    plan_feed::on_output(std::move(job));
    writer_.catch_up();
  }

 private:
  plan_writer& writer_;
};

// The archives of a run, each by its identity and its path, that no
// output may replace.
using archive_list = std::vector<std::pair<platform::file_identity, platform::host_string>>;

// What one archive's run needs besides its options.
struct run_context {
  reporter& say;
  run_totals& totals;
  gallery_page* page = nullptr;
  archive_list all;
  std::uint64_t entries = 0;  // in the table of the archive run last
};

// Before each path -v prints: of several archives, the archive's own
// folder, so that the path is where the file went below the destination.
std::string shown_path_prefix(const archive_options& options) {
  if (options.folder.empty()) return {};
  return printable_text(platform::to_utf8(options.folder + platform::host_separator));
}

// The walk's options for the run.
plan_options walk_options(const archive_options& options, bool ignore_case) {
  plan_options out;
  out.raw = options.raw;
  out.filter = entry_filter(options.includes, options.excludes, ignore_case);
  return out;
}

// Walks the archive through `reader` into a consumer that needs no writers
// (a listing, a test on the walk's thread), or tells it why the table could
// not be read.
void walk_alone(archive_reader& reader, const entry_table& table, int table_error, const archive_options& options,
                run_context& run, walk_consumer& consumer) {
  if (table_error) {
    consumer.on_stop(could_not_read_message(reader.archive().path, table_error));
  } else {
    walk_archive(reader, table, consumer, walk_options(options, platform::names_ignore_case()), &run.totals.patterns);
  }
}

// The directory of each of several archives: its own name
// (archive_directory_name), with -2, -3... after it where an archive before
// it has that name already (disc1/data.ykc and disc2/data.ykc, or data.ykc
// and data.dat, give data and data-2).
std::vector<platform::host_string> archive_directories(const std::vector<platform::host_string>& archives) {
  std::vector<platform::host_string> out;
  std::set<platform::host_string> taken;
  for (const platform::host_string& archive : archives) {
    const platform::host_string name = archive_directory_name(archive);
    platform::host_string chosen = name;
    for (unsigned n = 2; !taken.insert(platform::compared_name(chosen)).second; ++n) {
      std::string suffix = "-";
      suffix += std::to_string(n);  // appended: GCC 12's cross builds warn wrongly of "-" + ...
      chosen = name + platform::from_utf8(suffix);
    }
    out.push_back(chosen);
  }
  return out;
}

// The writers' feed, each entry also shown on the page.
class feed_and_page : public walk_consumer {
 public:
  feed_and_page(walk_consumer& feed, gallery_page& page) : feed_(feed), page_(page) {}
  void on_table(std::uint64_t entries) override { feed_.on_table(entries); }
  void on_message(std::string message, bool damage) override { feed_.on_message(std::move(message), damage); }
  void on_output(write_job job) override { feed_.on_output(std::move(job)); }
  void on_entry(const entry_report& entry) override { page_.add(entry); }
  void on_stop(std::string message) override { feed_.on_stop(std::move(message)); }
  bool wants_reports() const override { return true; }

 private:
  walk_consumer& feed_;
  gallery_page& page_;
};

// The archive and what it holds, as one run reads them.
struct opened_archive {
  explicit opened_archive(archive_source& source) : archive(source) {}
  archive_source& archive;
  // Paths are told apart, and patterns matched, as the destination's file
  // system tells names apart; without one, as this host usually does.
  bool ignore_case = platform::names_ignore_case();
  // And whether it takes two normal forms of a name for one.
  bool ignore_normalization = false;
  entry_table table;
  int table_error = 0;
  std::uint64_t bytes = 0;  // of the entries' data, as far as the file holds it
};

// A run that ended, added to the totals.
int ended(run_context& run, int status, std::uint64_t files = 0, std::uint64_t bytes = 0) {
  run.totals.files += files;
  run.totals.bytes += bytes;
  return status;
}

// A listing only decodes and prints: no plan, no writers.
int run_listing(const opened_archive& in, const archive_options& options, run_context& run) {
  const listing_style style = options.json      ? listing_style::json
                              : options.verbose ? listing_style::table
                                                : listing_style::lines;
  listing_printer listing(run.say, style, platform::to_utf8(in.archive.path));
  archive_reader reader(in.archive);
  walk_alone(reader, in.table, in.table_error, options, run, listing);
  return ended(run, listing.finish());
}

// Reads that one thread makes as fast as several: the walk makes them
// itself, handing nothing on.
int run_inline_check(const opened_archive& in, const archive_options& options, run_context& run,
                     progress_display* progress) {
  inline_check check(in.archive, run.say, progress, options.verbose, shown_path_prefix(options));
  archive_reader reader(in.archive);
  check.read_through(reader);
  walk_alone(reader, in.table, in.table_error, options, run, check);
  const int status = check.finish();
  return ended(run, status, check.files_read(), check.bytes_read());
}

// The writers' report of one run.
writer_report report_for(const archive_options& options, run_context& run, progress_display* progress) {
  writer_report report(run.say);
  report.verbose = options.verbose;
  report.path_prefix = shown_path_prefix(options);
  report.progress = progress;
  // The page marks the files the writers passed over, with why.
  if (gallery_page* page = run.page) {
    report.passed_over = [page](const write_job& job, const std::string& message) { page->passed_over(job, message); };
  }
  return report;
}

// The writers (or readers, for a test) carry out the plan while the walk
// makes it: for standard output, one output after another on the walk's
// own thread.
int run_writers(const opened_archive& in, const archive_options& options, run_context& run,
                output_writer& output, progress_display* progress, unsigned threads) {
  const bool to_stdout = options.mode == archive_options::run_mode::to_stdout;
  plan_queue queue;
  output_plan plan(queue, in.ignore_case, in.ignore_normalization);
  // A file that a later entry of the same name would only replace need not
  // be written, unless every entry's bytes are to be read (a test) or what
  // stands is to be kept.
  if (mode_of(options) == write_mode::write && !options.keep_existing) plan.allow_superseding();
  plan_writer writer(queue, output, report_for(options, run, progress));
  plan_feed feed(plan, &writer);
  stream_feed streamed(plan, writer);
  walk_consumer& writers = to_stdout ? static_cast<walk_consumer&>(streamed) : feed;
  std::optional<feed_and_page> both;
  if (run.page) {
    std::string message;
    if (!run.page->begin_section(in.archive, destination_path(options), in.ignore_case, message)) return stop(run.say, message);
    both.emplace(writers, *run.page);
  }
  if (in.table_error) {
    plan.fail(could_not_read_message(in.archive.path, in.table_error));
  } else {
    // The files are written while the walk goes on; this thread joins the
    // writers when the walk is done.
    if (!to_stdout) writer.allow_helpers(threads - 1);
    walk_archive(in.archive, in.table, both ? static_cast<walk_consumer&>(*both) : writers,
                 walk_options(options, in.ignore_case), &run.totals.patterns);
  }
  plan.finish();
  const bool finished = writer.finish();
  if (run.page) run.page->end_section();
  std::fflush(run.say.out());
  run.totals.kept += writer.files_kept();
  return ended(run, finished ? exit_ok : exit_stopped, writer.files_written(), writer.bytes_written());
}

// The output side of a run that writes or reads through the writers: the
// destination, or for --to-stdout where standard output goes. False when
// the run stops there (reported).
bool open_output(opened_archive& in, const archive_options& options, run_context& run,
                 std::optional<output_writer>& output, platform::file& stream) {
  reporter& say = run.say;
  platform::directory destination;
  if (options.mode == archive_options::run_mode::extract) {
    if (!open_destination(options, say, destination)) return false;
    in.ignore_case = destination.ignores_case(true);
    in.ignore_normalization = destination.ignores_normalization(true);
  }
  // The bytes go where standard output does, unchanged.
  if (options.mode == archive_options::run_mode::to_stdout) {
    if (int e = platform::file::of_stream(say.out(), stream)) {
      stop(say, could_not_write_message(standard_output_name(), e));
      return false;
    }
  }
  output.emplace(in.archive, std::move(destination), mode_of(options), options.keep_existing);
  output->never_replace(run.all);
  // Each file written gets the archive's time, as tar gives each its
  // entry's, so that --keep-newer can tell an edit from what came out.
  platform::file_time archive_time;
  if (options.mode == archive_options::run_mode::extract && in.archive.file.modification_time(archive_time) == 0) {
    output->give_time(archive_time);
    if (options.keep_newer) output->keep_newer_than(archive_time);
  }
  if (stream.is_open()) output->send_to(stream);
  return true;
}

// One archive, opened (`open_error` says how that went), from its table
// to its last output.
int run_one(archive_source& archive, int open_error, const archive_options& options, run_context& run) {
  if (open_error) {
    return stop(run.say, archive.file.is_open() ? could_not_read_message(archive.path, open_error)
                                                : could_not_open_message(archive.path, open_error));
  }
  opened_archive in(archive);
  std::optional<output_writer> output;
  platform::file stream;
  const bool listing = options.mode == archive_options::run_mode::list;
  if (!listing && options.mode != archive_options::run_mode::test && !open_output(in, options, run, output, stream)) {
    return exit_stopped;
  }
  in.table_error = read_entry_table(in.archive, in.table);
  in.bytes = in.table_error ? 0 : data_bytes(in.table, in.archive.size);
  run.entries = in.table.count();
  if (listing) return run_listing(in, options, run);
  std::optional<progress_display> progress;
  if (options.progress) {
    progress.emplace(run.say.err(), in.table.count(), in.bytes);
    clear_progress_before_printing(progress, run.say);
  }
  progress_display* shown = progress ? &*progress : nullptr;
  const bool verifies = options.mode == archive_options::run_mode::test;
  const unsigned threads = verifies ? reader_threads(in.table.count(), in.bytes) : threads_for(in.table, in.bytes);
  int status = 0;
  if (verifies && threads == 1) {
    status = run_inline_check(in, options, run, shown);
  } else {
    if (!output) {
      output.emplace(in.archive, platform::directory(), mode_of(options), options.keep_existing);
      output->never_replace(run.all);
    }
    status = run_writers(in, options, run, *output, shown, threads);
  }
  run.say.set_before_print({});
  return status;
}

// Puts the page in place, unless a run stopped early; the status it gives.
int finish_page(gallery_page& page, int status, reporter& say) {
  if (status == exit_stopped) return status;
  std::string message;
  const int page_status = page.finish(message);
  if (!message.empty()) say.report(page_status == exit_stopped ? event_kind::stopped : event_kind::damaged, message);
  return std::max(status, page_status);
}

// The walk of an archive before anything is made, for the page: the first
// entry whose file goes where the page or a folder of it goes (or whose
// folder is where the page goes) leaves the page out.
class page_overlap : public walk_consumer {
 public:
  page_overlap(gallery_page& page, const gallery_page::place& destination) : page_(page), destination_(destination) {}
  void on_table(std::uint64_t) override {}
  void on_message(std::string, bool) override {}
  void on_output(write_job) override {}
  void on_stop(std::string) override {}
  bool wants_reports() const override { return true; }
  void on_entry(const entry_report& entry) override {
    for (const entry_report::output& o : entry.outputs) {
      if (found_ || !page_.overlaps(destination_, o.path)) continue;
      page_.leave_out(entry.index, entry.name);
      found_ = true;
    }
  }
  bool found() const { return found_; }

 private:
  gallery_page& page_;
  const gallery_page::place& destination_;
  bool found_ = false;
};

// Whether an entry of the archive, going where `options` send it, leaves
// the page out (page_overlap). An archive whose table cannot be read, or a
// destination that cannot be followed, is for its run to report.
bool leaves_page_out(const archive_source& archive, const archive_options& options, gallery_page& page,
                     reporter& say) {
  gallery_page::place destination;
  if (gallery_page::place_of(destination_path(options), destination) != 0) return false;
  entry_table table;
  if (read_entry_table(archive, table) != 0) return false;
  // The patterns' tally is the real walk's to keep.
  run_totals scratch;
  scratch.patterns = pattern_tally(entry_filter(options.includes, options.excludes));
  run_context quiet{say, scratch, nullptr, {}};
  page_overlap check(page, destination);
  archive_reader reader(archive);
  walk_alone(reader, table, 0, options, quiet, check);
  return check.found();
}

// The --gallery page, opened before the first archive once every entry's
// path is compared with it (page_overlap). False when that stops the run
// (reported).
bool open_page(std::optional<gallery_page>& page, const std::vector<platform::host_string>& archives,
               const std::vector<archive_source>& sources, const std::vector<int>& open_errors,
               const std::vector<platform::host_string>& directories, const archive_options& options,
               reporter& say) {
  if (options.gallery.empty() || options.mode != archive_options::run_mode::extract) return true;
  page.emplace(options.gallery);
  std::string message;
  if (!page->locate(archives, message)) {
    say.report(event_kind::stopped, message);
    return false;
  }
  for (std::size_t i = 0; i < archives.size(); ++i) {
    archive_options one = options;
    if (!directories.empty()) one.folder = directories[i];
    if (open_errors[i] == 0 && leaves_page_out(sources[i], one, *page, say)) break;
  }
  if (page->open(message)) return true;
  say.report(event_kind::stopped, message);
  return false;
}

// What the runs end with, once all are done: what -k or --keep-newer kept,
// the patterns that matched nothing, and --verbose's closing line. Returns
// the run's status with theirs.
int end_of_runs(int status, const entry_filter& filter, const archive_options& options,
                std::chrono::steady_clock::time_point start, run_context& run) {
  reporter& say = run.say;
  const run_totals& totals = run.totals;
  if (totals.kept > 0 && status != exit_stopped) {
    say.report(event_kind::note, kept_files_message(totals.kept, options.keep_newer));
  }
  const reporter::mark before = say.now();
  report_unmatched(filter, totals.patterns, say);
  status = std::max(status, say.status_since(before));
  if (options.verbose && options.mode != archive_options::run_mode::list) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    say.report(event_kind::summary, closing_message(totals.files, totals.bytes,
                                                    options.mode == archive_options::run_mode::test, took.count()));
  }
  return status;
}

}  // namespace

int run_archives(const std::vector<platform::host_string>& archives, const archive_options& options, reporter& say,
                 run_totals& totals) {
  const auto start = std::chrono::steady_clock::now();
  const entry_filter filter(options.includes, options.excludes);
  totals.patterns = pattern_tally(filter);
  const bool several = archives.size() > 1;
  const std::vector<platform::host_string> directories =
      several ? archive_directories(archives) : std::vector<platform::host_string>();
  // Every archive is opened before anything is written, and stays open
  // until the end: one that an earlier archive's entry would replace is
  // read as it was, and no output replaces any of them.
  std::vector<archive_source> sources(archives.size());
  std::vector<int> open_errors(archives.size());
  archive_list all;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    open_errors[i] = open_archive(archives[i], sources[i]);
    if (open_errors[i] == 0) all.emplace_back(sources[i].identity, sources[i].path);
  }
  // A member's name or a command letter among the archives is a command
  // line meant otherwise: nothing is written, and the message says what
  // does it.
  if (std::string misread = misread_arguments(archives, sources, open_errors, platform::names_ignore_case());
      !misread.empty()) {
    say.report(event_kind::stopped, misread);
    return exit_stopped;
  }
  std::optional<gallery_page> page;
  if (!open_page(page, archives, sources, open_errors, directories, options, say)) return exit_stopped;
  run_context run{say, totals, page ? &*page : nullptr, std::move(all)};
  int status = exit_ok;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const platform::host_string& archive = archives[i];
    archive_options one = options;
    if (several) {
      const std::string shown = printable_text(platform::to_utf8(archive));
      one.folder = directories[i];
      say.set_prefix(shown + ": ");
      if (options.mode == archive_options::run_mode::list && !options.json) say.print(shown + ":\n");
    }
    const reporter::mark before = say.now();
    const std::uint64_t problems_before = say.problems();
    run.entries = 0;
    const int ran = run_one(sources[i], open_errors[i], one, run);
    const int archive_status = std::max(ran, say.status_since(before));
    status = std::max(status, archive_status);
    // A test that walked the archive to the end says how it went, unless -q.
    if (options.mode == archive_options::run_mode::test && !options.quiet && archive_status != exit_stopped) {
      say.report(event_kind::result, test_result_message(archive, run.entries, say.problems() - problems_before));
    }
  }
  say.set_prefix({});
  if (page) status = finish_page(*page, status, say);
  status = end_of_runs(status, filter, options, start, run);
  totals.problems = say.problems();
  return status;
}

}  // namespace pelorin
