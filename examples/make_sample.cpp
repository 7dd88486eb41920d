// Writes examples/sample.ykc, the small archive the README's quick start
// extracts. Run it through the `sample` build target.
#include <cstdio>
#include <string>

#include "tests/support/archive_writer.h"
#include "tests/support/pictures.h"

namespace {

using pelorin::testing::make_bmp;
using pelorin::testing::make_png;

// The same picture with its signature disguised, as the archive stores it.
std::string disguise(std::string png) {
  png.replace(0, 4, "\x89GNP", 4);
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.ykc\n", argv[0]);
    return 2;
  }
  pelorin::testing::archive_writer archive;
  archive.add("readme.txt", "A sample archive for pelorin.\n");
  // A picture stored with a disguised PNG signature: comes out as bg\sky.png.
  archive.add("bg\\sky.ykg", disguise(make_png(32, 24)));
  // A plain file in a subdirectory.
  archive.add("script/start.txt", "scene start\n");
  // A Shift-JIS name whose characters end in the byte 0x5C: the directory
  // 表 (0x95 0x5C) holding ソフト.txt (0x83 0x5C 0x83 0x74 0x83 0x67).
  archive.add("\x95\x5C\\\x83\x5C\x83\x74\x83\x67.txt", "Shift-JIS name\n");
  // An empty entry.
  archive.add("empty.dat", "");
  // An image container: a disguised PNG and a BMP, written as cg\title.png
  // and cg\title_m.bmp.
  archive.add("cg\\title.ykg", pelorin::testing::make_container(disguise(make_png(16, 16)), make_bmp(16, 16)));
  if (!archive.write(argv[1])) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
