// Small blocks of data the end-to-end tests put into archives.
#pragma once

#include <string>

#include "tests/support/archive_writer.h"

namespace pelorin::e2e {

// A PNG's first bytes, and the same with the signature stored disguised.
inline std::string png_bytes(const std::string& body = "\r\n\x1a\nIHDR-and-the-rest") { return "\x89PNG" + body; }
inline std::string disguised_png(const std::string& body = "\r\n\x1a\nIHDR-and-the-rest") {
  return "\x89GNP" + body;
}
inline std::string bmp_bytes() { return std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0", 14) + "pixels"; }

// The small archive of the option table and the gallery: a plain entry, a
// disguised PNG in a directory, a container of two images, and an unsafe
// name, which every run skips with skipped_up.
inline std::string option_archive() {
  testing::archive_writer archive;
  archive.add("readme.txt", "hello");
  archive.add("bg\\sky.ykg", disguised_png("sky"));
  archive.add("cg\\ev.ykg", testing::make_container(disguised_png("ev"), bmp_bytes()));
  archive.add("..\\up.txt", "never");
  return archive.build();
}
inline const std::string skipped_up = "Skipped entry 3 (..\\up.txt): name has a .. component\n";

}  // namespace pelorin::e2e
