/*
 * Recognises an entry that packs two images and hands each to write_output as a range of the same
 * block. The ranges come from the header the caller has already read and count from the start of
 * the entry, so is_image_container must have accepted that header first.
 */
#include "extract/container.h"

#include <cstring>

#include "extract/archive.h"
#include "output/messages.h"
#include "output/signatures.h"

namespace pelorin {

bool is_image_container(std::span<const unsigned char> head, std::uint32_t size) {
  // Checked before the comparison, since head[4] and head[5] are read below.
  if (size < container_layout::header_size || head.size() < 6) return false;
  return std::memcmp(head.data(), container_signature_head.data(), container_signature_head.size()) == 0 &&
         head[4] == container_signature_digit && head[5] == container_signature_digit;
}

outcome split_container(data_block& block, std::span<const unsigned char> header, const std::string& entry_name,
                        output_context& ctx) {
  struct image {
    std::uint32_t offset_at, length_at;
    output_role role;
    const char* outside;
  };
  static constexpr image images[] = {
      {container_layout::first_offset_at, container_layout::first_length_at, output_role::first_image,
       "first image lies outside the entry"},
      {container_layout::second_offset_at, container_layout::second_length_at, output_role::second_image,
       "second image lies outside the entry"},
  };
  outcome result = outcome::written;
  for (const image& im : images) {
    const std::uint32_t offset = load_u32le(header.data() + im.offset_at);
    const std::uint32_t length = load_u32le(header.data() + im.length_at);
    // A zero length means no image, whatever its offset; with both zero nothing is written and the
    // result is still written.
    if (length == 0) continue;
    if (!range_inside(offset, length, block.size())) {
      ctx.plan.note(skipped_message(ctx.entry_index, entry_name, im.outside), true);
      result = outcome::skipped;
      continue;
    }
    // Each image gets the entry name afresh: renaming the first does not
    // reach the second. The second sees what the first rewrote in the block.
    const outcome o = write_output({&block, offset, length}, entry_name, im.role, ctx);
    if (o == outcome::stop) return o;
    // A skip is remembered but does not keep the second image from being tried; only stop leaves
    // at once.
    if (o == outcome::skipped) result = o;
  }
  return result;
}

}  // namespace pelorin
