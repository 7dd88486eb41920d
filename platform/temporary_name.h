// The names this program gives its temporaries, on every host: they say
// what the file is, and which run on which host made it, so that a later
// run can tell its own leftovers from files that are still being written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin::platform {

// Every temporary's name begins so. "%00" is what no extracted name holds:
// names end at their first zero byte, and a stored "%" before two hex
// digits is written "%25".
inline constexpr std::string_view temporary_prefix = ".pelorin-partial%00-";

// The name of the mark of an unfinished run (directory::mark_unfinished()):
// a temporary's prefix, so that no entry has it and no rebuild packs it, but
// not a temporary's whole name, so that it is never taken for one.
inline constexpr std::string_view unfinished_mark_name = ".pelorin-partial%00-unfinished";

// Which run made a temporary.
struct temporary_owner {
  std::uint32_t host = 0;     // this_host() of the machine it ran on
  std::uint64_t process = 0;  // its process id there
};

// A key of this machine's name (the same in every run on it).
std::uint32_t this_host();

// The start of the names of one run's temporaries (a counter follows):
// the prefix, the host as eight hex digits, '-', the process id, '-'.
std::string temporary_stem(std::uint32_t host, std::uint64_t process);

// Whether `name` is a whole temporary's name, and whose; false for any
// other name.
bool parse_temporary_name(std::string_view name, temporary_owner& owner);

// `name` with the letter case of each ASCII letter turned; empty where it
// has none.
std::string with_case_turned(std::string_view name);

// What PELORIN_NAMES_IGNORE_CASE says: 1 yes, 0 no, -1 nothing.
int forced_letter_case();
// What PELORIN_NAMES_IGNORE_NORMALIZATION says, the same way.
int forced_normalization();

// The key of a host name, as this_host() takes it.
std::uint32_t host_key(std::string_view host_name);

}  // namespace pelorin::platform
