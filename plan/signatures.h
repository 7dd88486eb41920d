// The byte signatures that name and repair outputs, in one place. (The
// container's own signature is part of its layout: archive/container.h.)
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pelorin {

using namespace std::string_view_literals;

// A PNG whose first four bytes are stored as 0x89 "GNP" and must be put back.
inline constexpr std::string_view disguised_png_signature = "\x89GNP"sv;
inline constexpr std::string_view png_signature = "\x89PNG"sv;

// One comparison of a suffix row: `bytes` at `position`, counted from the
// start of the block, or from its end when `from_end` is set.
struct signature_probe {
  std::uint32_t position;
  bool from_end;
  std::string_view bytes;
};

// A row of the suffix table. A block shorter than `min_size` is passed over;
// otherwise every non-empty probe must match.
struct suffix_row {
  std::uint32_t min_size;
  std::array<signature_probe, 2> probes;
  std::string_view suffix;
};

// Tried in order; the first row that matches names the suffix.
inline constexpr std::array<suffix_row, 10> suffix_rows = {{
    {2, {{{0, false, "BM"sv}, {}}}, ".bmp"sv},
    {4, {{{0, false, "\x89PNG"sv}, {}}}, ".png"sv},
    {4, {{{0, false, "\x8AMNG"sv}, {}}}, ".mng"sv},
    {10, {{{6, false, "JFIF"sv}, {}}}, ".jpg"sv},
    // The footer of a Truevision TGA 2.0 file; the dot and the zero byte
    // after these 16 bytes are not compared.
    {18, {{{18, true, "TRUEVISION-XFILE"sv}, {}}}, ".tga"sv},
    {3, {{{0, false, "DDS"sv}, {}}}, ".dds"sv},
    {4, {{{0, false, "OggS"sv}, {}}}, ".ogg"sv},
    {4, {{{0, false, "TIM2"sv}, {}}}, ".tm2"sv},
    {12, {{{0, false, "RIFF"sv}, {8, false, "WAVE"sv}}}, ".wav"sv},
    {12, {{{0, false, "RIFF"sv}, {8, false, "AVI"sv}}}, ".avi"sv},
}};

// How many leading and trailing bytes of a block the suffix rows look at.
inline constexpr std::uint32_t suffix_head_bytes = 12;
inline constexpr std::uint32_t suffix_tail_bytes = 18;

}  // namespace pelorin
