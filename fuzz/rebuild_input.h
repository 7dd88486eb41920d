// The rebuild fuzz target's input: a base archive and the steps that make
// the directory packed with it, written by fuzz/make_seeds.cpp and read by
// fuzz/fuzz_rebuild.cpp.
//
//   flags (1 byte), archive length (u32, little-endian), the archive, then
//   steps to the end: kind (1 byte), path length (1 byte), the path ('/'
//   between its components), data length (u16, little-endian), the data.
//
// An input that ends inside a step ends with the step before it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::fuzz {

namespace flag {
inline constexpr std::uint8_t compact = 1;       // --compact
inline constexpr std::uint8_t drop_missing = 2;  // --drop-missing
inline constexpr std::uint8_t extract_first = 4; // the directory starts as an extraction of the base
inline constexpr std::uint8_t base_inside = 8;   // the base lies inside the directory
inline constexpr std::uint8_t new_inside = 16;   // the new archive is written inside the directory
inline constexpr std::uint8_t new_exists = 32;   // an earlier new archive stands where it goes
inline constexpr std::uint8_t no_base = 64;      // the directory alone, without --base
inline constexpr std::uint8_t new_is_base = 128; // -o names the base under another spelling (with --base)
}  // namespace flag

namespace step_kind {
inline constexpr char file = 'f';       // a file holding the data
inline constexpr char directory = 'd';
inline constexpr char symlink = 'l';    // a symbolic link to the data
inline constexpr char hard_link = 'h';  // a hard link to a file outside the directory
inline constexpr char fifo = 'p';
inline constexpr char remove = 'x';     // a file, link or empty directory removed
inline constexpr char deep = 'r';       // the path's first component as a directory, as many
                                        // deep as the data's first two bytes say, a file at the bottom
}  // namespace step_kind

struct tree_step {
  char kind = step_kind::file;
  std::string path;
  std::string data;
};

struct rebuild_input {
  std::uint8_t flags = 0;
  std::string archive;
  std::vector<tree_step> steps;
};

inline std::string encode(const rebuild_input& in) {
  std::string out(1, static_cast<char>(in.flags));
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(in.archive.size(), 4);
  out += in.archive;
  for (const tree_step& s : in.steps) {
    out += s.kind;
    const std::string path = s.path.substr(0, 255);
    put(path.size(), 1);
    out += path;
    const std::string data = s.data.substr(0, 65535);
    put(data.size(), 2);
    out += data;
  }
  return out;
}

inline rebuild_input decode(std::string_view bytes) {
  rebuild_input in;
  std::size_t at = 0;
  const auto get = [&](int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    at += static_cast<std::size_t>(count);
    return v;
  };
  if (bytes.size() < 5) return in;
  in.flags = static_cast<std::uint8_t>(get(1));
  const std::uint64_t length = get(4);
  const std::size_t archive_size = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size() - at));
  in.archive = std::string(bytes.substr(at, archive_size));
  at += archive_size;
  while (bytes.size() - at >= 2) {
    tree_step s;
    s.kind = bytes[at++];
    const std::size_t path_size = static_cast<std::size_t>(get(1));
    if (bytes.size() - at < path_size + 2) break;
    s.path = std::string(bytes.substr(at, path_size));
    at += path_size;
    const std::size_t data_size = static_cast<std::size_t>(get(2));
    if (bytes.size() - at < data_size) break;
    s.data = std::string(bytes.substr(at, data_size));
    at += data_size;
    in.steps.push_back(std::move(s));
  }
  return in;
}

}  // namespace pelorin::fuzz
