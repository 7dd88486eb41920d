#include "plan/selection.h"

#include <algorithm>

#include "base/utf8.h"

namespace pelorin {

namespace {

// One code point of UTF-8 text at text[i], advancing i. A byte that does
// not start a whole character in its shortest form stands for itself, above every code point, so
// that it matches only the same byte.
char32_t next_character(std::string_view text, std::size_t& i) {
  const utf8_char c = decode_utf8(text, i);
  if (!c.valid) {
    ++i;
    return 0x110000u + c.code;
  }
  i += c.length;
  return c.code;
}

// What a pattern is made of. A star stays in its state for each character
// it takes; each of them may also take none.
enum class token_kind : unsigned char {
  character,       // this character
  any_one,         // '?': one character but '/'
  star,            // '*': any run without a '/'
  globstar,        // '**': any run
  // Before the globstar and the '/' of a "**/": takes no character, and
  // leads to both, or past them (no directory at all).
  directories,
};

struct token {
  token_kind kind;
  char32_t c = 0;
};

std::vector<token> tokens_of(std::string_view pattern, bool ignore_case) {
  std::vector<token> tokens;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, 3, "**/") == 0 || pattern.compare(i, 3, "**\\") == 0) {
      tokens.push_back({token_kind::directories});
      tokens.push_back({token_kind::globstar});
      tokens.push_back({token_kind::character, '/'});
      i += 3;
    } else if (pattern.compare(i, 2, "**") == 0) {
      tokens.push_back({token_kind::globstar});
      i += 2;
    } else if (pattern[i] == '*') {
      tokens.push_back({token_kind::star});
      ++i;
    } else if (pattern[i] == '?') {
      tokens.push_back({token_kind::any_one});
      ++i;
    } else {
      char32_t c = next_character(pattern, i);
      if (c == '\\') c = '/';
      tokens.push_back({token_kind::character, ignore_case ? platform::fold_case(c) : c});
    }
  }
  return tokens;
}

// Adds to `states` every state reached from one in it by taking nothing:
// past each star, and past a whole "**/". These only lead forward, so one
// pass does it.
void close_over_stars(const std::vector<token>& tokens, std::vector<unsigned char>& states) {
  for (std::size_t s = 0; s < tokens.size(); ++s) {
    if (!states[s]) continue;
    const token_kind kind = tokens[s].kind;
    if (kind == token_kind::star || kind == token_kind::globstar || kind == token_kind::directories) states[s + 1] = 1;
    if (kind == token_kind::directories) states[s + 3] = 1;
  }
}

}  // namespace

// The pattern as a machine whose state s means "the tokens before s are
// matched", run over the path one character at a time with every state it
// can be in at once: each character costs at most one step per token.
bool glob_matches(std::string_view pattern, std::string_view path, glob_options options) {
  const std::vector<token> tokens = tokens_of(pattern, options.ignore_case);
  const std::size_t end = tokens.size();
  std::vector<unsigned char> states(end + 1, 0), next(end + 1, 0);
  states[0] = 1;
  close_over_stars(tokens, states);
  std::uint64_t steps = 0;
  bool any = true;
  for (std::size_t i = 0; i < path.size() && any;) {
    if (options.directories && path[i] == '/' && i > 0 && states[end]) {
      if (options.steps) *options.steps += steps;
      return true;
    }
    char32_t c = next_character(path, i);
    const char32_t folded = options.ignore_case ? platform::fold_case(c) : c;
    std::fill(next.begin(), next.end(), 0);
    any = false;
    for (std::size_t s = 0; s < end; ++s) {
      if (!states[s]) continue;
      ++steps;
      const token& t = tokens[s];
      bool stays = false, moves = false;
      switch (t.kind) {
        case token_kind::character: moves = folded == t.c; break;
        case token_kind::any_one: moves = c != '/'; break;
        case token_kind::star: stays = c != '/'; break;
        case token_kind::globstar: stays = true; break;
        case token_kind::directories: break;
      }
      if (stays) next[s] = 1;
      if (moves) next[s + 1] = 1;
      any = any || stays || moves;
    }
    close_over_stars(tokens, next);
    states.swap(next);
  }
  if (options.steps) *options.steps += steps;
  return any && states[end] != 0 && !options.directories_only;
}

bool pattern_selects(std::string_view pattern, std::string_view path, bool ignore_case) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  glob_options options{ignore_case, nullptr, true, false};
  bool anchored = false;
  if (!pattern.empty() && separator(pattern.front())) {
    anchored = true;
    pattern.remove_prefix(1);
  }
  if (!pattern.empty() && separator(pattern.back())) {
    options.directories_only = true;
    pattern.remove_suffix(1);
  }
  anchored = anchored || std::any_of(pattern.begin(), pattern.end(), separator);
  if (anchored) return glob_matches(pattern, path, options);
  std::string anywhere = "**/";
  anywhere += pattern;
  return glob_matches(anywhere, path, options);
}

bool entry_filter::selects(std::string_view path) const {
  bool included = includes_.empty();
  for (const std::string& pattern : includes_) {
    if (pattern_selects(pattern, path, ignore_case_)) {
      included = true;
      break;
    }
  }
  if (!included) return false;
  for (const std::string& pattern : excludes_) {
    if (pattern_selects(pattern, path, ignore_case_)) return false;
  }
  return true;
}

}  // namespace pelorin
