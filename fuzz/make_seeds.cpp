// Writes the fuzzers' seed inputs: one small archive per file for the
// extraction target into the first directory it is given (fuzz/corpus), and
// a base archive with the steps of a directory for the rebuild target into
// the second (fuzz/rebuild_corpus), through the `fuzz_seeds` build target.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/rebuild_input.h"
#include "tests/support/archive_writer.h"

namespace {

using pelorin::testing::archive_writer;
using pelorin::testing::make_container;
using pelorin::testing::make_container_header;

// The explicit length of 16 keeps the three zero bytes, at which a plain literal would end. These
// are a PNG's signature, with GNP where PNG belongs, and the start of its IHDR chunk.
const std::string disguised_png = std::string("\x89GNP\r\n\x1a\n\0\0\0\rIHDR", 16);
// A BMP file header alone, 14 bytes: its little-endian file size, 0x46 (70), and pixel offset,
// 0x36 (54), both point past what is there.
const std::string bmp = std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0", 14);

// The names are keys as well as file names: rebuild_seeds() picks its base archives by them
// through seed_archive(), so a seed renamed here must be renamed there too.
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
  // In Shift_JIS a character's second byte may be 0x5C, the backslash's own value: 95 5C and 83 5C
  // are one character each, and only the backslash between them separates components. In the other
  // names, 0x81 begins a two-byte character that "/" can't complete, and 0x80 and 0xFD begin none.
  sjis.add("\x95\x5C\\\x83\x5C\x83\x74\x83\x67.txt", "x").add("\x81/..", "y").add("bad\x80\xFD.txt", "z");
  add("shift_jis", sjis);

  archive_writer unsafe;
  unsafe.add("/moo", "1").add("..\\moo", "2").add("C:\\moo", "3").add("\\\\?\\C:\\moo", "4").add("", "5");
  // The last name descends before it climbs: its first ".." only cancels "a", and the second one
  // leaves the directory.
  unsafe.add(".", "6").add("dir\\", "7").add("a\\..\\..\\moo", "8");
  add("unsafe_names", unsafe);

  archive_writer containers;
  containers.add("cg\\both.ykg", make_container(disguised_png, bmp));
  containers.add("cg\\second.ykg", make_container("", "RIFF\0\0\0\0WAVEfmt "));
  // A TGA carries this signature at its very end, so the 18 bytes, closing zero included, have to
  // come last.
  containers.add("cg\\tga.ykg", make_container("x", std::string(4, 'x') + std::string("TRUEVISION-XFILE.\0", 18)));
  // Both ranges start at 56, right after the header: the first takes all 16 bytes, the second the
  // first 8 of them again.
  containers.add("cg\\overlap.ykg", make_container_header(56, 16, 56, 8) + disguised_png);
  // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which looks in range; the second range asks for
  // 1000 bytes where one is left.
  containers.add("cg\\outside.ykg", make_container_header(0xFFFFFFF0, 0x20, 56, 1000) + "z");
  containers.add("cg\\short.ykg", "YKG000");
  add("containers", containers);

  archive_writer damaged;
  const auto name = damaged.put(std::string("x.txt\0", 6));
  const auto data = damaged.put("data");
  // A record gives name offset and length, then data offset and length. This name range wraps in
  // 32 bits, the next record's data ends at exactly 2^32, and the third claims 5000 bytes for a
  // 6-byte name.
  damaged.add_record({0xFFFFFFF0, 0x20, data, 4});
  damaged.add_record({name, 6, 0xFFFFFFFF, 1});
  damaged.add_record({name, 5000, data, 4});
  damaged.add_record({name, 6, data, 4});
  damaged.table_length(0xFFFFFFFF);
  add("damaged", damaged);

  archive_writer shared;
  const auto shared_name = shared.put(std::string("same\\x.ykg\0", 11));
  const auto shared_data = shared.put(make_container(disguised_png, disguised_png));
  // Eight records with one name and one data range: 56 bytes of header and two 16-byte images, 88
  // in all.
  for (int i = 0; i < 8; ++i) shared.add_record({shared_name, 11, shared_data, 56 + 32});
  add("shared_range", shared);

  archive_writer conflict;
  // "a" would have to be a file for the first entry and a directory for the second.
  conflict.add("a", "file").add("a\\b", "needs a directory");
  add("conflict", conflict);
  return out;
}

// Builds every seed again on each call. An unknown name gives an empty archive rather than an
// error.
std::string seed_archive(const char* name) {
  for (const auto& [seed, bytes] : seeds()) {
    if (seed == name) return bytes;
  }
  return {};
}

using pelorin::fuzz::rebuild_input;
using pelorin::fuzz::tree_step;
namespace flag = pelorin::fuzz::flag;
namespace kind = pelorin::fuzz::step_kind;

