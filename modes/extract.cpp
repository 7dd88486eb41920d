#include "modes/extract.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "archive/archive_file.h"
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
// bytes they hold, and no more than the descriptors allow: each thread
// holds a directory and a new file at a time.
unsigned threads_for(const entry_table& table, std::uint64_t bytes) {
  const auto room = static_cast<unsigned>(std::min<std::uint64_t>(platform::open_file_limit() / 3, 64));
  return std::clamp(writer_threads(table.count(), bytes), 1u, std::max(room, 3u) - 2);
}

std::uint64_t data_bytes(const entry_table& table, std::uint64_t archive_size) {
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < table.count(); ++i) {
    bytes += std::min<std::uint64_t>(table.record(i).data_length, archive_size);
  }
  return bytes;
}

void print(std::FILE* err, const archive_options& options, const std::string& message) {
  platform::write_message(err, options.message_prefix + message);
}

write_mode mode_of(const archive_options& options) {
  switch (options.mode) {
    case archive_options::run_mode::list: return write_mode::none;
    case archive_options::run_mode::test: return write_mode::verify;
    case archive_options::run_mode::to_stdout: return write_mode::stream;
    case archive_options::run_mode::extract: break;
  }
  return write_mode::write;
}

// Prints what stops the run before its walk; returns the status.
int stop(std::FILE* err, const archive_options& options, const std::string& message) {
  print(err, options, message);
  if (options.totals) {
    ++options.totals->problems;
    options.totals->stopped = true;
  }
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
bool open_destination(const archive_options& options, std::FILE* err, platform::directory& destination) {
  if (options.destination != platform::host_string(1, '.')) {
    if (int e = platform::make_directories(options.destination)) {
      stop(err, options, could_not_create_directory_message(options.destination, e));
      return false;
    }
  }
  platform::directory base;
  if (int e = platform::directory::open_destination(options.destination, base)) {
    stop(err, options, could_not_open_message(options.destination, e));
    return false;
  }
  if (options.folder.empty()) {
    destination = std::move(base);
    return true;
  }
  if (int e = base.open_subdirectory(options.folder, destination)) {
    const platform::host_string path = destination_path(options);
    stop(err, options,
         e == ELOOP ? could_not_create_directory_message(path, "it is a symbolic link")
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

// After the runs: the patterns that matched nothing, unless a run stopped
// before it saw every entry. An include left unused means that something
// wanted is not there (status 1); an unused exclude is only named.
int report_unmatched(const entry_filter& filter, run_totals& totals, std::FILE* err) {
  int status = exit_ok;
  if (totals.stopped) return status;
  for (const std::string& pattern : totals.patterns.unmatched_includes(filter)) {
    platform::write_message(err, no_match_message("include", pattern));
    ++totals.problems;
    status = exit_damaged;
  }
  for (const std::string& pattern : totals.patterns.unmatched_excludes(filter)) {
    platform::write_message(err, no_match_message("exclude", pattern));
  }
  return status;
}

// The walk's options for the run.
void set_walk(planner_context& ctx, const archive_options& options, bool ignore_case) {
  ctx.options.raw = options.raw;
  ctx.options.filter = entry_filter(options.includes, options.excludes, ignore_case);
  if (options.totals) ctx.options.tally = &options.totals->patterns;
}

// Walks the archive into a consumer that needs no writers (a listing, a
// test on the walk's thread), or tells it why the table could not be read.
void walk_alone(const archive_source& archive, const entry_table& table, int table_error,
                const archive_options& options, walk_consumer& consumer) {
  planner_context ctx(consumer);
  set_walk(ctx, options, platform::names_ignore_case());
  if (table_error) {
    consumer.on_stop(could_not_read_message(archive.path, table_error));
  } else {
    plan_archive(archive, table, ctx);
  }
}

// Adds a run that ended without the writers to the totals.
int ended(const archive_options& options, int status, std::uint64_t files = 0, std::uint64_t bytes = 0) {
  if (options.totals) {
    options.totals->files += files;
    options.totals->bytes += bytes;
    options.totals->stopped |= status == exit_stopped;
  }
  return status;
}

// What the writer prints besides the plan's messages, and where.
writer_report report_for(const archive_options& options, std::FILE* out, std::FILE* err, progress_display* progress) {
  writer_report report;
  report.err = err;
  report.prefix = options.message_prefix;
  if (options.verbose) report.written = out;
  report.progress = progress;
  return report;
}

// The directory of each of several archives: its own name
// (archive_directory_name), with -2, -3... after it where an archive before
// it has that name already (disc1/data.ykc and disc2/data.ykc, or data.ykc
// and data.dat, give data and data-2).
std::vector<platform::host_string> archive_directories(const std::vector<std::string>& archives) {
  std::vector<platform::host_string> out;
  std::set<platform::host_string> taken;
  for (const std::string& archive : archives) {
    const platform::host_string name = archive_directory_name(platform::from_utf8(archive));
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

// The archives of a run, each by its identity and its path, that no
// output may replace.
using archive_list = std::vector<std::pair<platform::file_identity, platform::host_string>>;

// Runs over one archive, opened (`open_error` says how that went).
int run_one(archive_source& archive, int open_error, const archive_options& options, std::FILE* out,
            std::FILE* err, gallery_page* page, const archive_list& all);

}  // namespace

int run_archives(const std::vector<std::string>& archives, const archive_options& options, std::FILE* out,
                     std::FILE* err) {
  const auto start = std::chrono::steady_clock::now();
  run_totals own;
  run_totals& totals = options.totals ? *options.totals : own;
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
    open_errors[i] = open_archive(platform::from_utf8(archives[i]), sources[i]);
    if (open_errors[i] == 0) all.emplace_back(sources[i].identity, sources[i].path);
  }
  std::optional<gallery_page> page;
  if (!options.gallery.empty() && options.mode == archive_options::run_mode::extract) {
    page.emplace(options.gallery);
    std::vector<platform::host_string> paths;
    for (const std::string& archive : archives) paths.push_back(platform::from_utf8(archive));
    std::string message;
    if (!page->open(paths, message)) {
      platform::write_message(err, message);
      return exit_stopped;
    }
  }
  int status = exit_ok;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const std::string& archive = archives[i];
    archive_options one = options;
    one.totals = &totals;
    if (several) {
      one.folder = directories[i];
      one.message_prefix = printable_text(archive) + ": ";
      if (options.mode == archive_options::run_mode::list && !options.json) {
        platform::write_message(out, printable_text(archive) + ":\n");
      }
    }
    status = std::max(status, run_one(sources[i], open_errors[i], one, out, err, page ? &*page : nullptr, all));
  }
  // The page of a run that stopped early is not put in place.
  if (page && status != exit_stopped) {
    std::string message;
    status = std::max(status, page->finish(message));
    if (!message.empty()) {
      platform::write_message(err, message);
      ++totals.problems;
    }
  }
  status = std::max(status, report_unmatched(filter, totals, err));
  if (options.verbose) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    platform::write_message(err, closing_message(totals.files, totals.bytes,
                                                 options.mode == archive_options::run_mode::test, took.count()));
  }
  return status;
}

int run_archive(const platform::host_string& archive_path, const archive_options& options, std::FILE* out,
                    std::FILE* err) {
  if (!options.gallery.empty()) return run_archives({platform::to_utf8(archive_path)}, options, out, err);
  archive_source archive;
  const int open_error = open_archive(archive_path, archive);
  return run_one(archive, open_error, options, out, err, nullptr, {});
}

namespace {

int run_one(archive_source& archive, int open_error, const archive_options& options, std::FILE* out,
            std::FILE* err, gallery_page* page, const archive_list& all) {
  const platform::host_string& archive_path = archive.path;
  if (int e = open_error) {
    return stop(err, options,
                archive.file.is_open() ? could_not_read_message(archive_path, e) : could_not_open_message(archive_path, e));
  }
  platform::directory destination;
  if (options.mode == archive_options::run_mode::extract && !open_destination(options, err, destination)) {
    return exit_stopped;
  }
  // The bytes go where `out` does, unchanged.
  platform::file stream;
  const bool to_stdout = options.mode == archive_options::run_mode::to_stdout;
  if (to_stdout) {
    if (int e = platform::file::of_stream(out, stream)) {
      return stop(err, options, could_not_write_message(standard_output_name(), e));
    }
  }

  // Paths are told apart, and patterns matched, as the destination's file
  // system tells names apart; without one, as this host usually does.
  const bool ignore_case = options.mode == archive_options::run_mode::extract ? destination.ignores_case(true)
                                                                               : platform::names_ignore_case();
  plan_queue queue;
  output_plan plan(queue, ignore_case);
  // A file that a later entry of the same name would only replace need not
  // be written, unless every entry's bytes are to be read (a test) or what
  // stands is to be kept.
  if (mode_of(options) == write_mode::write && !options.keep_existing) plan.allow_superseding();
  entry_table table;
  const int table_error = read_entry_table(archive, table);
  const std::uint64_t bytes = table_error ? 0 : data_bytes(table, archive.size);

  if (options.mode == archive_options::run_mode::list) {
    // A listing only decodes and prints: no plan, no writers.
    listing_printer listing(out, err, options.json, platform::to_utf8(archive_path), options.message_prefix);
    walk_alone(archive, table, table_error, options, listing);
    return ended(options, listing.finish());
  }
  std::optional<progress_display> progress;
  if (options.progress) progress.emplace(err, table.count(), bytes);
  const bool verifies = options.mode == archive_options::run_mode::test;
  const unsigned threads = verifies ? reader_threads(table.count(), bytes) : threads_for(table, bytes);
  if (verifies && threads == 1) {
    // Reads that one thread makes as fast as several: the walk makes them
    // itself, handing nothing on.
    inline_check check(archive, err, options.message_prefix, progress ? &*progress : nullptr,
                       options.verbose ? out : nullptr);
    walk_alone(archive, table, table_error, options, check);
    const int status = check.finish();
    return ended(options, status, check.files_read(), check.bytes_read());
  }

  output_writer output(archive, std::move(destination), mode_of(options), options.keep_existing);
  output.never_replace(all);
  if (to_stdout) output.send_to(stream);
  writer_report report = report_for(options, out, err, progress ? &*progress : nullptr);
  // The page marks the files the writers passed over, with why.
  if (page) {
    report.passed_over = [page](const write_job& job, const std::string& message) { page->passed_over(job, message); };
  }
  plan_writer writer(queue, output, std::move(report));
  // The walk feeds the writers (for standard output, one output after
  // another, on the walk's own thread), and the page when there is one.
  plan_feed feed(plan, &writer);
  stream_feed streamed(plan, writer);
  walk_consumer& writers = to_stdout ? static_cast<walk_consumer&>(streamed) : feed;
  std::optional<feed_and_page> both;
  if (page) {
    std::string message;
    if (!page->begin_section(archive, destination_path(options), message)) return stop(err, options, message);
    both.emplace(writers, *page);
  }
  planner_context ctx(both ? static_cast<walk_consumer&>(*both) : writers);
  set_walk(ctx, options, ignore_case);
  if (table_error) {
    plan.fail(could_not_read_message(archive_path, table_error));
  } else {
    // The files are written while the walk goes on; this thread joins the
    // writers when the walk is done.
    if (!to_stdout) writer.allow_helpers(threads - 1);
    plan_archive(archive, table, ctx);
  }
  plan.finish();
  const bool finished = writer.finish();
  if (page) page->end_section();
  std::fflush(out);
  if (options.totals) options.totals->problems += writer.problems_printed();
  if (!finished) return ended(options, exit_stopped, writer.files_written(), writer.bytes_written());
  return ended(options, plan.damaged() || writer.skipped_any() ? exit_damaged : exit_ok, writer.files_written(),
               writer.bytes_written());
}

}  // namespace

}  // namespace pelorin
