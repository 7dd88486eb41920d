// Every message the program prints, each format owned by one function.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

// An entry name (CP932 bytes) as UTF-8 for a terminal: characters that are
// not printable, and bytes that are not CP932, appear as \xNN.
std::string printable_entry_name(std::string_view name);

// A host path or other UTF-8 text with its control characters as \xNN.
std::string printable_text(std::string_view text);

// The run's messages and what they mean for its exit status.
class diagnostics {
 public:
  explicit diagnostics(std::FILE* out) : out_(out) {}

  void banner_and_usage(const char* program);

  // The walk goes on after these; the run ends with status 1.
  void archive_too_short(std::string_view archive_path);
  void table_past_end(std::string_view archive_path, std::uint64_t declared, std::uint64_t inside);
  void skipped(std::uint32_t index, std::optional<std::string_view> entry_name, std::string_view reason);

  // The entry is written, somewhere other than its name says.
  void renamed(std::uint32_t index, std::string_view entry_name, std::string_view host_path,
               std::string_view reason);

  // The run stops after these.
  void could_not_open(std::string_view path, int err);
  void could_not_write(std::string_view path, int err);
  void could_not_read(std::string_view path, int err);

  bool damaged() const { return damaged_; }

 private:
  void print(const std::string& line);

  std::FILE* out_;
  bool damaged_ = false;
};

}  // namespace pelorin
