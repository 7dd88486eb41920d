// The pattern matcher and the filter built on it: what each pattern
// matches, '\' and letter case, the steps it may take, and randomized
// checks against a regular expression.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "plan/selection.h"
#include "tests/support/random_cases.h"

namespace pelorin {
namespace {

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct match_case {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(GlobMatches, StarsQuestionMarksAndBackslashesByDirectory) {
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
      // Messages and the stored names have '\' between directories, so a
      // pattern may too, on every host; it never escapes what follows.
      {"cg\\*", "cg/title.png", true},
      {"cg\\*", "cgx", false},
      {"cg\\*", "cg/sub/title.png", false},
      {"cg\\**", "cg/sub/title.png", true},
      {"**\\title.png", "title.png", true},  // "**\" stands for no directory, as "**/" does
      {"**\\title.png", "cg/sub/title.png", true},
      {"**\\title.png", "cgtitle.png", false},
      {"表\\ソフト.txt", "表/ソフト.txt", true},
      {"a\\*", "a/*", true},  // not an escape: '*' is any run
      {"a\\*", "a/b", true},
      // Only UTF-8 in its shortest form is a character: an overlong form
      // is its bytes, never the letter or the '/' it would spell.
      {"\xC1\x81", "A", false},
      {"a\xC0\xAF*", "a/b", false},
      {"\xC1\x81", "\xC1\x81", true},
      {"??", "\xC1\x81", true},
      {"?", "\xED\xA0\x80", false},  // a surrogate's form: three bytes
  };
  for (const match_case& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches) << "'" << c.pattern << "' on '" << c.path << "'";
  }
}

// Letters of either case match where the host's file system ignores case,
// the same letters its file names fold (full-width Latin, Greek, Cyrillic,
// Roman numerals), and nowhere else.
TEST(GlobMatches, LetterCaseWhereTheHostIgnoresIt) {
  struct case_row {
    const char* pattern;
    const char* path;
    bool matches_ignoring_case;
    bool matches_exactly;
  };
  const case_row rows[] = {
      {"CG/*.PNG", "cg/title.png", true, false},
      {"cg/*.png", "CG/Title.PNG", true, false},
      {"cg/*.png", "cg/title.png", true, true},
      {"Ｂｇ/*", "ｂＧ/x", true, false},           // full-width Latin
      {"ΑΒΓ", "αβγ", true, false},                // Greek
      {"ЁЖ", "ёж", true, false},                  // Cyrillic
      {"Ⅲ.txt", "ⅲ.txt", true, false},           // Roman numerals
      {"?.TXT", "表.txt", true, false},           // '?' is one character, of any length
      {"a", "b", false, false},
      {"[", "{", false, false},                   // 0x5B and 0x7B are no letters
      {"@", "`", false, false},
  };
  for (const case_row& r : rows) {
    EXPECT_EQ(glob_matches(r.pattern, r.path, {true, nullptr}), r.matches_ignoring_case) << r.pattern;
    EXPECT_EQ(glob_matches(r.pattern, r.path), r.matches_exactly) << r.pattern;
    // The filter passes the choice on, to includes and excludes alike.
    EXPECT_EQ(entry_filter({r.pattern}, {}, true).selects(r.path), r.matches_ignoring_case) << r.pattern;
    EXPECT_EQ(entry_filter({}, {r.pattern}, true).selects(r.path), !r.matches_ignoring_case) << r.pattern;
    EXPECT_EQ(entry_filter({r.pattern}, {}, false).selects(r.path), r.matches_exactly) << r.pattern;
  }
}

// Patterns that make a backtracking matcher try every way of splitting the
// path among its stars (minutes for the first against 250 bytes): each
// takes no more steps than one per character of the path for each
// character of the pattern.
TEST(GlobSteps, LinearInThePathForEachStar) {
  struct bounded_case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  const std::string as = std::string(250, 'a');
  const bounded_case cases[] = {
      {"*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*a", as, true},
      {repeated("*a", 40) + "b", as, false},
      {repeated("?*", 30) + "b", as, false},
      {"**a**a**a**a**a**a**b", repeated("a/", 125), false},
      {"**a**a**a**a**a**a**a", repeated("a/", 125), false},
      {"**a**a**a**a**a**a**/a", repeated("a/", 124) + "a", true},
      {repeated("**/", 20) + "b", repeated("a/", 125), false},
      {repeated("**/a", 20) + "/b", repeated("a/", 125), false},
      {repeated("*/", 10) + "*b", repeated("a/", 125), false},
      {repeated("*a", 30) + "*/b", as + "/b", true},
  };
  for (const bounded_case& c : cases) {
    std::uint64_t steps = 0;
    EXPECT_EQ(glob_matches(c.pattern, c.path, {false, &steps}), c.matches) << c.pattern;
    EXPECT_LE(steps, std::uint64_t{c.path.size()} * c.pattern.size()) << c.pattern;
    EXPECT_GT(steps, 0u) << c.pattern;  // the steps are counted
  }
}

// A user's pattern: with no '/', at any depth; with one, or beginning with
// one, from the top; matching a directory, everything below it; ending in
// '/', only what is below.
TEST(PatternSelects, AnyDepthDirectoriesAndAnchors) {
  const match_case cases[] = {
      {"*.png", "title.png", true},
      {"*.png", "cg/title.png", true},
      {"*.png", "cg/sub/title.png", true},
      {"*.png", "cg/title_m.bmp", false},
      {"*.png", "cg/title.png.bak", false},
      {"readme.txt", "readme.txt", true},
      {"readme.txt", "doc/readme.txt", true},
      {"readme.txt", "doc/xreadme.txt", false},
      {"readme.txt", "readme.txt.bak", false},
      {"?.txt", "a/b.txt", true},  // '?' still one character of one component
      {"?.txt", "a/bc.txt", false},
      // A directory takes everything below it, at any depth.
      {"cg", "cg", true},
      {"cg", "cg/title.png", true},
      {"cg", "cg/sub/title.png", true},
      {"cg", "bg/cg/title.png", true},
      {"cg", "cgx/title.png", false},
      {"cg", "xcg/title.png", false},
      {"c?", "cg/title.png", true},
      {"*.d", "cg/ev_m.d/x", true},
      // With a '/', from the top.
      {"cg/*", "cg/title.png", true},
      {"cg/*", "bg/cg/title.png", false},
      {"cg/*", "cg/sub/title.png", true},  // cg/sub is a directory it matches
      {"cg\\*", "cg/title.png", true},
      {"cg\\*", "bg/cg/title.png", false},
      {"cg/title.png", "cg/title.png", true},
      {"cg/title.png", "x/cg/title.png", false},
      {"/readme.txt", "readme.txt", true},
      {"/readme.txt", "doc/readme.txt", false},
      {"\\readme.txt", "doc/readme.txt", false},
      {"/cg", "cg/title.png", true},
      {"/cg", "bg/cg/title.png", false},
      // Ending in '/': only below.
      {"cg/", "cg/title.png", true},
      {"cg/", "bg/cg/title.png", true},
      {"cg/", "cg", false},
      {"/cg/", "bg/cg/title.png", false},
      // '**' keeps its meaning.
      {"**", "cg/sub/title.png", true},
      {"**.png", "cg/sub/title.png", true},
      {"**.png", "cg/title_m.bmp", false},
      {"**/readme.txt", "a/b/readme.txt", true},
      {"cg/**", "cg/sub/title.png", true},
      {"cg/**", "bg/cg/title.png", false},
      {"", "readme.txt", false},
  };
  for (const match_case& c : cases) {
    EXPECT_EQ(pattern_selects(c.pattern, c.path), c.matches) << "'" << c.pattern << "' on '" << c.path << "'";
    // The filter takes patterns so, for includes and excludes alike.
    EXPECT_EQ(entry_filter({c.pattern}, {}, false).selects(c.path), c.matches) << c.pattern << " on " << c.path;
    EXPECT_EQ(entry_filter({}, {c.pattern}, false).selects(c.path), !c.matches) << c.pattern << " on " << c.path;
  }
  // Letter case, where the host ignores it.
  EXPECT_TRUE(pattern_selects("*.PNG", "cg/title.png", true));
  EXPECT_TRUE(pattern_selects("CG", "cg/title.png", true));
  EXPECT_FALSE(pattern_selects("CG", "cg/title.png", false));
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
std::string reference_expression_text(const std::string& pattern) {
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
  return expression;
}
std::regex reference_expression(const std::string& pattern) {
  return std::regex(reference_expression_text(pattern));
}

// Random patterns of the pieces that matter, and random paths over a few
// characters, for the checks against a regular expression.
struct random_globs {
  explicit random_globs(unsigned seed) : random(seed) {}
  std::string pattern() {
    static const std::vector<std::string> pieces = {"a", "b", ".", "/", "*", "**", "?", "**/"};
    std::string out;
    for (std::size_t n = pick(6); n > 0; --n) out += pieces[pick(pieces.size())];
    return out;
  }
  std::string path() {
    static const std::string chars = "ab./";
    std::string out;
    for (std::size_t n = pick(9); n > 0; --n) out += chars[pick(chars.size())];
    return out;
  }
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random() % n); }
  std::mt19937 random;
};

