/*
 * Answers what extraction would do with edited or new data by running its naming steps on the
 * bytes and names the caller passes, with no state kept between calls. The paths it works out come
 * from extracted_path_of(), so they are spelled alike and plain equality decides. comes_back_as()
 * and other_paths() start from an output already reported; data_refusal() and stored_name_of()
 * judge a new file.
 */
#include "plan/after_edit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "archive/container.h"
#include "archive/format.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "plan/content_type.h"
#include "plan/messages.h"
#include "plan/signatures.h"

namespace pelorin {
namespace {

// An archive's lengths are 32-bit: what is larger is taken at the largest.
std::uint32_t length_of(std::uint64_t size) {
  // A plain cast would keep the low 32 bits: 5 GiB would pass for 1 GiB.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFFu));
}

bool begins_with(std::span<const unsigned char> bytes, std::string_view signature) {
  return bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

}  // namespace

void append_host_path(platform::host_string& out, const output_path& path) {
  bool first = true;
  for (std::string_view component : path.components) {
    if (!first) out += platform::host_separator;
    first = false;
    append_host_component(out, component);
  }
}

platform::host_string extracted_path_of(std::string_view name, bool& skipped) {
  const output_path path = resolve_output_path(name);
  skipped = path.result != output_path::verdict::ok;
  platform::host_string out;
  if (!skipped) append_host_path(out, path);
  return out;
}

edited_output comes_back_as(const entry_report& r, const entry_report::output& o, std::span<const unsigned char> head,
                            std::span<const unsigned char> tail, std::uint64_t size) {
  const std::uint32_t length = length_of(size);
  // An output of a container entry is one image inside it, so only the other kinds are tested for
  // being split.
  if (r.kind != entry_report::entry_kind::container && is_image_container(head, length)) return {true, {}};
  const bool png = begins_with(head, png_signature);
  const bool disguised = begins_with(head, disguised_png_signature);
  // Stored disguised: as it is, or disguised again where the base had it so.
  const bool repaired = disguised || (o.repaired && png);
  std::string suffix;
  if (o.role == output_role::second_image) {
    // The suffix looks at the bytes as extraction would write them.
    std::array<unsigned char, suffix_head_bytes> first{};
    const std::size_t kept = std::min<std::size_t>(head.size(), first.size());
    std::copy_n(head.begin(), kept, first.begin());
    // write_output() repairs the signature before it looks for a suffix, so the same is done to
    // this copy; `head` itself is left as it was.
    if (disguised) std::memcpy(first.data(), png_signature.data(), png_signature.size());
    suffix = detect_suffix({first.data(), kept}, tail, length);
  }
  bool skipped = false;
  platform::host_string path = extracted_path_of(output_name(r.name, repaired, o.role, suffix), skipped);
  // A name extraction would skip also ends as an empty path, the same as the output's own.
  if (skipped || path == o.path) path.clear();
  return {false, std::move(path)};
}

std::vector<platform::host_string> other_paths(const entry_report& r, const entry_report::output& o) {
  std::vector<platform::host_string> out;
  const auto add = [&](const std::string& name) {
    bool skipped = false;
    platform::host_string path = extracted_path_of(name, skipped);
    if (skipped || path == o.path || std::find(out.begin(), out.end(), path) != out.end()) return;
    out.push_back(std::move(path));
  };
  if (o.role == output_role::second_image) {
    add(output_name(r.name, false, o.role, ""));
    // The edited content is not known here, so each suffix in the table is tried; add() drops one
    // that leads to a path already listed.
    for (const suffix_row& row : suffix_rows) add(output_name(r.name, false, o.role, row.suffix));
  } else {
    add(output_name(r.name, false, o.role, ""));
    add(output_name(r.name, true, o.role, ""));
  }
  return out;
}

// The container test comes first, so data that meets both is reported as split.
std::string_view data_refusal(std::span<const unsigned char> head, std::uint64_t size) {
  if (is_image_container(head, length_of(size))) return "extraction would split it as an image container";
  if (begins_with(head, disguised_png_signature)) return "extraction would repair its disguised PNG signature";
  return {};
}

// Builds the name, then puts it through extraction's naming and accepts it only if the same path
// returns. `why` is set on failure alone, and `name` may then hold part or the whole of the
// refused name.
bool stored_name_of(const platform::host_string& path, std::string& name, std::string& why) {
  name.clear();
  const std::vector<platform::host_string> parts = path_components(path, platform::host_separator);
  for (const platform::host_string& part : parts) {
#if !defined(_WIN32)
    if (!is_utf8(part)) {
      why = "its name is not valid UTF-8";
      return false;
    }
#endif
    std::string component;
    if (!stored_component(part, component)) {
      why = "its name has no Shift-JIS form";
      return false;
    }
    // Compared by address, not by value: in a/b/a the last component equals the first but still
    // needs its separator.
    if (&part != &parts.front()) name += '\\';
    name += component;
  }
  // A stored name ends at its first zero.
  const std::string_view read_back(name.data(), std::min(name.size(), name.find('\0')));
  // A name of exactly the buffer's size is refused too, as its ending zero would not fit.
  if (read_back.size() >= archive_layout::name_buffer_size) {
    why = "its name would be longer than 4095 bytes";
    return false;
  }
  bool skipped = false;
  const platform::host_string back = extracted_path_of(read_back, skipped);
  if (skipped) {
    why = "extraction would skip its name";
    return false;
  }
  if (back != path) {
    why = "extraction would give it back as " + printable_text(platform::to_utf8(back));
    return false;
  }
  return true;
}

}  // namespace pelorin
