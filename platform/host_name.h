// Entry names are CP932 (Microsoft's Shift-JIS) byte strings; the host wants
// its own encoding. This is where one becomes the other, character by
// character; which bytes are escaped, and how, is plan/naming.h's.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The CP932 bytes of a code point (lead * 256 + trail, or the single
// byte), or 0 when it has none. Of two forms, the one Microsoft's own
// conversion gives.
std::uint16_t cp932_bytes(char32_t code);

// Appends a code point to a host string: its UTF-8 bytes, or on Windows
// its UTF-16 unit (every CP932 character lies in the BMP).
void append_host_code_point(host_string& out, char32_t code);

// Whether the host refuses the names Windows refuses: device names, some
// characters, a trailing dot or space (see plan/naming.h).
#if defined(_WIN32)
inline constexpr bool host_has_windows_names = true;
#else
inline constexpr bool host_has_windows_names = false;
#endif

// Decodes the character at s[i] of a host string, advancing i; a unit that
// does not start a whole character (on POSIX hosts, a byte where no
// shortest-form UTF-8 character starts) stands for itself.
char32_t next_code_point(const host_string& s, std::size_t& i);

// Whether the host's file system takes names that differ only in letter
// case for one name (Windows, macOS), so that patterns ignore case too.
bool names_ignore_case();

// The lower-case form of an upper-case letter that a case-insensitive file
// system takes for it, among those a CP932 name can hold; any other code
// point as it is.
char32_t fold_case(char32_t c);

// A path or name as the host's file system compares it, for a key of it:
// each character folded by fold_case where names ignore case (by default
// as this host decides), and as it is elsewhere. Two paths are one file
// (as far as case goes) when their keys are equal.
host_string compared_name(host_string name, bool ignore_case = names_ignore_case());

// Whether names are put in one Unicode normal form here (composed_name);
// false in a build without a normalisation library, where they stay as
// their bytes are.
bool can_normalize_names();

// The name in Unicode's composed normal form (NFC), as names read back from
// disk are compared: a file system that decomposes names (HFS+) or a tree
// copied from one gives "ガ" as "カ" and a combining mark. A name that is
// not valid UTF-8 (or UTF-16), or where normalisation is not built in,
// stays as it is.
host_string composed_name(const host_string& name);

// The same in the decomposed form (NFD).
host_string decomposed_name(const host_string& name);

// Appends `prefix` and the byte as two upper-case hex digits ("%" gives %5C).
void append_byte_escape(std::string& out, std::string_view prefix, unsigned char b);

}  // namespace pelorin::platform
