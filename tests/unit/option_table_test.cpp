#include "cli/option_table.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelorin {
namespace {

// The runs, each before those its option outranks (--diff --create is a
// --diff), with the option that chooses it.
constexpr std::pair<run_kind, option_id> ranked_runs[] = {
    {run_kind::diff, option_id::diff}, {run_kind::create, option_id::create},
    {run_kind::to_stdout, option_id::to_stdout}, {run_kind::list, option_id::list},
    {run_kind::test, option_id::test}, {run_kind::extract, option_id::count}};

// Whether the option chooses a run that outranks `run`, so that the two
// never meet.
bool outranks(option_id id, run_kind run) {
  for (const auto& [ranked, flag] : ranked_runs) {
    if (ranked == run) return false;
    if (flag == id) return true;
  }
  return false;
}

std::set<std::string> names_of(const std::string& spelled) {
  std::set<std::string> names;
  std::istringstream in(spelled);
  for (std::string name; std::getline(in, name, ',');) names.insert(name);
  return names;
}

// A run that names what it goes with names exactly the options it takes.
TEST(OptionTable, WhatARunGoesWithIsWhatTakesIt) {
  for (const run_row& run : run_table()) {
    std::set<option_id> named(run.mention.begin(), run.mention.end()), taking;
    for (const option_row& row : option_table()) {
      if ((row.accepted & runs(run.run)) != 0 && row.id != run.flag) taking.insert(row.id);
    }
    EXPECT_EQ(named, taking) << goes_with_only(run);
  }
  EXPECT_EQ(goes_with_only(run_table()[0]), "--diff goes with -i, -x, -v and --json only");
  EXPECT_EQ(goes_with_only(run_table()[2]), "--to-stdout goes with --include, --exclude, --raw and --progress only");
}

// Every option a run does not take is refused with words, alone or after
// one the run takes; one it takes is never refused.
TEST(OptionTable, EveryOptionARunDoesNotTakeIsRefused) {
  for (const auto& [run, flag] : ranked_runs) {
    for (const option_row& row : option_table()) {
      if (outranks(row.id, run)) continue;
      const bool taken = (row.accepted & runs(run)) != 0;
      const std::string alone = refusal_for(run, {row.id});
      EXPECT_EQ(alone.empty(), taken) << row.names << " in run " << static_cast<int>(run);
      EXPECT_EQ(refusal_for(run, {option_id::include, row.id}), alone) << row.names;
    }
  }
  EXPECT_EQ(refusal_for(run_kind::create, {option_id::quiet}),
            "--create goes with -o, --base, --compact, --drop-missing, --quick, --to-shift-jis, -n, -i, -x, -v and --progress only");
  EXPECT_EQ(refusal_for(run_kind::to_stdout, {option_id::gallery, option_id::output}),
            "--to-stdout goes with --include, --exclude, --raw and --progress only");
  EXPECT_EQ(refusal_for(run_kind::to_stdout, {option_id::gallery}), "--gallery goes with extraction only");
}

// The manual page's OPTIONS are the table's, each with all its names and
// the name of its value, and the help and version options.
TEST(OptionTable, TheManualListsEveryOption) {
  std::ifstream in(std::string(PELORIN_SOURCE) + "/doc/pelorin.1");
  ASSERT_TRUE(in) << "doc/pelorin.1";
  std::map<std::string, std::string> manual;  // first name: the heading, unescaped
  bool in_options = false;
  for (std::string line, previous; std::getline(in, line); previous = line) {
    if (line.rfind(".SH", 0) == 0) in_options = line == ".SH OPTIONS";
    if (!in_options || previous != ".TP") continue;
    for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
    std::smatch first;
    ASSERT_TRUE(std::regex_search(line, first, std::regex("-[-A-Za-z]+"))) << line;
    manual[first.str()] = line;
  }
  const std::regex option_name("-[-A-Za-z]+");
  for (const option_row& row : option_table()) {
    const std::string first = std::string(row.names).substr(0, std::string(row.names).find(','));
    ASSERT_EQ(manual.count(first), 1u) << "the manual lacks " << row.names;
    const std::string& heading = manual[first];
    std::set<std::string> listed;
    for (std::sregex_iterator it(heading.begin(), heading.end(), option_name), end; it != end; ++it) {
      listed.insert(it->str());
    }
    EXPECT_EQ(listed, names_of(row.names)) << heading;
    if (*row.value) {
      EXPECT_NE(heading.find(row.value), std::string::npos) << heading;
    }
  }
  EXPECT_EQ(manual.size(), option_table().size() + 2) << "options in the manual that the program lacks";
  EXPECT_EQ(manual.count("-h") + manual.count("--version"), 2u);
}

}  // namespace
}  // namespace pelorin
