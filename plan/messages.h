// The messages about an archive and its outputs, each format owned by one
// function: those that every mode over the walk gives, and the failures
// every mode shares (a mode's own live in its file). The functions return
// the line; the reporter (status/reporter.h) prints it. The reasons a writer gives for skipping an output ("kept the
// existing ...") come from write/output_file.cpp into skipped_message; the
// usage text and a command line's errors belong to cli/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace pelorin {

// What a terminal would not show as itself (control characters, the line
// and paragraph separators U+2028 and U+2029, and format characters such as
// U+202E, which turns the text after it right to left) appears as the \xNN
// of each of its bytes, in every name printed.

// An entry name (CP932 bytes) as UTF-8 for a terminal, those characters and
// the bytes that are not CP932 as \xNN.
std::string printable_entry_name(std::string_view name);

// A host path or other UTF-8 text for a terminal, those characters and the
// bytes that are not UTF-8 (a raw 0x9B, say) as \xNN.
std::string printable_text(std::string_view text);
// The same, appended to `out`.
void append_printable_text(std::string& out, std::string_view text);

// The walk goes on after these; the run ends with status 1.
std::string archive_too_short_message(const platform::host_string& archive_path);
std::string table_past_end_message(const platform::host_string& archive_path, std::uint64_t declared,
                                   std::uint64_t inside);
std::string skipped_message(std::uint32_t index, std::optional<std::string_view> entry_name,
                            std::string_view reason);
// After the one before, when the entry table lies wholly outside the file:
// where the header is sound, the file was cut short; else it may be of
// another kind.
std::string cut_short_message(const platform::host_string& archive_path);
std::string not_this_kind_message(const platform::host_string& archive_path);
// The reason for a skip where the host refused the name itself.
std::string name_refused_reason(int err);

// The entry is written, somewhere other than its name says.
std::string renamed_message(std::uint32_t index, std::string_view entry_name, const platform::host_string& host_path,
                            std::string_view reason);

// The entry's file is the one an earlier entry wrote, since the file
// system takes their two names for one (they differ only in letter case,
// or in their Unicode normal form); the run ends with status 1.
std::string same_file_message(std::uint32_t index, std::string_view entry_name, const platform::host_string& host_path);
// What messages call standard output, where the bytes of --to-stdout go.
platform::host_string standard_output_name();

// The run stops after these.
std::string could_not_open_message(const platform::host_string& path, int err);
std::string could_not_write_message(const platform::host_string& path, int err);
std::string could_not_write_message(const platform::host_string& path, std::string_view why);
// The same for a file that would replace what stands at `path`: ELOOP
// says a link stands there, platform::error_not_regular_file something that
// is no regular file, which are never replaced.
std::string could_not_replace_message(const platform::host_string& path, int err);
std::string could_not_read_message(const platform::host_string& path, int err);
// The same for a file of a folder, opened by a path that follows no link:
// ELOOP says a link stands there (or on its path), as where it would be
// replaced.
std::string could_not_read_file_message(const platform::host_string& path, int err);
// A base archive that is not one.
std::string not_an_archive_message(const platform::host_string& path);
std::string could_not_create_directory_message(const platform::host_string& path, int err);
std::string could_not_create_directory_message(const platform::host_string& path, std::string_view why);
const char* out_of_memory_message();

// The line that ends a test of an archive that was walked to the end:
// "sample.ykc: 6 entries, no errors", or the count of problems.
std::string test_result_message(const platform::host_string& archive_path, std::uint64_t entries,
                                std::uint64_t problems);

// The closing line of --verbose: "7 files written (5053 bytes) in 0.01 s";
// "read" for a test.
std::string closing_message(std::uint64_t files, std::uint64_t bytes, bool test, double seconds);

// A file kept in place of an output, from its reason ("kept the existing
// a.txt"): "Kept the existing a.txt".
std::string kept_file_message(std::string_view reason);
// At the end of a run that kept files: how many, of those that stood
// (-k), or of those modified since their archive (--keep-newer).
std::string kept_files_message(std::uint64_t kept, bool newer_only);

// At the end of a run, once for each --include or --exclude pattern that
// matched no path ("include" or "exclude").
std::string no_match_message(std::string_view side, std::string_view pattern);

}  // namespace pelorin
