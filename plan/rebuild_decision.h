// The rebuild's decision, with no file touched: from what extraction of the
// base gives each entry (plan/walk_consumer.h's reports) and what the
// directory holds in the place of each expected output, what becomes of
// every base entry (kept as stored, replaced, dropped) and of every other
// file found (taken as a new entry, or left out), each with its reason.
// modes/rebuild.cpp looks at the files and lays the archive out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelorin {

// What the directory holds in the place of one output of a base entry.
enum class found : std::uint8_t {
  not_looked_at,  // never written by extraction, written again later, or not selected
  unchanged,
  changed,
  missing,
  empty,       // a container's image emptied: an image cannot be
  not_a_file,  // a directory, a pipe, a device
  link,        // a symbolic link, or a path through one
};

// How a message says what became of an output's file: "is missing", ...
const char* what_became(found state);

// What becomes of one base entry, and what is said of it.
struct base_decision {
  enum class action : std::uint8_t { keep, replace, drop };
  action what = action::keep;
  std::array<bool, 2> changed{};  // which outputs' files are packed anew
  // A message about one output: the entry is kept as stored, dropped, or
  // one image of a replaced container keeps its stored bytes. Each ends
  // the rebuild with status 1.
  enum class message : std::uint8_t { kept_as_stored, dropped, kept_image };
  struct said {
    message kind;
    std::size_t output;
    found state;
  };
  std::vector<said> messages;

  // The decision in one byte, as the run keeps it for every record.
  std::uint8_t packed() const;
  static action action_of(std::uint8_t packed) { return static_cast<action>(packed & 3); }
  static bool changed_of(std::uint8_t packed, std::size_t output) { return (packed >> (2 + output)) & 1; }
};

// Decides a base entry from what stands in the place of each of its (one
// or two) outputs; `drop_missing` drops an entry whose files are all gone.
base_decision decide_base_entry(const std::array<found, 2>& states, bool drop_missing);

// What is known of a file of the directory that no base output gives,
// before it is opened.
struct new_file_facts {
  enum class kind : std::uint8_t { file, directory, link, other };
  kind what = kind::file;
  bool is_base = false;             // the base archive itself, under this name
  bool is_new_archive = false;      // the archive being written
  bool left_by_system = false;      // a leftover (plan/leftovers.h) that no -i names exactly
  std::string name_refusal;         // why it has no stored name; empty when it has one
  bool base_in_the_way = false;     // a file of the base along its path, or a directory where it is
  bool extraction_stops = false;    // extraction of the base stops early
  std::uint32_t stopping_entry = 0; // where
};

// Whether the file is left out, and why; `note` when that leaves the
// status as it is; `leftover` for what the system or an editor leaves,
// which is counted and said once for all. Empty `reason`: it is opened,
// and decide_opened_file says the rest.
struct new_file_decision {
  std::string reason;
  bool note = false;
  bool leftover = false;
};
new_file_decision decide_new_file(const new_file_facts& facts);

// The same once the file is opened: `open_error` (0, or ENOENT,
// ELOOP, EISDIR, platform::error_not_regular_file, which leave it out;
// any other stops the run and is not asked about) and, for one opened,
// why extraction would not give its data back (empty when it would).
new_file_decision decide_opened_file(int open_error, const std::string& data_refusal);

}  // namespace pelorin
