#include "modes/arguments.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "plan/messages.h"
#include "plan/planner.h"
#include "plan/selection.h"

namespace pelorin {
namespace {

// Whether the argument is no archive: missing, too short, or with a table
// outside it where the header's fields are no archive's.
bool no_archive(const archive_source& source, int open_error) {
  // A name Windows cannot hold (a pattern's "*") is no file either.
  if (open_error) return open_error == ENOENT || open_error == EINVAL;
  entry_table table;
  if (read_entry_table(source, table) != 0) return false;
  return table.too_short || (table.outside && !table.sound_header);
}

// The paths an archive's entries give, and their names where they give
// none, with '/' between directories.
class entry_paths : public walk_consumer {
 public:
  void on_table(std::uint64_t) override {}
  void on_message(std::string, bool) override {}
  void on_output(write_job) override {}
  void on_stop(std::string) override {}
  bool wants_reports() const override { return true; }
  bool wants_outputs() const override { return false; }
  void on_entry(const entry_report& entry) override {
    for (const entry_report::output& o : entry.outputs) paths.push_back(slashed(platform::to_utf8(o.path)));
    if (entry.outputs.empty() && entry.name_read) paths.push_back(slashed(printable_entry_name(entry.name)));
  }
  std::vector<std::string> paths;

 private:
  static std::string slashed(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
};

// An argument as a shell takes it back: quoted where it must be.
std::string quoted(const std::string& argument) {
  const bool plain = !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./,:+=@%").find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80;
  });
  if (plain) return argument;
  std::string out = "'";
  for (char c : argument) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// 7-Zip's command letters, and the options that do the same here.
std::optional<std::string> option_for_letter(const std::string& letter) {
  if (letter == "l") return "-l";
  if (letter == "t") return "-t";
  if (letter == "x" || letter == "e") return "";
  return std::nullopt;
}

}  // namespace

std::string misread_arguments(const std::vector<platform::host_string>& archives,
                              const std::vector<archive_source>& sources, const std::vector<int>& open_errors,
                              bool ignore_case) {
  if (archives.size() < 2) return {};
  const std::string first_argument = platform::to_utf8(archives[0]);
  // pelorin l a.ykc, as 7-Zip lists.
  if (const auto option = option_for_letter(first_argument); option && open_errors[0] == ENOENT) {
    std::string command = "pelorin";
    // Appended throughout: GCC 12's cross builds warn wrongly of " " + ...
    if (!option->empty()) (command += ' ') += *option;
    for (std::size_t i = 1; i < archives.size(); ++i) (command += ' ') += quoted(platform::to_utf8(archives[i]));
    std::string message = "pelorin: ";
    message += printable_text(first_argument);
    message += " is no archive here, but 7-Zip's command; run ";
    message += printable_text(command);
    return message += '\n';
  }
  // pelorin a.ykc readme.txt, as tar and unzip take one member (or
  // pelorin -i 'cg/*' 'bg/*' a.ykc, one pattern too many after -i): the
  // first archive, and the arguments that are none.
  std::vector<std::size_t> members;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    if (no_archive(sources[i], open_errors[i])) {
      members.push_back(i);
    } else if (!first) {
      first = i;
    }
  }
  if (members.empty() || !first || open_errors[*first] != 0) return {};
  entry_table table;
  if (read_entry_table(sources[*first], table) != 0) return {};
  entry_paths found;
  walk_archive(sources[*first], table, found);
  const std::string archive_argument = platform::to_utf8(archives[*first]);
  std::string command = "pelorin";
  for (const std::size_t i : members) {
    std::string pattern = platform::to_utf8(archives[i]);
    const bool a_pattern = pattern.find_first_of("*?") != std::string::npos;
    const bool an_entry = std::any_of(found.paths.begin(), found.paths.end(), [&](const std::string& path) {
      return pattern_selects(pattern, path, ignore_case);
    });
    if (!an_entry && !a_pattern) return {};
    (command += " -i ") += quoted(pattern);
  }
  (command += ' ') += quoted(archive_argument);
  std::string what;
  for (const std::size_t i : members) {
    if (!what.empty()) what += ", ";
    what += printable_text(platform::to_utf8(archives[i]));
  }
  std::string message = "pelorin: ";
  message += what;
  message += members.size() == 1 ? " is" : " are";
  message += " no archive, but what to take from ";
  message += printable_text(archive_argument);
  message += " (one pattern after each -i); run ";
  message += printable_text(command);
  return message += '\n';
}

}  // namespace pelorin
