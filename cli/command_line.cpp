#include "cli/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/ending.h"
#include "cli/option_table.h"
#include "modes/diff.h"
#include "modes/extract.h"
#include "modes/rebuild.h"
#include "plan/messages.h"
#include "platform/console.h"
#include "status/exit_status.h"

namespace pelorin {
namespace {

// The project's version, as the build gives it (CMakeLists.txt's project()).
std::string version_text() { return std::string("pelorin ") + PELORIN_VERSION + "\n"; }

int print_banner_and_usage(reporter& say, const platform::host_string& program) {
  say.report(event_kind::stopped, "pelorin v1.1 by tolvar\n\nusage: " + printable_text(platform::to_utf8(program)) +
                                      " <input.ykc|input.dat>\n");
  return exit_stopped;
}

// A command line that cannot be run: one line, a pointer to the help.
int command_line_error(reporter& say, const std::string& what) {
  say.report(event_kind::stopped, "pelorin: " + printable_text(what) + "\nTry 'pelorin --help' for more.\n");
  return exit_stopped;
}

struct parsed {
  archive_options options;
  std::vector<std::string> archives;
  bool list = false, test = false, to_stdout = false;
  std::string output;
  std::string gallery;        // --gallery PAGE
  std::string create, base;  // --create DIR, --base ARCHIVE
  bool compact = false, drop_missing = false, quick = false, to_shift_jis = false, dry_run = false;
  bool diff = false;  // --diff OLD NEW
};

// A path given as an empty string names nothing: refused like any other bad
// value, never taken as the option left out (-o '' would extract into the
// current directory, --base '' would pack without the base).
const CLI::Validator a_path(
    [](std::string& value) { return value.empty() ? std::string("the path is empty") : std::string(); }, "", "");

// Where the parser puts an option's value: a flag, a path, or patterns.
bool* flag_of(parsed& p, option_id id) {
  switch (id) {
    case option_id::list: return &p.list;
    case option_id::json: return &p.options.json;
    case option_id::diff: return &p.diff;
    case option_id::test: return &p.test;
    case option_id::to_stdout: return &p.to_stdout;
    case option_id::raw: return &p.options.raw;
    case option_id::keep_existing: return &p.options.keep_existing;
    case option_id::keep_newer: return &p.options.keep_newer;
    case option_id::verbose: return &p.options.verbose;
    case option_id::quiet: return &p.options.quiet;
    case option_id::progress: return &p.options.progress;
    case option_id::compact: return &p.compact;
    case option_id::drop_missing: return &p.drop_missing;
    case option_id::quick: return &p.quick;
    case option_id::to_shift_jis: return &p.to_shift_jis;
    case option_id::dry_run: return &p.dry_run;
    default: return nullptr;
  }
}

std::string* path_of(parsed& p, option_id id) {
  switch (id) {
    case option_id::output: return &p.output;
    case option_id::gallery: return &p.gallery;
    case option_id::create: return &p.create;
    case option_id::base: return &p.base;
    default: return nullptr;
  }
}

void add_row(CLI::App& app, const option_row& row, parsed& p) {
  if (bool* flag = flag_of(p, row.id)) {
    app.add_flag(row.names, *flag, row.help);
  } else if (std::string* path = path_of(p, row.id)) {
    app.add_option(row.names, *path, row.help)->type_name(row.value)->check(a_path);
  } else {
    // One pattern after each -i or -x, so that an archive after it stays
    // one (and the help shows GLOB, not GLOB ...).
    app.add_option(row.names, row.id == option_id::include ? p.options.includes : p.options.excludes, row.help)
        ->type_name(row.value)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
}

void describe(CLI::App& app, parsed& p) {
  app.description(
      "Unpack .ykc/.dat game-resource archives: one into the current directory,\n"
      "several each into a directory of its own name.");
  app.get_formatter()->column_width(25);
  app.allow_windows_style_options(false);
  app.set_help_flag("-h,--help", "print this help and exit (/? too)");
  app.add_option("archives", p.archives, "read these archives")->type_name("ARCHIVE");
  for (const option_row& row : option_table()) add_row(app, row, p);
  app.set_version_flag("--version", version_text(), "print the version and exit");
  app.footer(
      "Patterns match the output path with '/' or '\\' between directories: '*' and\n"
      "'?' stay within one directory, '**' crosses them. Without a '/' a pattern\n"
      "matches at any depth ('*.png'); with one, or a leading '/', from the top\n"
      "('cg/*', '/readme.txt'); a directory it matches brings all below it ('cg').\n"
      "One pattern per -i or -x: -i '*.png' -i '*.txt'. Exit status: 0 all written,\n"
      "1 something was skipped or damaged, 255 the run stopped early.");
}

// The options given, in the order their refusals are looked at.
std::vector<option_id> given_options(const parsed& p) {
  const std::pair<option_id, bool> all[] = {
      {option_id::json, p.options.json},
      {option_id::list, p.list},
      {option_id::test, p.test},
      {option_id::keep_existing, p.options.keep_existing},
      {option_id::keep_newer, p.options.keep_newer},
      {option_id::progress, p.options.progress},
      {option_id::quiet, p.options.quiet},
      {option_id::gallery, !p.gallery.empty()},
      {option_id::output, !p.output.empty()},
      {option_id::verbose, p.options.verbose},
      {option_id::raw, p.options.raw},
      {option_id::to_stdout, p.to_stdout},
      {option_id::create, !p.create.empty()},
      {option_id::base, !p.base.empty()},
      {option_id::compact, p.compact},
      {option_id::drop_missing, p.drop_missing},
      {option_id::quick, p.quick},
      {option_id::to_shift_jis, p.to_shift_jis},
      {option_id::dry_run, p.dry_run},
      {option_id::diff, p.diff},
  };
  std::vector<option_id> given;
  for (const auto& [id, is_given] : all) {
    if (is_given) given.push_back(id);
  }
  return given;
}

run_kind run_of(const parsed& p) {
  if (p.diff) return run_kind::diff;
  if (!p.create.empty()) return run_kind::create;
  if (p.to_stdout) return run_kind::to_stdout;
  if (p.list) return run_kind::list;
  if (p.test) return run_kind::test;
  return run_kind::extract;
}

// What a run needs besides its options: its archives, or -o NEW.
std::string missing_operand(const parsed& p, run_kind run) {
  if (run == run_kind::diff && p.archives.size() != 2) return "--diff takes two archives or folders: OLD NEW";
  if (run == run_kind::create && p.output.empty()) return "--create needs -o NEW";
  if (run == run_kind::create && !p.archives.empty()) return "--create takes no archives, only --base";
  return {};
}

// What makes no sense together; empty when all is well.
std::string contradiction(const parsed& p) {
  const run_kind run = run_of(p);
  const std::vector<option_id> given = given_options(p);
  if (std::string why = missing_operand(p, run); !why.empty()) return why;
  if (run == run_kind::diff || run == run_kind::create) {
    if (std::string why = refusal_for(run, given); !why.empty()) return why;
    if (p.drop_missing && p.base.empty()) return "--drop-missing goes with --base";
    if (p.quick && p.base.empty()) return "--quick goes with --base";
    if (p.to_shift_jis && p.base.empty()) return "--to-shift-jis goes with --base";
    return {};
  }
  // The options of --create alone are refused before a missing archive.
  for (option_id id : given) {
    if ((option_of(id).accepted & archive_runs) == 0) return refusal_for(run, {id});
  }
  if (p.archives.empty()) return "no archive given";
  if (std::string why = refusal_for(run, given); !why.empty()) return why;
  if (p.options.keep_existing && p.options.keep_newer) return "--keep-existing already keeps every file: no --keep-newer";
  if (p.options.json && p.options.verbose) return "--json is for scripts; --list --verbose makes a table for people";
  return {};
}

std::string help_text() {
  parsed p;
  CLI::App app("", "pelorin");
  describe(app, p);
  return app.help();
}

// Whether the one argument is an option after all: it begins with '-' and
// names no file ("-h", "--hlep", "-l"). An existing file of that name is
// the archive, as it has always been.
bool lone_option(const platform::host_string& argument) {
  if (argument.size() < 2 || argument[0] != '-') return false;
  platform::file file;
  return platform::file::open_archive(argument, file) == ENOENT;
}

// "/?", the Windows way to ask for help, unless it opens as a file (no
// Windows name can hold a '?').
bool windows_help(const platform::host_string& argument) {
  if (argument != platform::from_utf8("/?")) return false;
  platform::file file;
  return platform::file::open_archive(argument, file) != 0;
}

// Parses the options. Returns the status when the run ends here (help,
// version, a command line that makes no sense), else nothing.
std::optional<int> parse(const std::vector<platform::host_string>& args, parsed& p, reporter& say) {
  std::vector<std::string> utf8;
  bool options_ended = false;
  for (const platform::host_string& a : args) {
    utf8.push_back(!options_ended && windows_help(a) ? "--help" : platform::to_utf8(a));
    options_ended = options_ended || utf8.back() == "--";
  }
  std::vector<const char*> argv;
  for (const std::string& a : utf8) argv.push_back(a.c_str());
  CLI::App app("", "pelorin");
  describe(app, p);
  // The option library reports through exceptions; here they become
  // values.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    say.print(app.help());
    return exit_ok;
  } catch (const CLI::CallForVersion&) {
    say.print(version_text());
    return exit_ok;
  } catch (const CLI::ParseError& e) {
    return command_line_error(say, e.what());
  }
  if (std::string why = contradiction(p); !why.empty()) return command_line_error(say, why);
  return std::nullopt;
}

rebuild_options rebuild_options_of(const parsed& p) {
  rebuild_options rebuild;
  rebuild.directory = platform::from_utf8(p.create);
  rebuild.output = platform::from_utf8(p.output);
  if (!p.base.empty()) rebuild.base = platform::from_utf8(p.base);
  rebuild.compact = p.compact;
  rebuild.drop_missing = p.drop_missing;
  rebuild.quick = p.quick;
  rebuild.includes = p.options.includes;
  rebuild.excludes = p.options.excludes;
  rebuild.verbose = p.options.verbose;
  rebuild.to_shift_jis = p.to_shift_jis;
  rebuild.progress = p.options.progress;
  rebuild.dry_run = p.dry_run;
  return rebuild;
}

diff_options diff_options_of(const parsed& p) {
  diff_options diff;
  diff.old_side = platform::from_utf8(p.archives[0]);
  diff.new_side = platform::from_utf8(p.archives[1]);
  diff.includes = p.options.includes;
  diff.excludes = p.options.excludes;
  diff.verbose = p.options.verbose;
  diff.json = p.options.json;
  return diff;
}

archive_options archive_options_of(const parsed& p) {
  archive_options options = p.options;
  if (p.list) options.mode = archive_options::run_mode::list;
  if (p.test) options.mode = archive_options::run_mode::test;
  if (p.to_stdout) options.mode = archive_options::run_mode::to_stdout;
  if (!p.output.empty()) options.destination = platform::from_utf8(p.output);
  if (!p.gallery.empty()) options.gallery = platform::from_utf8(p.gallery);
  return options;
}

// How many processes share this run's console; the tests stand in for the
// count with PELORIN_CONSOLE_PROCESSES, so that the end of a dropped
// archive's run can be run anywhere.
unsigned attached_console_processes() {
  if (const char* given = std::getenv("PELORIN_CONSOLE_PROCESSES")) {
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  }
  return platform::console_processes();
}

// Runs what the command line asks for. An extraction adds to `totals` and
// sets `into` to the directory its files go into.
int dispatch(const std::vector<platform::host_string>& args, reporter& say, run_totals& totals,
             std::optional<platform::host_string>& into) {
  if (args.size() < 2) return print_banner_and_usage(say, args.empty() ? platform::host_string() : args[0]);
  if (args.size() == 2) {
    // One argument is an archive, whatever it begins with, but for these two
    // and an option that names no file.
    const std::string only = platform::to_utf8(args[1]);
    if (only == "--help" || windows_help(args[1])) {
      say.print(help_text());
      return exit_ok;
    }
    if (only == "--version") {
      say.print(version_text());
      return exit_ok;
    }
    if (!lone_option(args[1])) {
      const archive_options options;
      into = options.destination;
      return run_archives({args[1]}, options, say, totals);
    }
  }

  parsed p;
  if (const std::optional<int> done = parse(args, p, say)) return *done;
  if (!p.create.empty()) return rebuild_archive(rebuild_options_of(p), say);
  if (p.diff) return compare_sides(diff_options_of(p), say);
  const archive_options options = archive_options_of(p);
  if (options.mode == archive_options::run_mode::extract) into = options.destination;
  std::vector<platform::host_string> archives;
  for (const std::string& archive : p.archives) archives.push_back(platform::from_utf8(archive));
  return run_archives(archives, options, say, totals);
}

}  // namespace

int run(const std::vector<platform::host_string>& args, std::FILE* out, std::FILE* err) {
  reporter say(out, err);
  run_totals totals;
  std::optional<platform::host_string> into;
  const int status = dispatch(args, say, totals, into);
  if (console_made_for_this_run(attached_console_processes())) {
    if (into) {
      std::string shown = printable_text(platform::to_utf8(platform::absolute_path(*into)));
      const char separator = static_cast<char>(platform::host_separator);
      if (shown.empty() || shown.back() != separator) shown += separator;
      say.report(event_kind::summary, drop_summary(totals, shown, status));
    } else {
      // Double-clicked: no archive at all, and a window that closes when the
      // run ends. The usage text is for a terminal; this says it in words.
      if (args.size() < 2) say.report(event_kind::summary, how_to_use_by_drop());
      say.report(event_kind::summary, press_enter_prompt());
    }
    std::fflush(err);
    wait_for_enter(stdin);
  }
  return status;
}

}  // namespace pelorin
