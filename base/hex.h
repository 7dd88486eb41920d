// Hex digits: the one table of them.
#pragma once

#include <string>

namespace pelorin {

inline constexpr char hex_digits_upper[] = "0123456789ABCDEF";
inline constexpr char hex_digits_lower[] = "0123456789abcdef";

// Appends the byte as two hex digits, upper-case unless asked otherwise.
inline void append_hex_byte(std::string& out, unsigned char b, bool upper = true) {
  const char* digits = upper ? hex_digits_upper : hex_digits_lower;
  const char pair[] = {digits[b >> 4], digits[b & 15]};
  out.append(pair, 2);
}

}  // namespace pelorin
