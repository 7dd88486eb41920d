// Texts that an editor saved as UTF-8 where extraction gave them in
// Shift-JIS: found while the files are compared, and stored as Shift-JIS
// again when the new archive is laid out, with --to-shift-jis.
#include "modes/rebuild_run.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/entry_data.h"
#include "plan/messages.h"
#include "plan/shift_jis_text.h"

namespace pelorin::rebuilding {
namespace {

constexpr std::size_t piece_size = 128 * 1024;

// Reads `count` bytes of the output `o` from `at`, as extraction wrote
// them: from `expected` when the walk handed them on, else from the base.
int read_output(archive_reader& base, const entry_report::output& o, const unsigned char* expected,
                std::uint64_t at, unsigned char* into, std::size_t count) {
  if (expected) {
    std::memcpy(into, expected + at, count);
    return 0;
  }
  if (int err = base.read(o.source + at, into, count)) return err;
  overlay_patches(o.patches, at, into, count);
  return 0;
}

// Feeds the file's bytes, a piece at a time, to `take`, which says whether
// to go on. Returns 0 or the read's error.
template <typename each>
int read_file_pieces(const platform::file& f, std::uint64_t size, std::vector<unsigned char>& buffer, each&& take) {
  buffer.resize(piece_size);
  for (std::uint64_t done = 0; done < size;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece_size));
    std::size_t got = 0;
    if (int err = f.read_at(done, buffer.data(), chunk, got)) return err;
    if (got == 0) return platform::error_file_shrank;
    if (!take(std::span<const unsigned char>(buffer.data(), got))) return 0;
    done += got;
  }
  return 0;
}

// Whether the stored bytes of `o` are Shift-JIS text with no UTF-8 of
// their own (a game that reads UTF-8 there wants it). Returns 0 or the
// base's read error.
int stored_as_shift_jis(archive_reader& base, const entry_report::output& o, const unsigned char* expected,
                        std::vector<unsigned char>& buffer, bool& shift_jis) {
  text_kind stored;
  buffer.resize(piece_size);
  for (std::uint64_t done = 0; done < o.size && stored.may_be_shift_jis();) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(o.size - done, piece_size));
    if (int err = read_output(base, o, expected, done, buffer.data(), chunk)) return err;
    stored.feed(std::span<const unsigned char>(buffer.data(), chunk));
    done += chunk;
  }
  shift_jis = stored.shift_jis() && !stored.utf8_beyond_ascii();
  return 0;
}

// Converted, whether the file is the stored bytes again (an editor that
// only changed the encoding), or why it does not convert. Returns 0 or the
// error of a read, of the base where `archive_failed`.
int converts_back(archive_reader& base, const entry_report::output& o, const unsigned char* expected,
                  const platform::file& f, std::uint64_t size, std::vector<unsigned char>& buffer, text_edit& found,
                  bool& archive_failed) {
  shift_jis_encoder encoder;
  std::string converted;
  std::vector<unsigned char> stored_piece;
  std::uint64_t at = 0;
  bool same = true, converts = true;
  int base_error = 0;
  if (int err = read_file_pieces(f, size, buffer, [&](std::span<const unsigned char> piece) {
        converted.clear();
        converts = encoder.feed(piece, converted);
        if (!converts) return false;
        if (same && at + converted.size() <= o.size) {
          stored_piece.resize(converted.size());
          if ((base_error = read_output(base, o, expected, at, stored_piece.data(), converted.size())) != 0) return false;
          same = std::memcmp(stored_piece.data(), converted.data(), converted.size()) == 0;
        } else {
          same = false;
        }
        at += converted.size();
        return true;
      })) {
    return err;
  }
  if (base_error != 0) {
    archive_failed = true;
    return base_error;
  }
  if (!converts || !encoder.finish()) {
    found.refusal = encoder.failure_text();
    return 0;
  }
  found.same_once_converted = same && at == o.size;
  return 0;
}

}  // namespace

std::string utf8_text_message(const host_string& path) {
  const std::string shown = printable_text(platform::to_utf8(path));
  return shown + " was Shift-JIS and is now UTF-8: the game reads it as garbage; --to-shift-jis stores it as Shift-JIS\n";
}

int look_at_text(archive_reader& base, const entry_report::output& o, const unsigned char* expected,
                 const platform::file& f, std::uint64_t size, bool convert, text_edit& found, bool& archive_failed) {
  archive_failed = false;
  found = {};
  std::vector<unsigned char> buffer;
  text_kind edit;
  if (int err = read_file_pieces(f, size, buffer, [&](std::span<const unsigned char> piece) {
        edit.feed(piece);
        return edit.may_be_utf8();
      })) {
    return err;
  }
  if (!edit.utf8_beyond_ascii()) return 0;
  bool shift_jis = false;
  if (int err = stored_as_shift_jis(base, o, expected, buffer, shift_jis)) {
    archive_failed = true;
    return err;
  }
  if (!shift_jis) return 0;
  found.utf8_of_shift_jis = true;
  return convert ? converts_back(base, o, expected, f, size, buffer, found, archive_failed) : 0;
}

bool append_as_shift_jis(archive_builder& out, const platform::file& f, const host_string& path, std::uint64_t size) {
  shift_jis_encoder encoder;
  std::vector<unsigned char> buffer;
  std::string converted;
  bool converts = true;
  const int err = read_file_pieces(f, size, buffer, [&](std::span<const unsigned char> piece) {
    converted.clear();
    converts = encoder.feed(piece, converted);
    out.append(converted.data(), converted.size());
    return converts && !out.failed();
  });
  if (err != 0) {
    out.read_failed(path, err);
    return true;
  }
  return converts && encoder.finish();
}

std::string changed_while_packed_message(const host_string& path) {
  return "Could not read " + printable_text(platform::to_utf8(path)) + " (it changed while it was being packed)\n";
}

}  // namespace pelorin::rebuilding
