#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "plan/selection.h"

namespace pelorin {
namespace {

struct match_case {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(GlobMatches, StarsAndQuestionMarksByDirectory) {
  const match_case cases[] = {
      {"readme.txt", "readme.txt", true},
      {"readme.txt", "readme.tx", false},
      {"readme.tx", "readme.txt", false},
      {"", "", true},
      {"", "a", false},
      // '?' is one character, never '/'.
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", false},
      {"?/*", "表/ソフト.txt", true},  // one character, whatever its bytes
      {"?\?/*", "表/ソフト.txt", false},
      // '*' is any run within one directory.
      {"*", "", true},
      {"*", "readme.txt", true},
      {"*", "cg/title.png", false},
      {"*.png", "title.png", true},
      {"*.png", "cg/title.png", false},
      {"cg/*", "cg/title.png", true},
      {"cg/*", "cg/sub/title.png", false},
      {"cg/*", "cg/", true},
      {"c*g/x", "cg/x", true},
      {"c*/x", "cg/sub/x", false},
      {"*a*b*", "xaybz", true},
      {"*a*b*", "xbyaz", false},
      // '**' crosses directories.
      {"**", "", true},
      {"**", "cg/sub/title.png", true},
      {"**.png", "cg/sub/title.png", true},
      {"**.png", "cg/title_m.bmp", false},
      {"cg/**", "cg/title.png", true},
      {"cg/**", "cg/sub/title.png", true},
      {"cg/**", "cg", false},
      {"cg/**", "cgx/title.png", false},
      {"cg/**", "bg/cg/title.png", false},
      {"**_m.*", "cg/ev_m.bmp", true},
      {"**_m.*", "cg/ev_m.d/x", false},  // the '*' after '**' stays in its directory
      {"a**b", "a/x/b", true},
      {"a**", "a", true},
      // '**/' may stand for no directory at all.
      {"**/readme.txt", "readme.txt", true},
      {"**/readme.txt", "a/b/readme.txt", true},
      {"**/readme.txt", "xreadme.txt", false},
      {"cg/**/title.png", "cg/title.png", true},
      {"cg/**/title.png", "cg/a/b/title.png", true},
      {"cg/**/title.png", "cgtitle.png", false},
      {"***", "a/b", true},
      // Everything else stands for itself.
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"a.txt", "abtxt", false},
      {"表/*", "表/ソフト.txt", true},
  };
  for (const match_case& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches) << "'" << c.pattern << "' on '" << c.path << "'";
  }
}

TEST(EntryFilter, IncludesThenExcludes) {
  struct filter_case {
    std::vector<std::string> includes, excludes;
    const char* path;
    bool selected;
  };
  const filter_case cases[] = {
      {{}, {}, "cg/title.png", true},
      {{"cg/*"}, {}, "cg/title.png", true},
      {{"cg/*"}, {}, "bg/sky.png", false},
      {{"bg/*", "cg/*"}, {}, "cg/title.png", true},  // any include will do
      {{}, {"**.png"}, "cg/title.png", false},
      {{}, {"**.png"}, "cg/title_m.bmp", true},
      {{}, {"*.txt", "**.png"}, "cg/title.png", false},  // any exclude will do
      {{"cg/*"}, {"**.png"}, "cg/title_m.bmp", true},
      {{"cg/*"}, {"**.png"}, "cg/title.png", false},  // an exclude wins over an include
      {{"cg/*"}, {"**.png"}, "readme.txt", false},
  };
  for (const filter_case& c : cases) {
    const entry_filter filter(c.includes, c.excludes);
    EXPECT_EQ(filter.selects(c.path), c.selected) << c.path;
    EXPECT_EQ(filter.selects_everything(), c.includes.empty() && c.excludes.empty()) << c.path;
    EXPECT_EQ(filter.selects_unnamed(), c.includes.empty()) << c.path;
  }
}

// The rules written once more as a regular expression: '**/' is any run
// ending in '/' or nothing, '**' any run, '*' any run without '/', '?' one
// character but '/'.
std::regex reference_expression(const std::string& pattern) {
  std::string expression;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "**/") == 0) {
      expression += "(.*/)?";
      i += 2;
    } else if (pattern.compare(i, 2, "**") == 0) {
      expression += ".*";
      ++i;
    } else if (pattern[i] == '*') {
      expression += "[^/]*";
    } else if (pattern[i] == '?') {
      expression += "[^/]";
    } else if (pattern[i] == '.') {
      expression += "\\.";
    } else {
      expression += pattern[i];  // a letter or '/'
    }
  }
  return std::regex(expression);
}

// Random patterns, each matched against random paths over a few characters
// as the regular expression does. PELORIN_RANDOM_CASES sets how many
// paths in all (CI sets more).
TEST(GlobMatches, AgreesWithARegularExpressionOnRandomCases) {
  const char* count = std::getenv("PELORIN_RANDOM_CASES");
  const long cases = count ? std::strtol(count, nullptr, 10) : 5000;
  constexpr long paths_per_pattern = 20;
  std::mt19937 random(19);
  const std::vector<std::string> pattern_pieces = {"a", "b", ".", "/", "*", "**", "?", "**/"};
  const std::string path_chars = "ab./";
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (long i = 0; i < cases; i += paths_per_pattern) {
    std::string pattern;
    for (std::size_t n = pick(6); n > 0; --n) pattern += pattern_pieces[pick(pattern_pieces.size())];
    const std::regex expression = reference_expression(pattern);
    for (long k = 0; k < paths_per_pattern; ++k) {
      std::string path;
      for (std::size_t n = pick(9); n > 0; --n) path += path_chars[pick(path_chars.size())];
      ASSERT_EQ(glob_matches(pattern, path), std::regex_match(path, expression))
          << "'" << pattern << "' on '" << path << "' (case " << i + k << ")";
    }
  }
}

}  // namespace
}  // namespace pelorin
