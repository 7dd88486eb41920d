/*
 * Gives the suffix of the first table row whose minimum size and both probes fit, so the order of
 * the rows settles a block that more than one row would match.
 */
#include "plan/content_type.h"

#include <cstring>

#include "plan/signatures.h"

namespace pelorin {
namespace {

bool probe_matches(const signature_probe& probe, std::span<const unsigned char> head,
                   std::span<const unsigned char> tail, std::uint32_t size) {
  const auto length = static_cast<std::uint32_t>(probe.bytes.size());
  // An empty probe holds for any block, so a row can ask for one signature only.
  if (length == 0) return true;
  if (length > size) return false;
  std::span<const unsigned char> window;
  if (probe.from_end) {
    // `position` counts back from the end of the block.
    if (probe.position > size || probe.position > tail.size() || length > probe.position) return false;
    // With 18 tail bytes, position 10 and length 4, the window is tail bytes 8 to 11.
    window = tail.subspan(tail.size() - probe.position, length);
  } else {
    // The first test keeps position within size - length, so the sum after it cannot wrap.
    if (probe.position > size - length || probe.position + length > head.size()) return false;
    window = head.subspan(probe.position, length);
  }
  return std::memcmp(window.data(), probe.bytes.data(), length) == 0;
}

}  // namespace

std::string detect_suffix(std::span<const unsigned char> head, std::span<const unsigned char> tail,
                          std::uint32_t size) {
  for (const suffix_row& row : suffix_rows) {
    if (size < row.min_size) continue;
    if (probe_matches(row.probes[0], head, tail, size) && probe_matches(row.probes[1], head, tail, size)) {
      return std::string(row.suffix);
    }
  }
  return {};
}

}  // namespace pelorin
