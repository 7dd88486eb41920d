// Writes the fuzzer's seed inputs, one small archive per file, into the
// directory it is given (fuzz/corpus through the `fuzz_seeds` build target).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/archive_writer.h"

namespace {

using pelorin::testing::archive_writer;
using pelorin::testing::make_container;
using pelorin::testing::make_container_header;

const std::string disguised_png = std::string("\x89GNP\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string bmp = std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0", 14);

std::vector<std::pair<std::string, std::string>> seeds() {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const char* name, const archive_writer& a) { out.emplace_back(name, a.build()); };

  archive_writer plain;
  plain.add("readme.txt", "hello").add("empty.dat", "").add("a\\b/c.bin", "nested");
  add("plain", plain);

  archive_writer png;
  png.add("cg\\ev01.ykg", disguised_png).add("noext", disguised_png).add(".hidden", disguised_png);
  add("png", png);

  archive_writer sjis;
  sjis.add("\x95\x5C\\\x83\x5C\x83\x74\x83\x67.txt", "x").add("\x81/..", "y").add("bad\x80\xFD.txt", "z");
  add("shift_jis", sjis);

  archive_writer unsafe;
  unsafe.add("/moo", "1").add("..\\moo", "2").add("C:\\moo", "3").add("\\\\?\\C:\\moo", "4").add("", "5");
  unsafe.add(".", "6").add("dir\\", "7").add("a\\..\\..\\moo", "8");
  add("unsafe_names", unsafe);

  archive_writer containers;
  containers.add("cg\\both.ykg", make_container(disguised_png, bmp));
  containers.add("cg\\second.ykg", make_container("", "RIFF\0\0\0\0WAVEfmt "));
  containers.add("cg\\tga.ykg", make_container("x", std::string(4, 'x') + std::string("TRUEVISION-XFILE.\0", 18)));
  containers.add("cg\\overlap.ykg", make_container_header(56, 16, 56, 8) + disguised_png);
  containers.add("cg\\outside.ykg", make_container_header(0xFFFFFFF0, 0x20, 56, 1000) + "z");
  containers.add("cg\\short.ykg", "YKG000");
  add("containers", containers);

  archive_writer damaged;
  const auto name = damaged.put(std::string("x.txt\0", 6));
  const auto data = damaged.put("data");
  damaged.add_record({0xFFFFFFF0, 0x20, data, 4});
  damaged.add_record({name, 6, 0xFFFFFFFF, 1});
  damaged.add_record({name, 5000, data, 4});
  damaged.add_record({name, 6, data, 4});
  damaged.table_length(0xFFFFFFFF);
  add("damaged", damaged);

  archive_writer shared;
  const auto shared_name = shared.put(std::string("same\\x.ykg\0", 11));
  const auto shared_data = shared.put(make_container(disguised_png, disguised_png));
  for (int i = 0; i < 8; ++i) shared.add_record({shared_name, 11, shared_data, 56 + 32});
  add("shared_range", shared);

  archive_writer conflict;
  conflict.add("a", "file").add("a\\b", "needs a directory");
  add("conflict", conflict);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  for (const auto& [name, bytes] : seeds()) {
    const std::string path = std::string(argv[1]) + "/" + name + ".ykc";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
