/*
 * Builds the lines that report on archives, entries and files, and returns them without printing.
 * Text from outside is made printable on the way in: entry names are decoded from CP932 by
 * printable_entry_name, while host paths are turned into UTF-8 and go through
 * append_printable_text. Both ask is_unprintable which characters to show as escapes. The "Could
 * not ..." lines share failure_message, which takes its reason either as text or as an error
 * number. No state is kept, so the functions can be called in any order.
 */
#include "plan/messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/utf8.h"
#include "platform/host_name.h"

namespace pelorin {
namespace {

void append_hex_escape(std::string& out, unsigned char b) { platform::append_byte_escape(out, "\\x", b); }

// What a terminal would not show as itself: the C0 and C1 controls and
// DEL, the line and paragraph separators, and the format characters
// (Unicode's Cf: the soft hyphen, zero-width characters, the marks and
// overrides that turn text right to left, the byte order mark, tags), which
// show nothing or change how what follows them shows.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  // The lowest range below starts at 0xAD, so smaller characters need no scan. A range added below
  // that would need this bound lowered too.
  if (c < 0xAD) return false;
  struct range {
    char32_t first, last;
  };
  // Both ends of a range are included, and the scan does not depend on their order. The line and
  // paragraph separators share a range with the direction marks after them, 0x2028 to 0x202E.
  static constexpr range format[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const range& r : format) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

}  // namespace

// Each turn of the loop copies a run of plain ASCII, then deals with the one character or stray
// byte that ended it. The result can outgrow the reserved size, since an escape takes four
// characters for one byte.
std::string printable_entry_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    // A run of printable ASCII, the same bytes in CP932, goes in at once.
    std::size_t run = i;
    while (run < name.size() && bytes[run] >= 0x20 && bytes[run] < 0x7F) ++run;
    out.append(name.data() + i, run - i);
    i = run;
    if (i == name.size()) break;
    platform::cp932_char c = platform::decode_cp932(bytes + i, name.size() - i);
    if (c.length == 0 || is_unprintable(c.code)) {
      // A byte that does not decode has length 0 but must still count as one, or the loop would
      // never move on. Only that byte is escaped, and the next is tried afresh: the bytes 0x81
      // 0x20 give "\x81" and a space.
      const unsigned n = c.length == 0 ? 1 : c.length;
      for (unsigned k = 0; k < n; ++k) append_hex_escape(out, bytes[i + k]);
      i += n;
      continue;
    }
    append_utf8(out, c.code);
    // Passes the trail byte of a pair as well. In CP932 a trail can have an ASCII value such as
    // 0x5C, which the next run would otherwise add as a backslash.
    i += c.length;
  }
  return out;
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_printable_text(out, text);
  return out;
}

// Adds to what `out` already holds and never clears it. Valid characters are copied as the bytes
// they came in, with no encoding again.
void append_printable_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII, most of any path, goes in at once.
    std::size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) >= 0x20 &&
           static_cast<unsigned char>(text[run]) < 0x7F) {
      ++run;
    }
    // The run ends where a character begins, since UTF-8 uses no ASCII values inside longer
    // characters.
    out.append(text, i, run - i);
    if (run == text.size()) return;
    i = run;
    const utf8_char c = decode_utf8(text, i);
    const std::size_t length = c.length;
    if (!c.valid) {
      // Not UTF-8: the byte as its value.
      append_hex_escape(out, static_cast<unsigned char>(text[i++]));
    } else if (is_unprintable(c.code)) {
      // The escapes show the bytes, not the code point: U+202E gives three of them, for E2 80 AE.
      for (std::size_t k = 0; k < length; ++k) append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
      i += length;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
}

std::string archive_too_short_message(const platform::host_string& archive_path) {
  return printable_text(platform::to_utf8(archive_path)) + " is too short to be an archive\n";
}

// With 10 entries declared and 7 inside, the line ends "7 of its 10 entries are inside it".
std::string table_past_end_message(const platform::host_string& archive_path, std::uint64_t declared,
                                   std::uint64_t inside) {
  return printable_text(platform::to_utf8(archive_path)) + ": the entry table runs past the end of the file; " + std::to_string(inside) +
         " of its " + std::to_string(declared) + " entries are inside it\n";
}

std::string cut_short_message(const platform::host_string& archive_path) {
  return printable_text(platform::to_utf8(archive_path)) +
         " looks cut short: its header is sound, but the file ends before its entry table\n";
}

std::string not_this_kind_message(const platform::host_string& archive_path) {
  return printable_text(platform::to_utf8(archive_path)) +
         " may not be an archive of this kind: its entry table lies wholly outside it\n";
}

std::string skipped_message(std::uint32_t index, std::optional<std::string_view> entry_name,
                            std::string_view reason) {
  std::string line = "Skipped entry " + std::to_string(index);
  // A name that is absent and one that is empty both leave the parentheses out, so the index alone
  // identifies the entry. `reason` is added as given, without escaping.
  if (entry_name && !entry_name->empty()) line += " (" + printable_entry_name(*entry_name) + ")";
  line += ": ";
  line += reason;
  line += '\n';
  return line;
}

