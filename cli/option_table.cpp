/*
 * Holds which options go with which runs, and words the refusal when a command line mixes them
 * wrongly. A run is a single bit, and an option's accepted mask says which runs take it; that mask
 * alone decides, while run_rows supplies wording. refusal_for tests the given options against the
 * masks in two passes, first letting the run's row answer through goes_with_only, then falling
 * back to the option's own text. The table is indexed by option_id, so its rows must keep the
 * order of that enum.
 */
#include "cli/option_table.h"

#include <array>

namespace pelorin {
namespace {

using enum run_kind;
constexpr unsigned extraction = runs(extract);

// Every line of the help fits 80 columns, and each option says what it
// does in the same voice: "print ...", "take ...".
constexpr std::array<option_row, static_cast<std::size_t>(option_id::count)> table{{
    {option_id::output, "-o,--output,-C", "DIR", "extract into DIR, made if missing (--create: NEW)",
     runs(extract, create), "--output goes with extraction only", false},
    {option_id::list, "-l,--list", "", "write nothing; print one line per entry (-lv: a table)", runs(list),
     "--list and --test cannot be used together", false},
    {option_id::json, "--json", "", "with --list or --diff: print one JSON object per line", runs(list, diff),
     "--json goes with --list", false},
    {option_id::diff, "--diff", "", "print what changed from OLD to NEW, archives or folders", runs(diff), nullptr,
     false},
    {option_id::test, "-t,--test", "", "read every entry, write nothing, report what is wrong", runs(test),
     "--list and --test cannot be used together", false},
    {option_id::to_stdout, "-O,--to-stdout", "", "write each output's bytes to standard output instead",
     runs(to_stdout), nullptr, false},
    {option_id::include, "-i,--include", "GLOB", "take only the outputs whose path matches (repeatable)", every_run,
     nullptr, false},
    {option_id::exclude, "-x,--exclude", "GLOB", "leave out the outputs whose path matches (repeatable)", every_run,
     nullptr, false},
    {option_id::raw, "--raw", "", "keep the stored bytes and names: no repair, no split", archive_runs, nullptr, false},
    {option_id::keep_existing, "-k,--keep-existing", "", "never replace an existing file", extraction,
     "--keep-existing goes with extraction only", false},
    {option_id::keep_newer, "--keep-newer", "", "keep the files modified since the archive was", extraction,
     "--keep-newer goes with extraction only", false},
    {option_id::verbose, "-v,--verbose", "", "print each path written, then a closing line",
     runs(extract, list, test, create, diff), nullptr, false},
    {option_id::quiet, "-q,--quiet", "", "with --test: no line for each archive at the end", runs(test),
     "--quiet goes with --test", true},
    {option_id::progress, "--progress", "", "show progress on a terminal", runs(extract, test, to_stdout, create),
     "--list writes nothing to show", false},
    {option_id::gallery, "--gallery", "PAGE", "also write PAGE, an HTML page that shows every entry", extraction,
     "--gallery goes with extraction only", true},
    {option_id::create, "--create", "DIR", "pack DIR into the archive that -o names", runs(create), nullptr, false},
    {option_id::base, "--base", "ARCHIVE", "with --create: keep what did not change from ARCHIVE", runs(create),
     "--base, --compact, --drop-missing and --quick go with --create", true},
    {option_id::compact, "--compact", "", "with --create: lay the new archive out afresh", runs(create),
     "--base, --compact, --drop-missing and --quick go with --create", true},
    {option_id::drop_missing, "--drop-missing", "", "with --create --base: drop entries whose files are gone",
     runs(create), "--base, --compact, --drop-missing and --quick go with --create", true},
    {option_id::quick, "--quick", "", "with --create --base: trust size and time of each file", runs(create),
     "--base, --compact, --drop-missing and --quick go with --create", true},
    {option_id::to_shift_jis, "--to-shift-jis", "", "with --create --base: store UTF-8 edits as Shift-JIS",
     runs(create), "--to-shift-jis goes with --create", true},
    {option_id::dry_run, "-n,--dry-run", "", "with --create: say what would change, write nothing", runs(create),
     "--dry-run goes with --create", true},
}};

// The mention lists are text, not permission: when a run starts or stops taking an option, change
// both the option's accepted mask and this list, or the message will contradict the check. Holding
// vectors, this cannot be constexpr as the table is.
const std::array<run_row, 3> run_rows{{
    {diff, option_id::diff, false, {option_id::include, option_id::exclude, option_id::verbose, option_id::json},
     true},
    {create, option_id::create, false,
     {option_id::output, option_id::base, option_id::compact, option_id::drop_missing, option_id::quick,
      option_id::to_shift_jis, option_id::dry_run, option_id::include, option_id::exclude, option_id::verbose,
      option_id::progress},
     true},
    {to_stdout, option_id::to_stdout, true,
     {option_id::include, option_id::exclude, option_id::raw, option_id::progress}, false},
}};

// "-o,--output,-C": "-o", or with `long_name` "--output".
std::string name_of(const option_row& row, bool long_name) {
  std::string names = row.names;
  // For "-o,--output,-C" the long name starts at 3 and the comma after it is at 11, so 8
  // characters are taken.
  std::size_t at = long_name ? names.find("--") : 0;
  if (at == std::string::npos) at = 0;
  // With no comma after the name, find gives npos and substr stops at the end of the string, as
  // for "--json".
  return names.substr(at, names.find(',', at) - at);
}

const run_row* row_of(run_kind run) {
  for (const run_row& row : run_rows) {
    if (row.run == run) return &row;
  }
  // Extraction, --list and --test have no row; there each option's own refusal is used.
  return nullptr;
}

// --json is accepted by list (2) and diff (32), mask 34; for extract (1) the AND is 0, so it is
// refused.
bool takes(run_kind run, option_id id) { return (option_of(id).accepted & runs(run)) != 0; }

}  // namespace

std::span<const option_row> option_table() { return table; }

// option_id::count is the table's size, not a row, and must not be passed.
const option_row& option_of(option_id id) { return table[static_cast<std::size_t>(id)]; }

std::span<const run_row> run_table() { return run_rows; }

std::string goes_with_only(const run_row& run) {
  // The run's own flag is given by its long name whatever long_names says.
  std::string text = name_of(option_of(run.flag), true) + " goes with ";
  for (std::size_t i = 0; i < run.mention.size(); ++i) {
    // Four names join as "a, b, c and d".
    if (i > 0) text += i + 1 == run.mention.size() ? " and " : ", ";
    text += name_of(option_of(run.mention[i]), run.long_names);
  }
  return text + " only";
}

std::string refusal_for(run_kind run, const std::vector<option_id>& given) {
  // A run that names what it goes with speaks first, for every option it
  // does not take, or but for those that belong to one other run.
  if (const run_row* row = row_of(run)) {
    // In a to_stdout run, --list gets the run's sentence; --quiet, which speaks first, is passed
    // over here and answered by the loop below. A later option can thus be reported before an
    // earlier one.
    for (option_id id : given) {
      if (!takes(run, id) && (row->strict || !option_of(id).speaks_first)) return goes_with_only(*row);
    }
  }
  for (option_id id : given) {
    // The null check matters because std::string cannot be built from a null pointer.
    if (!takes(run, id)) return option_of(id).refusal ? option_of(id).refusal : "";
  }
  return {};
}

}  // namespace pelorin
