// Entry names are CP932 (Microsoft's Shift-JIS) byte strings; the host wants
// its own encoding. This is where one becomes the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file.h"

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
// character, and a byte that would act as a separator, becomes %XX; a "%"
// that two hex digits follow becomes %25, so that no two stored names give
// one file name.
host_string host_component(std::string_view component);

// The stored bytes (CP932) of one host file-name component, the way back
// from host_component(): a %XX escape becomes its byte, every character its
// CP932 bytes. False when a character has no CP932 form.
bool stored_component(const host_string& component, std::string& out);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code);

// Decodes the character at s[i] of a host string, advancing i; a unit that
// does not start a whole character stands for itself.
char32_t next_code_point(const host_string& s, std::size_t& i);

// Whether the host's file system takes names that differ only in letter
// case for one name (Windows, macOS), so that patterns ignore case too.
bool names_ignore_case();

// The lower-case form of an upper-case letter that a case-insensitive file
// system takes for it, among those a CP932 name can hold; any other code
// point as it is.
char32_t fold_case(char32_t c);

// Appends `prefix` and the byte as two upper-case hex digits ("%" gives %5C).
void append_byte_escape(std::string& out, std::string_view prefix, unsigned char b);

}  // namespace pelorin::platform