// Any error but ENAMETOOLONG is worded as an invalid name, so pass only errors that refuse the
// name itself. There is no newline at the end, because the text goes into a longer line.
std::string name_refused_reason(int err) {
  const char* what = err == ENAMETOOLONG ? "the name is too long for this system" : "the name is not valid on this system";
  return std::string(what) + " (" + platform::error_text(err) + ")";
}

// `reason` must read on from the entry's name as a predicate, since ", written as" follows it
// directly.
std::string renamed_message(std::uint32_t index, std::string_view entry_name, const platform::host_string& host_path,
                            std::string_view reason) {
  return "Entry " + std::to_string(index) + " (" + printable_entry_name(entry_name) + ") " + std::string(reason) +
         ", written as " + printable_text(platform::to_utf8(host_path)) + "\n";
}

std::string same_file_message(std::uint32_t index, std::string_view entry_name, const platform::host_string& host_path) {
  return "Entry " + std::to_string(index) + " (" + printable_entry_name(entry_name) + ") is written over an earlier entry's file: this file system takes " +
         printable_text(platform::to_utf8(host_path)) + " and that entry's name for one\n";
}

namespace {

// "Could not open %s (%s)\n", and the same for the other calls.
std::string failure_message(const char* verb, const platform::host_string& path, std::string_view why) {
  // `verb` follows "Could not" and may be more than one word, as in "create directory".
  return "Could not " + std::string(verb) + " " + printable_text(platform::to_utf8(path)) + " (" + std::string(why) +
         ")\n";
}
std::string failure_message(const char* verb, const platform::host_string& path, int err) {
  return failure_message(verb, path, platform::error_text(err));
}

}  // namespace

std::string could_not_open_message(const platform::host_string& path, int err) {
  return failure_message("open", path, err);
}
std::string could_not_write_message(const platform::host_string& path, int err) {
  return failure_message("write", path, err);
}
std::string could_not_write_message(const platform::host_string& path, std::string_view why) {
  return failure_message("write", path, why);
}
std::string could_not_replace_message(const platform::host_string& path, int err) {
  // Named here because the system's usual text for ELOOP speaks of too many levels of links, which
  // would not tell the user that a link stands at the path.
  if (err == ELOOP) return failure_message("write", path, "it is a symbolic link");
  if (err == platform::error_not_regular_file) return failure_message("write", path, "it is not a regular file");
  return failure_message("write", path, err);
}
std::string could_not_read_message(const platform::host_string& path, int err) {
  return failure_message("read", path, err);
}
std::string could_not_read_file_message(const platform::host_string& path, int err) {
  if (err == ELOOP) return failure_message("read", path, "it is a symbolic link");
  // Other errors keep the system's text; unlike could_not_replace_message, this has no wording of
  // its own for a file that is not regular.
  return failure_message("read", path, err);
}
std::string not_an_archive_message(const platform::host_string& path) {
  return failure_message("read", path, "it is too short to be an archive");
}
std::string could_not_create_directory_message(const platform::host_string& path, std::string_view why) {
  return failure_message("create directory", path, why);
}
std::string could_not_create_directory_message(const platform::host_string& path, int err) {
  return failure_message("create directory", path, err);
}

// A literal, not a std::string, so that giving this message needs no allocation when memory has
// run out.
const char* out_of_memory_message() { return "Out of memory: the run stops here\n"; }

// Returned as a host string so that it can stand where a path does, as in could_not_write_message.
platform::host_string standard_output_name() { return platform::from_utf8("standard output"); }

namespace {

// Only 1 takes the singular: "0 files", "1 file", "2 files".
std::string count_of(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string kept_file_message(std::string_view reason) {
  std::string line(reason);
  // Only an ASCII small letter is raised; any other first byte stays, and an empty reason gives
  // just the newline.
  if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
  return line + "\n";
}

// The count is printed even when it is 0, so whether the line is wanted is for the caller to
// decide.
std::string kept_files_message(std::uint64_t kept, bool newer_only) {
  const std::string files = std::to_string(kept) + (kept == 1 ? " file" : " files");
  if (newer_only) return "pelorin: kept " + files + " modified since the archive; the others were replaced\n";
  return "pelorin: kept " + files + " that stood already, replacing none\n";
}

std::string test_result_message(const platform::host_string& archive_path, std::uint64_t entries,
                                std::uint64_t problems) {
  std::string line = printable_text(platform::to_utf8(archive_path)) + ": " + std::to_string(entries) +
                     (entries == 1 ? " entry, " : " entries, ");
  // The words "reported above" rely on the problems having been printed before this line.
  if (problems == 0) return line + "no errors\n";
  return line + std::to_string(problems) + (problems == 1 ? " problem" : " problems") + ", reported above\n";
}

std::string closing_message(std::uint64_t files, std::uint64_t bytes, bool test, double seconds) {
  char time[32];
  // Rounds to hundredths, so 0.004 shows as "0.00". snprintf cuts a longer number to fit the
  // buffer.
  std::snprintf(time, sizeof time, "%.2f", seconds);
  return count_of(files, "file", "files") + (test ? " read (" : " written (") + count_of(bytes, "byte", "bytes") +
         ") in " + time + " s\n";
}

// `side` goes in as given, while the pattern, which may hold any bytes, is made printable first.
std::string no_match_message(std::string_view side, std::string_view pattern) {
  return "pelorin: no entry matches the " + std::string(side) + " pattern '" + printable_text(pattern) + "'\n";
}

}  // namespace pelorin
