/*
 * Builds small archives in memory around an entry that holds up to two images behind a 56-byte
 * header, extracts them in a sandbox and compares the files written, the error text and the exit
 * status with what is expected. The first test goes through a table of sound, malformed and
 * overlapping containers, the second checks which suffix the second image gets, and the third lets
 * three records share the same stored bytes.
 */
#include <gtest/gtest.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

using testing::archive_writer;
using testing::make_container;
using testing::make_container_header;
using namespace std::string_literals;

// The field files leaves out after.txt, which the loop adds to the expected tree itself. Empty
// files therefore mean that the entry gives nothing, not even its directory cg/.
struct container_case {
  const char* what;
  std::string data;  // the data of the entry cg\ev.ykg
  tree files;
  std::string err;
  int status;
};

// Takes the string by value, so the caller's container stays intact and can serve several cases.
// The index is not checked: at must be below s.size().
std::string with_byte(std::string s, std::size_t at, char b) {
  s[at] = b;
  return s;
}

// The entry number is 0 because the loop adds cg\ev.ykg before after.txt. The message shows the
// name as stored, with its backslash.
const std::string outside_first = "Skipped entry 0 (cg\\ev.ykg): first image lies outside the entry\n";
const std::string outside_second = "Skipped entry 0 (cg\\ev.ykg): second image lies outside the entry\n";

