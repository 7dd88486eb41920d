// The output writer: one block of bytes and an entry name become a file under
// the current directory. write_output() decides the file (its name, its
// directories, its bytes) and adds it to the plan; plan_writer (write_plan.h)
// writes it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "output/naming.h"
#include "output/plan.h"
#include "platform/files.h"

namespace pelorin {

// What became of one output, or of one entry.
enum class outcome {
  written,  // planned (or, for a job, complete on disk)
  skipped,  // reported; the walk goes on
  stop,     // reported; the run ends here with status 255
};

// The archive being read.
struct archive_source {
  int fd = -1;
  platform::host_string path;  // as given on the command line, for messages
  std::uint64_t size = 0;
};

// One entry's data: a range of the archive plus the bytes rewritten in it.
// The data is read only where it is looked at and copied straight from the
// archive to the output; a rewrite stays in memory with the block, so what is
// rewritten through one view is seen by every later view of the same block.
class data_block {
 public:
  data_block(const archive_source& archive, std::uint64_t offset, std::uint32_t size)
      : archive_(&archive), offset_(offset), size_(size) {}

  std::uint32_t size() const { return size_; }
  std::uint64_t offset() const { return offset_; }  // in the archive
  const archive_source& archive() const { return *archive_; }

  // Reads out.size() bytes from position `at` of the block, rewrites applied.
  // The caller keeps the range inside the block. Returns 0, or an errno value.
  // The first bytes, which every entry looks at, are read from the archive
  // once and kept.
  int read(std::uint32_t at, std::span<unsigned char> out) const;

  // Replaces the four bytes at `at`; the caller keeps them inside the block.
  void rewrite(std::uint32_t at, const std::array<unsigned char, 4>& bytes);

  // The rewrites that fall inside [start, start + size), relative to start.
  void rewrites_within(std::uint32_t start, std::uint32_t size, write_job& job) const;

 private:
  struct rewrite_at {
    std::uint32_t at;
    std::array<unsigned char, 4> bytes;
  };
  const archive_source* archive_;
  std::uint64_t offset_;
  std::uint32_t size_;
  std::vector<rewrite_at> rewrites_;  // two at most: one per image
  static constexpr std::uint32_t kept_head_size = 64;
  mutable std::array<unsigned char, kept_head_size> head_{};
  mutable bool head_kept_ = false;
};

// A range of a block: the whole of a plain entry, or one image of a container.
struct block_view {
  data_block* block;
  std::uint32_t start;
  std::uint32_t size;
};

// What the writer keeps while the archive is walked.
struct output_context {
  output_plan plan;
  std::uint32_t entry_index = 0;  // the entry being planned, for messages
};

// Repairs a disguised PNG signature in place, names the output by `role` and
// plans the file with its directories.
outcome write_output(block_view data, const std::string& entry_name, output_role role, output_context& ctx);

// Opens a file; on failure sets `failure` to the message and returns -1, and
// the caller stops the run.
int open_or_exit(const platform::host_string& path, int flags, int mode, std::string& failure);

}  // namespace pelorin
