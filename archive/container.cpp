/*
 * Recognises an image container by its first six bytes and decodes where its two images lie.
 */
#include "archive/container.h"

#include <cstring>

#include "archive/format.h"

namespace pelorin {

bool is_image_container(std::span<const unsigned char> head, std::uint32_t size) {
  using namespace container_layout;
  // The second test guards the reads of head[4] and head[5].
  if (size < header_size || head.size() < 6) return false;
  return std::memcmp(head.data(), signature_head.data(), signature_head.size()) == 0 && head[4] == signature_digit &&
         head[5] == signature_digit;
}

// The header must hold all 56 bytes, and the ranges returned are not checked against the
// container.
std::array<container_image, 2> container_images(std::span<const unsigned char> header) {
  using namespace container_layout;
  return {{{load_u32le(header.data() + first_offset_at), load_u32le(header.data() + first_length_at)},
           {load_u32le(header.data() + second_offset_at), load_u32le(header.data() + second_length_at)}}};
}

}  // namespace pelorin
