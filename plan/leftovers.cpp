/*
 * Tests a path against a fixed table of names, and tells whether a pattern spells out one file.
 * The path is cut at each '/', and its components are tried from the top down until a row matches.
 * The pattern check first refuses wildcards and folder names, then rewrites what is left as a glob
 * and hands the comparison to glob_matches. Nothing is kept between calls.
 */
#include "plan/leftovers.h"

#include <array>
#include <string>

#include "plan/selection.h"

namespace pelorin {
namespace {

using enum leftover_row::match;

// The size must equal the number of rows: a larger one would leave zeroed rows, whose null `first`
// matches() would read as a string.
constexpr std::array<leftover_row, 21> table{{
    {exact, "Thumbs.db", "", false, "Windows Explorer"},
    {exact, "ehthumbs.db", "", false, "Windows Media Center"},
    {exact, "desktop.ini", "", false, "Windows Explorer"},
    {exact, "System Volume Information", "", true, "Windows, on every disk"},
    {exact, "$RECYCLE.BIN", "", true, "Windows, on every disk"},
    {exact, ".DS_Store", "", false, "macOS Finder"},
    {prefix, "._", "", false, "macOS, a file's resource fork on a disk that has none"},
    {exact, "__MACOSX", "", true, "macOS, the resource forks in a zip"},
    {exact, ".Spotlight-V100", "", true, "macOS, on every disk"},
    {exact, ".Trashes", "", true, "macOS, on every disk"},
    {exact, ".fseventsd", "", true, "macOS, on every disk"},
    {suffix, "~", "", false, "editors' backups"},
    {both, "#", "#", false, "Emacs, a file being edited"},
    {prefix, ".#", "", false, "Emacs, the lock of a file being edited"},
    {suffix, ".swp", "", false, "vim, a file being edited"},
    {suffix, ".swo", "", false, "vim, the second swap file"},
    {suffix, ".swx", "", false, "vim, checking that it may write"},
    {exact, "4913", "", false, "vim, checking that it may write"},
    {both, ".~lock.", "#", false, "LibreOffice, the lock of a file being edited"},
    // Office's owner file of a document open ("~$report.docx").
    {prefix, "~$", "", false, "Microsoft Office, the lock of a file being edited"},
    {prefix, ".nfs", "", false, "NFS, a file removed while open"},
}};

// Changes ASCII letters only, whatever the locale, so the bytes of longer UTF-8 characters compare
// as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Except for `exact`, the name must be longer than the fixed text: "#a#" matches the "#" "#" row,
// "##" does not. The size test comes first in each condition, which keeps the substr() positions
// inside the name.
bool matches(const leftover_row& row, std::string_view name) {
  const std::string_view first = row.first, second = row.second;
  switch (row.how) {
    case exact: return same_letters(name, first);
    case prefix: return name.size() > first.size() && same_letters(name.substr(0, first.size()), first);
    case suffix:
      return name.size() > first.size() && same_letters(name.substr(name.size() - first.size()), first);
    case both:
      return name.size() > first.size() + second.size() && same_letters(name.substr(0, first.size()), first) &&
             same_letters(name.substr(name.size() - second.size()), second);
  }
  return false;
}

}  // namespace

std::span<const leftover_row> leftover_table() { return table; }

bool is_leftover(std::string_view path) {
  // The `<=` lets an empty last component through, after a final '/' or in an empty path; no row
  // matches it.
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view name = path.substr(begin, end - begin);
    for (const leftover_row& row : table) {
      // Above the last component only folder rows count: "__MACOSX/a.txt" is a leftover,
      // "Thumbs.db/a.txt" is not.
      if ((row.folder || last) && matches(row, name)) return true;
    }
    if (last) break;
    begin = end + 1;
  }
  return false;
}

bool names_exactly(std::string_view pattern, std::string_view path, bool ignore_case) {
  // A folder's name takes what is below it, as "cg/**" does: that is no
  // file named.
  if (pattern.empty() || pattern.find_first_of("*?") != std::string_view::npos) return false;
  if (pattern.back() == '/' || pattern.back() == '\\') return false;
  std::string whole;
  if (pattern.front() == '/' || pattern.front() == '\\') {
    whole = pattern.substr(1);
  } else if (pattern.find_first_of("/\\") == std::string_view::npos) {
    whole = "**/" + std::string(pattern);  // a name at any depth
  } else {
    whole = pattern;
  }
  glob_options options;
  options.ignore_case = ignore_case;
  return glob_matches(whole, path, options);
}

}  // namespace pelorin
