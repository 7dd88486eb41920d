// The options and the runs they choose, as one table: each option's names,
// the name of its value, its line in the help and the runs that accept it.
// The help, the parser and the refusals of options a run does not take are
// all made from it.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace pelorin {

// The runs of the command line. Extraction is the one without an option.
enum class run_kind : unsigned char { extract, list, test, to_stdout, create, diff };

constexpr unsigned runs(run_kind k) { return 1u << static_cast<unsigned>(k); }
template <typename... more>
constexpr unsigned runs(run_kind k, more... rest) {
  return runs(k) | runs(rest...);
}
constexpr unsigned archive_runs = runs(run_kind::extract, run_kind::list, run_kind::test, run_kind::to_stdout);
constexpr unsigned every_run = archive_runs | runs(run_kind::create, run_kind::diff);

enum class option_id : unsigned char {
  output, list, json, diff, test, to_stdout, include, exclude, raw, keep_existing, keep_newer, verbose, quiet,
  progress, gallery, create, base, compact, drop_missing, quick, to_shift_jis, dry_run, count
};

struct option_row {
  option_id id;
  const char* names;    // as the parser takes them, the first one named in messages
  const char* value;    // the name of its value in the help; empty for a flag
  const char* help;     // its line in the help
  unsigned accepted;    // the runs that take it
  const char* refusal;  // what a run that does not take it says, unless the run speaks for it
  // Whether its refusal is said even where the run names what it goes with
  // (--to-stdout): an option that belongs to one other run.
  bool speaks_first;
};

// In the order of the help.
std::span<const option_row> option_table();
const option_row& option_of(option_id id);

// A run that names the options it goes with when it is given another.
struct run_row {
  run_kind run;
  option_id flag;
  bool long_names;                 // the options named by their long names
  std::vector<option_id> mention;  // the options named, in this order
  bool strict;                     // says so for every option it does not take
};

std::span<const run_row> run_table();

// "--diff goes with -i, -x, -v and --json only".
std::string goes_with_only(const run_row& run);

// Of the options given, the first that the run does not take, and what the
// command line says of it; empty when the run takes them all.
std::string refusal_for(run_kind run, const std::vector<option_id>& given);

}  // namespace pelorin
