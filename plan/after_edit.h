// What extraction would make of an output after a user edits its file: the
// other names it can come back under (another suffix when the content type
// changes, the entry's own name when a disguised signature is gone), or
// that it would come back split; the name a new file is stored under, and
// which new data extraction would not give back as it is. The rebuild asks
// these; they name paths as the planner does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan/naming.h"
#include "plan/walk_consumer.h"
#include "platform/file.h"

namespace pelorin {

// Appends the host path of an output path: its components as the host
// writes them, joined by the host separator.
void append_host_path(platform::host_string& out, const output_path& path);

// The path extraction writes for a stored name, or an empty string, with
// `skipped`, when it writes none.
platform::host_string extracted_path_of(std::string_view name, bool& skipped);

// Where extraction of a rebuilt archive would write output `o` of entry
// `r` if its file held `size` bytes beginning with `head` (as many as an
// image container's header, or all) and ending with `tail` (as many as
// suffix_tail_bytes, or all).
struct edited_output {
  bool split = false;         // not as one file at all: as an image container
  platform::host_string path; // another path; empty for its own
};
edited_output comes_back_as(const entry_report& r, const entry_report::output& o, std::span<const unsigned char> head,
                            std::span<const unsigned char> tail, std::uint64_t size);

// The name a new file at `path` is stored under: CP932 with '\' between
// its components, only where extraction of that name gives the path back.
// Else false, with why not.
bool stored_name_of(const platform::host_string& path, std::string& name, std::string& why);

// The other paths extraction gives output `o` of entry `r` for other bytes
// in its file: where an edit saved in another format left it, and where a
// cycle of extraction and rebuild later looks for it. For the first image
// (or the only output), the entry's own name and that name as a picture
// whose disguised signature was put back (".png"); for a second image, its
// name with each suffix content detection gives, and with none. Each once,
// in that order, `o.path` left out.
std::vector<platform::host_string> other_paths(const entry_report& r, const entry_report::output& o);

// Why extraction would not give a new file's data back as it is (it would
// split or repair it), from its first bytes and its size; empty when it
// would.
std::string_view data_refusal(std::span<const unsigned char> head, std::uint64_t size);

}  // namespace pelorin
