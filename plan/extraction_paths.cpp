#include "plan/extraction_paths.h"

#include <string>
#include <string_view>
#include <type_traits>

#include "base/utf8.h"
#include "platform/host_name.h"

namespace pelorin {

template <class Each>
std::uint64_t extraction_paths::fold(const platform::host_string& path, Each each_directory) const {
#if !defined(_WIN32)
  // Where neither letter case nor normal forms are folded, the folded path
  // is the path itself: each character is spelled as it was, and a byte
  // that is no character stays itself.
  if (!ignore_case_ && !ignore_normalization_) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == platform::host_separator) each_directory(path_key(std::string_view(path.data(), i)));
    }
    return path_key(path);
  }
#endif
  const platform::host_string composed = ignore_normalization_ ? platform::composed_name(path) : platform::host_string();
  const platform::host_string& p = ignore_normalization_ ? composed : path;
  std::string folded;
  folded.reserve(p.size());
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == platform::host_separator) each_directory(path_key(folded));
    const auto unit = static_cast<std::make_unsigned_t<platform::host_string::value_type>>(p[i]);
    if (unit < 0x80) {
      folded += static_cast<char>(ignore_case_ ? platform::fold_case(unit) : unit);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = platform::next_code_point(p, i);
#if !defined(_WIN32)
    // A byte that is no whole character stays itself: it is not the
    // character of its value, which UTF-8 spells in two bytes.
    if (i - start == 1) {
      folded += static_cast<char>(unit);
      continue;
    }
#else
    (void)start;
#endif
    append_utf8(folded, ignore_case_ ? platform::fold_case(c) : c);
  }
  return path_key(folded);
}

extraction_paths::placed extraction_paths::add(const platform::host_string& path, std::uint32_t index) {
  placed out;
  out.directory = path_key({});
  // One pass over the path gives the key of each directory along it and,
  // at the end, the file's own.
  const std::uint64_t key = fold(path, [&](std::uint64_t directory) {
    std::uint32_t file = 0;
    if (table_.find_file(directory, file)) out.meets = true;  // a directory where a file was written
    table_.add_directory(directory);
    out.directory = directory;
  });
  if (table_.has_directory(key)) out.meets = true;  // a file where a directory was made
  out.again = table_.find_file(key, out.last);
  table_.set_file(key, index);
  return out;
}

bool extraction_paths::meets(const platform::host_string& path) const {
  bool meets = false;
  const std::uint64_t key = fold(path, [&](std::uint64_t directory) {
    std::uint32_t file = 0;
    meets = meets || table_.find_file(directory, file);
  });
  return meets || table_.has_directory(key);
}

bool extraction_paths::last_at(const platform::host_string& path, std::uint32_t& index) const {
  return table_.find_file(fold(path, [](std::uint64_t) {}), index);
}

bool extracted_outputs::add(const platform::host_string& path, std::uint64_t ordinal, std::uint32_t entry) {
  if (ordinal >= reached_) return false;
  // Nothing of the output that stops extraction is written.
  if (paths_.meets(path)) {
    reached_ = ordinal;
    stopping_entry_ = entry;
    return false;
  }
  return paths_.add(path, static_cast<std::uint32_t>(ordinal)).again;
}

}  // namespace pelorin
