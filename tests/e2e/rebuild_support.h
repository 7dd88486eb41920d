// What the rebuild's end-to-end tests share: an archive extracted into a
// directory, edited, packed again and extracted once more.
#pragma once

#include <cstdint>
#include <set>
#include <unistd.h>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/directory.h"

namespace pelorin::e2e {

// The files of a tree below `prefix`, with the prefix taken off.
inline tree below(const tree& files, const std::string& prefix) {
  tree out;
  for (const auto& [path, bytes] : files) {
    if (path.rfind(prefix, 0) == 0 && path.size() > prefix.size()) out[path.substr(prefix.size())] = bytes;
  }
  return out;
}

// The little-endian u32 at `at`.
// The lines --diff prints between two extracted trees, as a set: "A", "D"
// or "M", a tab and the path as the program shows it.
inline std::set<std::string> tree_changes(const tree& old_files, const tree& new_files) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : new_files) {
    const auto old = old_files.find(path);
    if (old == old_files.end()) {
      out.insert("A\t" + shown_path(path));
    } else if (old->second != bytes) {
      out.insert("M\t" + shown_path(path));
    }
  }
  for (const auto& [path, bytes] : old_files) {
    if (!new_files.count(path)) out.insert("D\t" + shown_path(path));
  }
  return out;
}

inline std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// A base archive beside the working directory (as ../b.ykc), extracted
// into D.
struct extracted_base {
  explicit extracted_base(sandbox& b, const std::string& archive) : box(b), bytes(archive) {
    write_file(box.root() + "/b.ykc", archive);
    first = box.run_args({"-o", "D", "../b.ykc"});
  }
  // Packs D again with the base (and `more` arguments) into new.ykc.
  result pack(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--create", "D", "-o", "new.ykc", "--base", "../b.ykc"};
    args.insert(args.end(), more.begin(), more.end());
    return box.run_args(args);
  }
  // Extracts new.ykc into E.
  result extract_new() {
    remove("E");
    return box.run_args({"-o", "E", "new.ykc"});
  }
  void put(const std::string& path, const std::string& data) { write_file(box.work() + "/D/" + path, data); }
  // Removes a file or a tree below the working directory.
  void remove(const std::string& path) {
    if (::unlink((box.work() + "/" + path).c_str()) != 0) testing::remove_tree(box.work() + "/" + path);
  }

  sandbox& box;
  std::string bytes;
  result first;  // the extraction of the base
};

}  // namespace pelorin::e2e
