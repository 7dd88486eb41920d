// Image containers: entries whose data holds up to two images, which are
// written in the entry's place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "output/writer.h"

namespace pelorin {

namespace container_layout {
inline constexpr std::uint32_t header_size = 56;  // bytes 6 to 39 are not examined
inline constexpr std::uint32_t first_offset_at = 40;
inline constexpr std::uint32_t first_length_at = 44;
inline constexpr std::uint32_t second_offset_at = 48;
inline constexpr std::uint32_t second_length_at = 52;
}  // namespace container_layout

// Whether a block of `size` bytes that begins with `head` is an image
// container: "YKG000" and room for the whole container header.
bool is_image_container(std::span<const unsigned char> head, std::uint32_t size);

// Writes the container's images in its place; `header` is its first
// container_layout::header_size bytes.
outcome split_container(data_block& block, std::span<const unsigned char> header, const std::string& entry_name,
                        output_context& ctx);

}  // namespace pelorin