// Random patterns, each matched against random paths over a few characters
// as the regular expression does (the cases count the paths in all).
TEST(GlobMatches, AgreesWithARegularExpressionOnRandomCases) {
  const long cases = testing::random_cases(5000);
  constexpr long paths_per_pattern = 20;
  random_globs random(19);
  for (long i = 0; i < cases; i += paths_per_pattern) {
    const std::string pattern = random.pattern();
    const std::regex expression = reference_expression(pattern);
    for (long k = 0; k < paths_per_pattern; ++k) {
      const std::string path = random.path();
      ASSERT_EQ(glob_matches(pattern, path), std::regex_match(path, expression))
          << "'" << pattern << "' on '" << path << "' (case " << i + k << ")";
    }
  }
}

// Random patterns and paths: a user's pattern takes a path when the
// regular expression of it (after "(.*/)?" where it has no '/', without a
// leading '/', and with "/.+" after one that ends in '/') matches the path,
// or the part of it before one of its '/'.
TEST(PatternSelects, AgreesWithARegularExpressionOnRandomCases) {
  const long cases = testing::random_cases(5000);
  constexpr long paths_per_pattern = 20;
  random_globs random(29);
  for (long i = 0; i < cases; i += paths_per_pattern) {
    const std::string pattern = random.pattern();
    std::string core = pattern;
    const bool leading = !core.empty() && core.front() == '/';
    if (leading) core.erase(0, 1);
    const bool trailing = !core.empty() && core.back() == '/';
    if (trailing) core.pop_back();
    const bool anywhere = !leading && core.find('/') == std::string::npos;
    const std::regex expression((anywhere ? "(.*/)?" : "") + reference_expression_text(core) +
                                (trailing ? "/.*" : "(/.*)?"));
    for (long k = 0; k < paths_per_pattern; ++k) {
      std::string path = random.path();
      // A path as the program has them: no empty first component.
      if (!path.empty() && path.front() == '/') path.insert(0, "a");
      ASSERT_EQ(pattern_selects(pattern, path), std::regex_match(path, expression))
          << "'" << pattern << "' on '" << path << "' (case " << i + k << ")";
    }
  }
}