TEST(ImageContainer, IsWrittenAsItsImages) {
  // 62 bytes: the header's 56 and two images of three. Cut to 55 it lacks one byte of a whole
  // header and is expected back as an ordinary file.
  const std::string small = make_container("one", "two");
  // make_container_header takes the first image's offset and length, then the second's, counted
  // from the start of the entry. With "two" after the header the entry has 59 bytes; 0xFFFFFFF0 +
  // 0x20 wraps to 0x10 in 32 bits, which would pass for a range inside it. With "one" there
  // instead, 56 + 4 = 60 is one byte too many.
  const container_case cases[] = {
      {"no images at all", make_container("", ""), {}, "", 0},
      {"only the second image", make_container("", bmp_bytes()), {{"cg/", ""}, {"cg/ev_m.bmp", bmp_bytes()}}, "", 0},
      {"a first image that is no disguised PNG keeps the entry's name",
       make_container("plain", ""),
       {{"cg/", ""}, {"cg/ev.ykg", "plain"}},
       "",
       0},
      {"a second image of unknown kind gets no suffix",
       make_container("", "\x01\x02\x03"),
       {{"cg/", ""}, {"cg/ev_m", "\x01\x02\x03"}},
       "",
       0},
      {"both images disguised",
       make_container(disguised_png("A"), disguised_png("B")),
       {{"cg/", ""}, {"cg/ev.png", png_bytes("A")}, {"cg/ev_m.png", png_bytes("B")}},
       "",
       0},
      {"another byte at offset 4 is no container", with_byte(small, 4, '1'),
       {{"cg/", ""}, {"cg/ev.ykg", with_byte(small, 4, '1')}}, "", 0},
      {"another byte at offset 5 is no container", with_byte(small, 5, 'x'),
       {{"cg/", ""}, {"cg/ev.ykg", with_byte(small, 5, 'x')}}, "", 0},
      {"shorter than the container header", small.substr(0, 55), {{"cg/", ""}, {"cg/ev.ykg", small.substr(0, 55)}},
       "", 0},
      {"first image past the end of the entry",
       make_container_header(56, 1000, 56, 3) + "two",
       {{"cg/", ""}, {"cg/ev_m", "two"}},
       outside_first,
       1},
      {"first image whose offset and length wrap",
       make_container_header(0xFFFFFFF0, 0x20, 56, 3) + "two",
       {{"cg/", ""}, {"cg/ev_m", "two"}},
       outside_first,
       1},
      {"second image one byte too long",
       make_container_header(56, 3, 56, 4) + "one",
       {{"cg/", ""}, {"cg/ev.ykg", "one"}},
       outside_second,
       1},
      // The second image covers the first's head and sees it repaired: in its
      // bytes and in the signature that names it.
      {"second image overlapping the first",
       make_container_header(56, 9, 56, 6) + disguised_png("12345"),
       {{"cg/", ""}, {"cg/ev.png", png_bytes("12345")}, {"cg/ev_m.png", png_bytes("12")}},
       "",
       0},
      {"an image that is the whole entry",
       make_container_header(0, 56, 0, 0),
       {{"cg/", ""}, {"cg/ev.ykg", make_container_header(0, 56, 0, 0)}},
       "",
       0},
      {"an image one byte longer than the entry",
       make_container_header(0, 57, 0, 0),
       {},
       outside_first,
       1},
      // Starting two bytes into the first image's signature, the second sees
      // the repaired bytes only where the two overlap.
      {"second image starting inside the first's repaired signature",
       make_container_header(56, 9, 58, 7) + disguised_png("12345"),
       {{"cg/", ""}, {"cg/ev.png", png_bytes("12345")}, {"cg/ev_m", "NG12345"}},
       "",
       0},
      {"second image inside the container header",
       make_container_header(0, 0, 0, 6),
       {{"cg/", ""}, {"cg/ev_m", "YKG000"}},
       "",
       0},
  };
  for (const container_case& c : cases) {
    archive_writer archive;
    // The second entry shows that a skipped image does not end the run: after.txt must be written
    // even where the status is 1.
    archive.add("cg\\ev.ykg", c.data).add("after.txt", "the walk goes on");
    tree expected = c.files;
    expected["after.txt"] = "the walk goes on";
    sandbox box;
    const result r = box.run(archive.build());
    // Compares the whole tree, so a file too many fails the case as well as a missing or wrong
    // one.
    EXPECT_EQ(r.files, expected) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// The suffix comes from the second image's own first and last bytes, which
// lie past the first bytes of the entry.
TEST(ImageContainer, SecondImageIsNamedByItsSignature) {
  // Long enough to keep the two ends of an image apart: the TGA case has its signature only in the
  // last 18 of 118 bytes.
  const std::string filler(100, '-');
  // The s suffix keeps the zero bytes inside a literal. Without it "\x00\x01\x02\x03" would become
  // an empty string and the BMP header would end after four bytes.
  const std::pair<std::string, const char*> cases[] = {
      {"BM\x36\x03\0\0"s + filler, "cg/ev_m.bmp"},
      {"\x89PNG\r\n\x1a\n" + filler, "cg/ev_m.png"},
      {"\x8AMNG\r\n\x1a\n" + filler, "cg/ev_m.mng"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF\0\1"s + filler, "cg/ev_m.jpg"},
      {filler + "TRUEVISION-XFILE.\0"s, "cg/ev_m.tga"},
      {"DDS |\0\0\0"s + filler, "cg/ev_m.dds"},
      {"OggS\0\2\0\0"s + filler, "cg/ev_m.ogg"},
      {"TIM2\4\0\1\0"s + filler, "cg/ev_m.tm2"},
      {"RIFF\x24\0\0\0WAVEfmt "s + filler, "cg/ev_m.wav"},
      {"RIFF\x24\0\0\0AVI LIST"s + filler, "cg/ev_m.avi"},
      {"\x00\x01\x02\x03"s + filler, "cg/ev_m"},
      // Repaired first, then named by what the repair gave.
      {disguised_png(filler), "cg/ev_m.png"},
  };
  for (const auto& [image, path] : cases) {
    archive_writer archive;
    archive.add("cg\\ev.ykg", make_container("", image));
    sandbox box;
    const result r = box.run(archive.build());
    // Only the disguised case starts with \x89GNP. Its first four bytes are expected back as
    // \x89PNG and the rest as stored; the other images must come out unchanged.
    const std::string written = image.rfind("\x89GNP", 0) == 0 ? "\x89PNG" + image.substr(4) : image;
    EXPECT_EQ(r.files, (tree{{"cg/", ""}, {path, written}})) << path;
    EXPECT_EQ(r.err, "") << path;
    EXPECT_EQ(r.status, 0) << path;
  }
}

TEST(ImageContainer, EntriesSharingBytesDoNotSeeEachOthersRepairs) {
  archive_writer archive;
  // 61 bytes: the header, four bytes of disguised signature and the "A" at offset 56.
  const std::string container = make_container(disguised_png("A"), "");
  const auto at = archive.put(container);
  const auto name_a = archive.put(std::string("a.ykg\0", 6));
  const auto name_b = archive.put(std::string("b.bin\0", 6));
  const auto name_c = archive.put(std::string("c.ykg\0", 6));
  const auto size = static_cast<std::uint32_t>(container.size());
  // The three records overlap on purpose. If the first one's repair were made in shared bytes,
  // b.bin would come out with a repaired signature.
  archive.add_record({name_a, 6, at, size});
  // One byte before the image: holds the disguised signature as stored.
  archive.add_record({name_b, 6, at + 55, size - 55});
  // The image itself, read again: repaired on its own account.
  archive.add_record({name_c, 6, at + 56, size - 56});
  sandbox box;
  const result r = box.run(archive.build());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // b.bin has 61 - 55 = 6 bytes: the header's last byte, which is zero, and the five of the image,
  // still disguised because they do not start the entry.
  EXPECT_EQ(r.files, (tree{{"a.png", png_bytes("A")},
                           {"b.bin", std::string(1, '\0') + disguised_png("A")},
                           {"c.png", png_bytes("A")}}));
}

}  // namespace
}  // namespace pelorin::e2e
