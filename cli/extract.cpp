#include "cli/extract.h"

#include <algorithm>

#include "archive/archive_file.h"
#include "cli/exit_status.h"
#include "plan/messages.h"
#include "plan/planner.h"
#include "write/output_file.h"
#include "write/plan_writer.h"

namespace pelorin {
namespace {

// How many threads should write these entries: by their count and the
// bytes they hold.
unsigned threads_for(const entry_table& table, std::uint64_t archive_size) {
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < table.count(); ++i) {
    bytes += std::min<std::uint64_t>(table.record(i).data_length, archive_size);
  }
  return writer_threads(table.count(), bytes);
}

}  // namespace

int extract_archive(const platform::host_string& archive_path, std::FILE* err) {
  archive_source archive;
  if (int e = open_archive(archive_path, archive)) {
    platform::write_message(err, e == platform::error_file_shrank || archive.file.is_open()
                                     ? could_not_read_message(archive_path, e)
                                     : could_not_open_message(archive_path, e));
    return exit_stopped;
  }
  platform::directory destination;
  const platform::host_string here(1, '.');
  if (int e = platform::directory::open_destination(here, destination)) {
    platform::write_message(err, could_not_open_message(here, e));
    return exit_stopped;
  }

  planner_context ctx;
  output_writer output(archive, std::move(destination));
  plan_writer writer(ctx.plan, output, err);
  entry_table table;
  if (int e = read_entry_table(archive, table)) {
    ctx.plan.fail(could_not_read_message(archive_path, e));
  } else {
    // The files are written while the walk goes on; this thread joins the
    // writers when the walk is done.
    writer.start_helpers(threads_for(table, archive.size) - 1);
    plan_archive(archive, table, ctx);
  }
  ctx.plan.finish();
  if (!writer.finish()) return exit_stopped;
  return ctx.plan.damaged() || writer.passed_over_any() ? exit_damaged : exit_ok;
}

}  // namespace pelorin