// Random patterns and paths: a pattern with '\' for each '/' matches what
// it matches with '/', and, ignoring case, an upper-case pattern matches
// what the lower-case one matches exactly.
TEST(GlobMatches, BackslashAndCaseOnRandomCases) {
  const long cases = testing::random_cases(3000);
  std::mt19937 random(23);
  const std::string pattern_pieces[] = {"a", "b", "/", "*", "**", "?", "**/", "é"};
  const std::string path_pieces[] = {"a", "b", "A", "/", "é", "É"};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (long i = 0; i < cases; ++i) {
    std::string pattern, path;
    for (std::size_t n = pick(7); n > 0; --n) pattern += pattern_pieces[pick(std::size(pattern_pieces))];
    for (std::size_t n = pick(9); n > 0; --n) path += path_pieces[pick(std::size(path_pieces))];
    std::string backslashed = pattern, upper = pattern, lower_path = path;
    for (char& c : backslashed) c = c == '/' ? '\\' : c;
    for (char& c : upper) c = c == 'a' ? 'A' : c == 'b' ? 'B' : c;
    for (char& c : lower_path) c = c == 'A' ? 'a' : c;
    // é and É differ in one byte in UTF-8 (C3 A9, C3 89); É is no letter
    // a CP932 name can hold, so it stays apart from é.
    ASSERT_EQ(glob_matches(backslashed, path), glob_matches(pattern, path)) << pattern << " on " << path;
    ASSERT_EQ(glob_matches(upper, path, {true, nullptr}), glob_matches(pattern, lower_path))
        << upper << " on " << path << " (case " << i << ")";
  }
}

}  // namespace
}  // namespace pelorin
