// Writes the archives that the gallery's browser test and benchmark open:
//   hostile.ykc: names made to break out of a page, pictures, a container,
//     a sound, texts, a skipped entry, and documents that would run if
//     opened;
//   many.ykc: ENTRIES small texts (100,000 unless given) in 1,000
//     directories.
// Usage: make_gallery_archives DIR [ENTRIES]
// With --globs SEED COUNT instead, prints COUNT random patterns and paths
// as a JSON list of [pattern, path, ignore_case, whether -i takes the
// path], for the test to compare the page's filter with.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plan/selection.h"

#include "tests/support/archive_writer.h"
#include "tests/support/pictures.h"

namespace {

using pelorin::testing::put_u32le;

// A tenth of a second of 8-bit mono sound at 8 kHz.
std::string make_wav() {
  std::string samples;
  for (int i = 0; i < 800; ++i) samples += static_cast<char>(i % 16 < 8 ? 96 : 160);
  std::string wav = "RIFF";
  put_u32le(wav, static_cast<std::uint32_t>(36 + samples.size()));
  wav += "WAVEfmt ";
  put_u32le(wav, 16);
  wav += std::string("\x01\x00\x01\x00", 4);  // PCM, one channel
  put_u32le(wav, 8000);
  put_u32le(wav, 8000);
  wav += std::string("\x01\x00\x08\x00", 4);  // one byte a sample
  wav += "data";
  put_u32le(wav, static_cast<std::uint32_t>(samples.size()));
  return wav + samples;
}

std::string disguise(std::string png) {
  png.replace(0, 4, "\x89GNP", 4);
  return png;
}

int print_globs(unsigned seed, unsigned long count) {
  std::mt19937 random(seed);
  // Letters in both cases (A, full-width A, Greek alpha, Cyrillic Io, Roman one), a kanji,
  // the separators.
  const std::vector<std::string> letters = {"a", "A", "\xEF\xBC\xA1", "\xEF\xBD\x81", "\xCE\x91", "\xCE\xB1",
                                            "\xD0\x81", "\xD1\x91", "\xE2\x85\xA0", "\xE2\x85\xB0", "\xE8\xA1\xA8"};
  std::vector<std::string> pattern_pieces = {"/", "\\", "*", "**", "**/", "?", "."};
  std::vector<std::string> path_pieces = {"/", "/", "."};
  for (const std::string& letter : letters) {
    pattern_pieces.push_back(letter);
    path_pieces.push_back(letter);
  }
  const auto make = [&](const std::vector<std::string>& pieces) {
    std::string s;
    const unsigned length = random() % 7;
    for (unsigned k = 0; k < length; ++k) s += pieces[random() % pieces.size()];
    return s;
  };
  nlohmann::json out = nlohmann::json::array();
  for (unsigned long i = 0; i < count; ++i) {
    const std::string pattern = make(pattern_pieces);
    const std::string path = make(path_pieces);
    const bool ignore_case = random() % 2 == 0;
    out.push_back({pattern, path, ignore_case, pelorin::pattern_selects(pattern, path, ignore_case)});
  }
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--globs") == 0) {
    return print_globs(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), std::strtoul(argv[3], nullptr, 10));
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DIR [ENTRIES]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long many = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 100000;

  pelorin::testing::archive_writer hostile;
  hostile.add("<script>alert(1)</script>.png", pelorin::testing::make_png(20, 12));
  hostile.add("\"><img src=x onerror=alert(1)>", pelorin::testing::make_bmp(12, 12));
  hostile.add("javascript:alert(1).txt", "javascript:alert(1)\n");
  hostile.add("evil.txt", "</script><script>alert(1)</script><!--\n");
  hostile.add("cg\\pair.ykg", pelorin::testing::make_container(disguise(pelorin::testing::make_png(24, 16)),
                                                               pelorin::testing::make_bmp(16, 16)));
  hostile.add("se\\beep.wav", make_wav());
  // テキスト.txt holding 日本語 (CP932).
  hostile.add("\x83\x65\x83\x4c\x83\x58\x83\x67.txt", "\x93\xfa\x96\x7b\x8c\xea\n");
  hostile.add("..\\up.txt", "never written");
  // Documents a browser would run if the page opened them, and a picture
  // named like one.
  hostile.add("page.html", "<script>document.title = 'ran'</script>\n");
  hostile.add("drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>\n");
  hostile.add("picture.html", pelorin::testing::make_png(8, 8));
  if (!hostile.write(dir + "/hostile.ykc")) {
    std::perror("hostile.ykc");
    return 1;
  }

  pelorin::testing::archive_writer big;
  char name[64];
  for (long i = 0; i < many; ++i) {
    std::snprintf(name, sizeof name, "d%03ld\\%06ld.txt", i % 1000, i);
    big.add(name, std::string("entry ") + std::to_string(i) + "\n");
  }
  if (!big.write(dir + "/many.ykc")) {
    std::perror("many.ykc");
    return 1;
  }
  return 0;
}
