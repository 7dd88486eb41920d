// Image containers: entries whose data holds up to two images, which are
// written in the entry's place.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelorin {

namespace container_layout {
// "YKG0" followed by two "0" bytes.
inline constexpr std::string_view signature_head = "YKG0";
inline constexpr char signature_digit = '0';

inline constexpr std::uint32_t header_size = 56;  // bytes 6 to 39 are not examined
inline constexpr std::uint32_t first_offset_at = 40;
inline constexpr std::uint32_t first_length_at = 44;
inline constexpr std::uint32_t second_offset_at = 48;
inline constexpr std::uint32_t second_length_at = 52;
}  // namespace container_layout

// Whether a block of `size` bytes that begins with `head` is an image
// container: the signature, and room for the whole container header.
bool is_image_container(std::span<const unsigned char> head, std::uint32_t size);

// Where one image lies, counted from the container's first byte; a length
// of 0 means there is none.
struct container_image {
  std::uint32_t offset;
  std::uint32_t length;
};

// The first and the second image that a container header names; `header` is
// its first container_layout::header_size bytes.
std::array<container_image, 2> container_images(std::span<const unsigned char> header);

}  // namespace pelorin
