// Where extraction puts its outputs, in table order, as the destination
// tells paths apart: the last output at each path, and the directories made
// along them. Extraction stops at the first output that meets an earlier
// one the other way round: it needs a directory where an earlier output is
// a file, or is a file where an earlier output made a directory. The
// output plan orders the outputs by it; the rebuild asks it what
// extraction of its base wrote, and where that stopped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plan/path_table.h"
#include "platform/file.h"

namespace pelorin {

class extraction_paths {
 public:
  // Paths that differ only in letter case are one where `ignore_case`;
  // so are paths that differ only in their Unicode normal form where
  // `ignore_normalization`.
  extraction_paths(bool ignore_case, bool ignore_normalization)
      : ignore_case_(ignore_case), ignore_normalization_(ignore_normalization) {}

  // Makes room for the paths of this many outputs at once.
  void expect(std::size_t outputs) { table_.expect(outputs); }

  // What adding one output found.
  struct placed {
    // It meets an earlier output the other way round: extraction stops at it.
    bool meets = false;
    // An earlier output has its path: the last one's index.
    bool again = false;
    std::uint32_t last = 0;
    // The key of the directory it goes in (of the destination itself for
    // an output at its top).
    std::uint64_t directory = 0;
  };
  // Records output `index` at `path` (components joined by the host's
  // separator), and the directories along it.
  placed add(const platform::host_string& path, std::uint32_t index);

  // Whether an output at `path` would meet one added so far.
  bool meets(const platform::host_string& path) const;
  // The last output added at `path`, where there is one.
  bool last_at(const platform::host_string& path, std::uint32_t& index) const;

 private:
  // Folds `path` as the destination compares it, calling
  // `each_directory(key)` for each directory along it, in order; returns
  // the path's own key.
  template <class Each>
  std::uint64_t fold(const platform::host_string& path, Each each_directory) const;

  const bool ignore_case_;
  const bool ignore_normalization_;
  path_table table_;
};

// What extraction of a whole archive writes, output by output in table
// order: the paths of every output before the one it stops at (nothing of
// which is written), and where that is. The rebuild asks it of its base.
class extracted_outputs {
 public:
  extracted_outputs(bool ignore_case, bool ignore_normalization) : paths_(ignore_case, ignore_normalization) {}
  void expect(std::size_t outputs) { paths_.expect(outputs); }

  // Output number `ordinal` (among all the archive's, in table order) of
  // entry `entry`, at `path`: written, unless extraction stopped at it or
  // before. True where it is written over an earlier output.
  bool add(const platform::host_string& path, std::uint64_t ordinal, std::uint32_t entry);

  // Whether extraction stops before its end, and at which entry.
  bool stops() const { return reached_ != UINT64_MAX; }
  std::uint32_t stopping_entry() const { return stopping_entry_; }

  // Whether output `ordinal` at `path` is written; `last` is the last
  // output written at its path (itself where it is the file extraction
  // leaves there).
  bool written(const platform::host_string& path, std::uint64_t ordinal, std::uint32_t& last) const {
    return ordinal < reached_ && paths_.last_at(path, last);
  }
  // Whether it is the file extraction leaves at its path.
  bool leaves(const platform::host_string& path, std::uint64_t ordinal) const {
    std::uint32_t last = 0;
    return written(path, ordinal, last) && last == ordinal;
  }
  // As extraction_paths asks them, of the outputs written.
  bool last_at(const platform::host_string& path, std::uint32_t& index) const { return paths_.last_at(path, index); }
  bool meets(const platform::host_string& path) const { return paths_.meets(path); }

 private:
  extraction_paths paths_;
  std::uint64_t reached_ = UINT64_MAX;  // the first output not written
  std::uint32_t stopping_entry_ = 0;
};

}  // namespace pelorin