// Base archives of the extraction seeds, with directories a modder or an
// attacker might hand the rebuild.
std::vector<std::pair<std::string, std::string>> rebuild_seeds() {
  std::vector<std::pair<std::string, std::string>> out;
  // The target makes the steps in the order listed, after any extraction, so they edit what the
  // base left there.
  auto add = [&](const char* name, std::uint8_t flags, const std::string& archive, std::vector<tree_step> steps) {
    out.emplace_back(name, pelorin::fuzz::encode(rebuild_input{flags, archive, std::move(steps)}));
  };
  const std::string plain = seed_archive("plain");
  add("edited", flag::extract_first, plain,
      {{kind::file, "readme.txt", "edited"}, {kind::file, "\xE6\x96\xB0\xE8\xA6\x8F.txt", "new"}, {kind::remove, "empty.dat", ""}});
  // New names that extraction would not give back.
  add("new_names", flag::extract_first, plain,
      {{kind::file, "%2E%2E%5C%2E%2E%5Cescape.txt", "1"}, {kind::file, "%5Cetc%5Cabs", "2"},
       {kind::file, "sub/\xC0\xAE\xC0\xAE", "3"}, {kind::file, "x\xC1\x9Cy.txt", "4"}, {kind::file, "a%00.txt", "5"},
       {kind::file, "nul\xC0\x80z.txt", "6"}, {kind::file, "%41.txt", "7"}, {kind::file, "A.txt", "8"},
       {kind::file, "aA.txt", "9"}, {kind::file, "a%41.txt", "10"}, {kind::file, "x%5Cy", "11"},
       {kind::file, "x/y", "12"}, {kind::file, "c:x.txt", "13"}, {kind::file, "%80%25.txt", "14"}});
  // Order matters: "a/b" can be removed only once it is empty, and a link can't be made over a
  // name that exists. The link at "a/b" climbs three levels from D/a, those at the top two from D,
  // to reach the same outside directory.
  add("links", flag::extract_first | flag::drop_missing, plain,
      {{kind::remove, "a/b/c.bin", ""}, {kind::remove, "a/b", ""}, {kind::symlink, "a/b", "../../../outside"},
       {kind::remove, "readme.txt", ""}, {kind::symlink, "readme.txt", "../../outside/secret.txt"},
       {kind::symlink, "new.txt", "../../outside/secret.txt"}, {kind::hard_link, "hard.txt", ""},
       {kind::symlink, "dangling", "/nonexistent"}});
  add("fifos", flag::extract_first, plain,
      {{kind::remove, "readme.txt", ""}, {kind::fifo, "readme.txt", ""}, {kind::fifo, "new.fifo", ""},
       {kind::file, "empty.dat", "changed"}});
  // B8 0B is 0x0BB8 little-endian, 3000 levels, exactly the target's cap; "bottom" goes into the
  // file at the lowest one.
  add("deep", flag::extract_first, plain, {{kind::deep, "d", std::string("\xB8\x0B", 2) + "bottom"}});
  add("archives_inside", flag::extract_first | flag::base_inside | flag::new_inside | flag::new_exists, plain,
      {{kind::file, "readme.txt", "edited"}});
  add("new_is_base", flag::extract_first | flag::new_is_base, plain, {{kind::file, "readme.txt", "edited"}});
  add("damaged", flag::extract_first, seed_archive("damaged"), {{kind::file, "x.txt", std::string(5000, 'x')}});
  add("containers", flag::extract_first, seed_archive("containers"),
      {{kind::file, "cg/both.png", "\x89PNG edited"}, {kind::file, "cg/both_m.bmp", ""},
       {kind::remove, "cg/second_m.wav", ""}, {kind::file, "cg/overlap.png", "\x89PNG"}});
  // The edited image belongs to data that all eight records share.
  add("shared_compact", flag::extract_first | flag::compact, seed_archive("shared_range"),
      {{kind::file, "same/x_m.png", "\x89PNG changed"}});
  add("conflict", flag::extract_first, seed_archive("conflict"), {{kind::file, "a", "edited"}, {kind::file, "new", "n"}});
  // No extract_first here: the base is six bytes long, and the directory holds just the new file.
  add("short_base", 0, "YKC001", {{kind::file, "new.txt", "new"}});
  add("no_base", flag::no_base, "",
      {{kind::file, "\xE8\xA1\xA8/\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88.txt", "sjis"}, {kind::file, "100%.txt", "p"},
       {kind::file, "%80.bin", "escape"}, {kind::file, "pic.png", "\x89GNP disguised"},
       {kind::file, "Thumbs.db", "left by the system"}, {kind::directory, "empty", ""}});
  return out;
}

bool write_seed(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is checked too, since buffered bytes may be written only then and a full disk may show
  // up only there.
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIRECTORY REBUILD_DIRECTORY\n", argv[0]);
    return 2;
  }
  for (const auto& [name, bytes] : seeds()) {
    if (!write_seed(std::string(argv[1]) + "/" + name + ".ykc", bytes)) return 1;
  }
  // No ".ykc" here: these files are encoded flags, archive and steps, not archives themselves.
  for (const auto& [name, bytes] : rebuild_seeds()) {
    if (!write_seed(std::string(argv[2]) + "/" + name, bytes)) return 1;
  }
  return 0;
}
