// Entry names are CP932 (Microsoft's Shift-JIS) byte strings; the host wants
// its own encoding. This is where one becomes the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace pelorin::platform {

// One CP932 character: its code point and how many bytes it took, or a
// length of 0 when the bytes at that position are not a valid character.
struct cp932_char {
  char32_t code = 0;
  unsigned length = 0;
};

// Decodes the character that starts at data[0]; `size` is what is left.
cp932_char decode_cp932(const unsigned char* data, std::size_t size);

// One component of an output path (CP932 bytes, split at the separators
// already) as the host file name. A byte that is not part of a valid
// character, and a byte that would act as a separator, becomes %XX.
host_string host_component(std::string_view component);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code);

}  // namespace pelorin::platform
