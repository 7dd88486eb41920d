// Small blocks of data the end-to-end tests put into archives.
#pragma once

#include <string>

namespace pelorin::e2e {

// A PNG's first bytes, and the same with the signature stored disguised.
inline std::string png_bytes(const std::string& body = "\r\n\x1a\nIHDR-and-the-rest") { return "\x89PNG" + body; }
inline std::string disguised_png(const std::string& body = "\r\n\x1a\nIHDR-and-the-rest") {
  return "\x89GNP" + body;
}
inline std::string bmp_bytes() { return std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0", 14) + "pixels"; }

}  // namespace pelorin::e2e
