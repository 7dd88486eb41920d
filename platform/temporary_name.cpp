/*
 * Builds and takes apart the names of temporaries, so that a leftover can be traced to its host
 * and process. temporary_stem() and parse_temporary_name() share one layout and must change
 * together; the parser also expects the counter that follows the stem. The other functions turn
 * letter case and read two settings from the environment.
 */
#include "platform/temporary_name.h"

#include <cstdlib>

#include "base/hex.h"
#include "platform/file.h"

namespace pelorin::platform {

std::uint32_t host_key(std::string_view host_name) {
  std::uint32_t key = 2166136261u;  // FNV-1a
  // Multiplied modulo 2^32, in 64 bits so that nothing wraps.
  for (const char c : host_name) {
    // The cast to unsigned char keeps a byte above 0x7F from being sign-extended, so the key is
    // the same whether char is signed or not.
    key = static_cast<std::uint32_t>((std::uint64_t{key ^ static_cast<unsigned char>(c)} * 16777619u) & 0xFFFFFFFFu);
  }
  return key;
}

std::string temporary_stem(std::uint32_t host, std::uint64_t process) {
  std::string stem(temporary_prefix);
  // Highest byte first, leading zeros kept: the parser counts on exactly eight digits.
  for (int shift = 24; shift >= 0; shift -= 8) append_hex_byte(stem, static_cast<unsigned char>(host >> shift), false);
  stem += '-';
  stem += std::to_string(process);
  stem += '-';
  return stem;
}

namespace {

// Reads decimal digits (at least one, at most 19) at `at`.
bool read_number(std::string_view text, std::size_t& at, std::uint64_t& out) {
  const std::size_t start = at;
  out = 0;
  while (at < text.size() && at - start < 19 && text[at] >= '0' && text[at] <= '9') {
    out = out * 10 + static_cast<std::uint64_t>(text[at++] - '0');
  }
  // A digit here means the loop stopped at its limit of 19, which keeps out below 2^64: a longer
  // number is refused, not cut.
  return at > start && (at == text.size() || text[at] < '0' || text[at] > '9');
}

}  // namespace

bool parse_temporary_name(std::string_view name, temporary_owner& owner) {
  if (name.substr(0, temporary_prefix.size()) != temporary_prefix) return false;
  std::size_t at = temporary_prefix.size();
  // Checked before the loop, so that its indexing stays inside the name.
  if (name.size() < at + 9 || name[at + 8] != '-') return false;
  std::uint32_t host = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = name[at + i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    host = (host << 4) | static_cast<std::uint32_t>(digit);
  }
  at += 9;
  std::uint64_t process = 0, counter = 0;
  if (!read_number(name, at, process) || at >= name.size() || name[at++] != '-') return false;
  if (!read_number(name, at, counter) || at != name.size()) return false;
  // Set only once the whole name has matched; on false the caller's owner is unchanged.
  owner = {host, process};
  return true;
}

std::string with_case_turned(std::string_view name) {
  std::string out(name);
  bool turned = false;
  for (char& c : out) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // ASCII cases differ in this one bit: 'A' (0x41) becomes 'a' (0x61), and back.
      c = static_cast<char>(c ^ 0x20);
      turned = true;
    }
  }
  return turned ? out : std::string();
}

namespace {

int forced_answer(const char* variable) {
  const char* forced = std::getenv(variable);
  // Unset and empty both mean no answer; "0" means no, and any other text yes.
  if (!forced || !*forced) return -1;
  return std::string_view(forced) == "0" ? 0 : 1;
}

}  // namespace

int forced_letter_case() { return forced_answer("PELORIN_NAMES_IGNORE_CASE"); }
int forced_normalization() { return forced_answer("PELORIN_NAMES_IGNORE_NORMALIZATION"); }

bool is_temporary_name(const host_string& name) {
  const std::string utf8 = to_utf8(name);
  // Only the prefix counts, so the unfinished mark passes here, though parse_temporary_name()
  // refuses it.
  return utf8.compare(0, temporary_prefix.size(), temporary_prefix) == 0;
}

}  // namespace pelorin::platform
