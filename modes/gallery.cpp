#include "modes/gallery.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/path_text.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "status/exit_status.h"
#include "modes/json_text.h"
#include "modes/listing.h"
#include "plan/messages.h"
#include "platform/host_name.h"
#include "modes/gallery_html.h"  // made from modes/gallery.html at build time

namespace pelorin {
namespace {

using platform::host_string;

// Where the template takes the page's policy and its data.
constexpr std::string_view policy_mark = "@PELORIN_POLICY@";
constexpr std::string_view data_mark = "@PELORIN_DATA@";

// How much of the records of passed-over files waits before it goes into
// the page as a block.
constexpr std::size_t passed_over_block = 64 * 1024;

std::string_view page_template() {
  return {reinterpret_cast<const char*>(gallery_html), sizeof gallery_html};
}

// The text between the first `open` after `from` and the `close` after it.
std::string_view inside(std::string_view text, std::string_view open, std::string_view close, std::size_t from = 0) {
  const std::size_t start = text.find(open, from);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return {};
  return text.substr(start + open.size(), end - start - open.size());
}

// The page may show pictures and play sounds from the disk, run its own
// script and use its own style, and nothing else: no network, no other
// script, no form, no frame.
std::string page_policy() {
  const std::string_view page = page_template();
  const std::size_t data = page.find(data_mark);
  const std::string_view style = inside(page, "<style>", "</style>");
  const std::string_view script = inside(page, "<script>", "</script>", data == std::string_view::npos ? 0 : data);
  return "default-src 'none'; img-src file:; media-src file:; style-src 'sha256-" +
         sha256_base64(style) + "'; script-src 'sha256-" + sha256_base64(script) +
         "'; base-uri 'none'; form-action 'none'";
}

// The page is not written, since an entry's file has its path; the run
// ends with status 1.
std::string gallery_left_out_message(const platform::host_string& page, std::uint32_t index,
                                     std::string_view entry_name) {
  return "Left out the gallery " + printable_text(platform::to_utf8(page)) + ": entry " + std::to_string(index) + " (" +
         printable_entry_name(entry_name) + ") is written there\n";
}

bool is_separator(host_string::value_type c) {
#if defined(_WIN32)
  return c == L'\\' || c == L'/';
#else
  return c == '/';
#endif
}

std::vector<host_string> components_of(const host_string& path) { return path_components(path, is_separator); }

// Whether two components of absolute paths name the same directory (on
// Windows, as its file systems compare names, letter case aside).
bool same_component(const host_string& a, const host_string& b) {
  return platform::compared_name(a) == platform::compared_name(b);
}

bool starts_with(std::span<const unsigned char> head, std::string_view signature, std::size_t at = 0) {
  return head.size() >= at + signature.size() &&
         std::equal(signature.begin(), signature.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char s, unsigned char h) { return static_cast<unsigned char>(s) == h; });
}

// The first bytes of an output as written: the archive's, with its
// patches over them.
int read_head(const archive_source& archive, const entry_report::output& output, std::vector<unsigned char>& head) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(output.size, view_head_bytes));
  head.resize(want);
  if (want == 0) return 0;
  if (output.source > archive.size || archive.size - output.source < want) return platform::error_file_shrank;
  if (int e = read_exact(archive, output.source, head.data(), want)) return e;
  overlay_patches(output.patches, 0, head.data(), want);
  return 0;
}

// What a tile shows of a text: its first line that holds more than white
// space, decoded, without the white space around it, and cut after
// line_characters characters.
std::string first_line_of(const std::vector<unsigned char>& head) {
  std::string line;
  std::size_t kept = 0;  // the bytes of `line` up to its last character that is not white space
  unsigned characters = 0;
  for (std::size_t at = 0; at < head.size() && characters < text_line_characters;) {
    const platform::cp932_char c = platform::decode_cp932(head.data() + at, head.size() - at);
    if (c.length == 0) break;
    at += c.length;
    const bool space = c.code == ' ' || c.code == '\t' || c.code == '\f' || c.code == 0x3000;
    if (c.code == '\n' || c.code == '\r') {
      if (!line.empty()) break;
      continue;
    }
    if (space && line.empty()) continue;
    append_utf8(line, c.code);
    ++characters;
    if (!space) kept = line.size();
  }
  line.resize(kept);
  return line;
}

std::string base64_of(std::string_view bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

const char* type_name(view_type type) {
  switch (type) {
    case view_type::picture: return "picture";
    case view_type::sound: return "sound";
    case view_type::text: return "text";
    case view_type::file: break;
  }
  return "file";
}

// The JSON text of a string.
std::string json_string(const std::string& text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace

std::string script_safe_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string sha256_base64(std::string_view bytes) {
  const sha256_digest digest = sha256(bytes);
  return base64_of(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string link_of(const host_string& relative_path) {
  std::string link;
  for (const host_string& component : components_of(relative_path)) {
    if (component.empty() || component == host_string(1, '.') || component == host_string(2, '.')) return {};
    if (!link.empty()) link += '/';
    for (unsigned char c : platform::to_utf8(component)) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        link += static_cast<char>(c);
      } else {
        link += '%';
        append_hex_byte(link, c);
      }
    }
  }
  return link;
}

bool link_between(const host_string& page_directory, const host_string& destination, std::string& link) {
  std::vector<host_string> from = components_of(page_directory);
  std::vector<host_string> to = components_of(destination);
  // A trailing separator names the same directory.
  if (from.size() > 1 && from.back().empty()) from.pop_back();
  if (to.size() > 1 && to.back().empty()) to.pop_back();
  if (from.empty() || to.empty() || !same_component(from[0], to[0])) return false;
#if defined(_WIN32)
  // \\server\share: the share is part of the root.
  if (from[0].empty() && from.size() > 3 && from[1].empty()) {
    if (to.size() < 4 || !to[1].empty() || !same_component(from[2], to[2]) || !same_component(from[3], to[3])) {
      return false;
    }
  }
#endif
  std::size_t common = 1;
  while (common < from.size() && common < to.size() && same_component(from[common], to[common])) ++common;
  link.clear();
  for (std::size_t k = common; k < from.size(); ++k) {
    if (!from[k].empty()) link += "../";
  }
  host_string rest;
  for (std::size_t k = common; k < to.size(); ++k) {
    if (to[k].empty()) continue;
    if (!rest.empty()) rest += platform::host_separator;
    rest += to[k];
  }
  if (!rest.empty()) {
    const std::string down = link_of(rest);
    if (down.empty()) return false;
    link += down + '/';
  }
  return true;
}

bool opens_inert(const host_string& path) {
  static constexpr std::string_view inert[] = {"png", "jpg", "jpeg", "gif", "bmp", "webp",
                                               "ogg", "oga", "wav", "mp3", "txt"};
  std::size_t dot = path.size();
  while (dot > 0 && path[dot - 1] != '.' && !is_separator(path[dot - 1])) --dot;
  if (dot == 0 || path[dot - 1] != '.') return false;
  const host_string suffix = path.substr(dot);
  return std::any_of(std::begin(inert), std::end(inert), [&](std::string_view known) {
    return suffix.size() == known.size() &&
           std::equal(known.begin(), known.end(), suffix.begin(), [](char k, host_string::value_type c) {
             return c == static_cast<host_string::value_type>(k) ||
                    (c >= 'A' && c <= 'Z' && c + ('a' - 'A') == static_cast<host_string::value_type>(k));
           });
  });
}

view_type view_type_of(std::span<const unsigned char> head, std::uint64_t size) {
  if (starts_with(head, "\x89PNG\r\n\x1a\n") || starts_with(head, "\xFF\xD8\xFF") || starts_with(head, "GIF87a") ||
      starts_with(head, "GIF89a")) {
    return view_type::picture;
  }
  // "BM" with the size of a header that browsers read after it.
  if (starts_with(head, "BM") && head.size() >= 18) {
    const std::uint32_t header = head[14] | head[15] << 8 | static_cast<std::uint32_t>(head[16]) << 16 |
                                 static_cast<std::uint32_t>(head[17]) << 24;
    if (header == 12 || header == 40 || header == 52 || header == 56 || header == 108 || header == 124) {
      return view_type::picture;
    }
  }
  if (starts_with(head, "OggS") || (starts_with(head, "RIFF") && starts_with(head, "WAVE", 8))) {
    return view_type::sound;
  }
  if (size == 0) return view_type::file;
  // Text: CP932 characters and the white space of text, up to where the
  // head was cut.
  std::size_t at = 0;
  while (at < head.size()) {
    const platform::cp932_char c = platform::decode_cp932(head.data() + at, head.size() - at);
    if (c.length == 0) {
      // A lead byte whose second byte lies past the head.
      const bool cut = at + 1 == head.size() && head.size() < size;
      return cut ? view_type::text : view_type::file;
    }
    if (c.code < 0x20 && c.code != '\t' && c.code != '\n' && c.code != '\r' && c.code != '\f') return view_type::file;
    if (c.code == 0x7F) return view_type::file;
    at += c.length;
  }
  return view_type::text;
}

namespace {

// Each name as the host compares names.
std::vector<host_string> compared(std::vector<host_string> names) {
  for (host_string& name : names) name = platform::compared_name(name);
  return names;
}

// Whether one list of names begins with the other.
bool prefix_related(const std::vector<host_string>& a, const std::vector<host_string>& b) {
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin());
}

}  // namespace

int gallery_page::place_of(const host_string& directory, place& out) {
  out.missing.clear();
  host_string prefix = directory;
  std::vector<host_string> below;  // last first
  for (;;) {
    const int e = platform::directory::open_destination(prefix.empty() ? host_string(1, '.') : prefix, out.at);
    if (e == 0) break;
    if (e != ENOENT) return e;
    while (prefix.size() > 1 && is_separator(prefix.back())) prefix.pop_back();
    std::size_t slash = host_string::npos;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (is_separator(prefix[i])) slash = i;
    }
    if (slash == host_string::npos) {
      if (prefix.empty() || prefix == host_string(1, '.')) return ENOENT;
      below.push_back(prefix);
      prefix = host_string(1, '.');
    } else {
      below.push_back(prefix.substr(slash + 1));
      prefix.resize(slash == 0 ? 1 : slash);
      if (slash == 0 && below.back().empty()) return ENOENT;
    }
  }
  // What does not exist is no link: "." and ".." below it are only names.
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    if (it->empty() || *it == host_string(1, '.')) continue;
    if (*it == host_string(2, '.')) {
      if (out.missing.empty()) return ENOENT;
      out.missing.pop_back();
    } else {
      out.missing.push_back(*it);
    }
  }
  return out.at.identity(out.identity);
}

bool gallery_page::locate(const std::vector<host_string>& archives, std::string& message) {
  const std::size_t slash = [&] {
    std::size_t at = host_string::npos;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (is_separator(path_[i])) at = i;
    }
    return at;
  }();
  parent_ = slash == host_string::npos ? host_string(1, '.') : path_.substr(0, slash + 1);
  leaf_ = slash == host_string::npos ? path_ : path_.substr(slash + 1);
  if (leaf_.empty() || leaf_ == host_string(1, '.') || leaf_ == host_string(2, '.')) {
    message = could_not_write_message(path_, "it names a directory");
    return false;
  }
  if (int e = platform::full_path(parent_, absolute_directory_)) {
    message = could_not_open_message(parent_, e);
    return false;
  }
  if (int e = place_of(parent_, place_)) {
    message = could_not_create_directory_message(parent_, e);
    return false;
  }
  chain_ = place_.missing;
  chain_.push_back(leaf_);
  chain_ = compared(std::move(chain_));
  if (!place_.missing.empty()) return true;  // nothing stands at the page's path
  platform::entry_kind kind = platform::entry_kind::none;
  platform::file_identity identity;
  if (place_.at.look_up(leaf_, kind, identity) == 0) {
    if (kind == platform::entry_kind::directory) {
      message = could_not_write_message(path_, EISDIR);
      return false;
    }
    // A link or a device there is refused, never replaced.
    if (kind == platform::entry_kind::link || kind == platform::entry_kind::other) {
      message = could_not_replace_message(
          path_, kind == platform::entry_kind::link ? ELOOP : platform::error_not_regular_file);
      return false;
    }
    for (const host_string& path : archives) {
      archive_source archive;
      if (kind == platform::entry_kind::file && open_archive(path, archive) == 0 && archive.identity == identity) {
        message = could_not_write_message(path_, "it is an archive being read");
        return false;
      }
    }
  }
  return true;
}

bool gallery_page::overlaps(const place& destination, const host_string& path) const {
  const std::vector<host_string> components = components_of(path);
  if (!destination.missing.empty()) {
    // The destination is yet to be made: only below the page's own place.
    if (destination.identity != place_.identity) return false;
    std::vector<host_string> names = destination.missing;
    names.insert(names.end(), components.begin(), components.end());
    return prefix_related(chain_, compared(std::move(names)));
  }
  // Where a component is the first of the page's names, the directories
  // before it, opened from the destination as the writers open them
  // (never through a link), may be where the page goes.
  for (std::size_t k = 0; k < components.size(); ++k) {
    if (platform::compared_name(components[k]) != chain_.front()) continue;
    platform::file_identity identity = destination.identity;
    platform::directory current;
    const platform::directory* from = &destination.at;
    bool there = true;
    for (std::size_t j = 0; j < k && there; ++j) {
      platform::directory next;
      there = from->open_existing_subdirectory(components[j], next) == 0;
      current = std::move(next);
      from = &current;
    }
    if (!there) return false;  // nor is any longer run of them
    if (k > 0 && current.identity(identity) != 0) continue;
    if (identity != place_.identity) continue;
    if (prefix_related(chain_, compared({components.begin() + static_cast<std::ptrdiff_t>(k), components.end()}))) {
      return true;
    }
  }
  return false;
}

void gallery_page::leave_out(std::uint32_t index, const std::string& entry_name) {
  if (conflict_) return;
  conflict_ = true;
  conflict_index_ = index;
  conflict_name_ = entry_name;
}

bool gallery_page::open(std::string& message) {
  if (conflict_) return true;
  if (place_.missing.empty()) {
    directory_ = std::move(place_.at);
  } else {
    if (int e = platform::make_directories(parent_)) {
      message = could_not_create_directory_message(parent_, e);
      return false;
    }
    if (int e = platform::directory::open_destination(parent_, directory_)) {
      message = could_not_open_message(parent_, e);
      return false;
    }
  }
  directory_.remove_stale_temporaries();
  if (int e = file_.create(directory_)) {
    message = could_not_write_message(path_, e);
    return false;
  }
  const std::string_view page = page_template();
  const std::size_t policy = page.find(policy_mark);
  const std::size_t data = page.find(data_mark);
  put(page.substr(0, policy));
  put(page_policy());
  put(page.substr(policy + policy_mark.size(), data - policy - policy_mark.size()));
  return true;
}

gallery_page::~gallery_page() = default;

bool gallery_page::begin_section(const archive_source& archive, const host_string& destination, bool ignore_case,
                                 std::string& message) {
  host_string absolute_destination;
  if (int e = platform::full_path(destination, absolute_destination)) {
    message = could_not_open_message(destination, e);
    return false;
  }
  if (!link_between(absolute_directory_, absolute_destination, link_base_)) {
    message = could_not_write_message(path_, "it cannot link to " + platform::to_utf8(destination) +
                                                 " from where it is");
    return false;
  }
  archive_ = &archive;
  archive_json_ = json_string(platform::to_utf8(archive.path));
  in_entries_ = false;
  passed_over_.clear();
  // The filter matches as -i did for this archive.
  put("<script type=\"application/json\" class=\"pelorin-section\">{\"archive\":" + script_safe_json(archive_json_) +
      ",\"ignore_case\":" + (ignore_case ? "true" : "false") + "}</script>\n");
  return true;
}

void gallery_page::add(const entry_report& entry) {
  // The listing's record ("{...}\n"), with what the page shows of each
  // output after its members.
  std::string record;
  append_listing_json(record, entry, archive_json_);
  record.resize(record.size() - 2);
  nlohmann::json links = nlohmann::json::array();
  nlohmann::json types = nlohmann::json::array();
  nlohmann::json opens = nlohmann::json::array();
  std::string text;
  std::vector<unsigned char> head;
  for (std::size_t k = 0; k < entry.outputs.size(); ++k) {
    const entry_report::output& output = entry.outputs[k];
    view_type type = view_type::file;
    if (read_head(*archive_, output, head) == 0) type = view_type_of(head, output.size);
    types.push_back(type_name(type));
    // A link for the page's own pictures and players, and for a file the
    // browser shows inertly; none for any other.
    const bool inert = opens_inert(output.path);
    opens.push_back(inert);
    const std::string link = inert || type == view_type::picture || type == view_type::sound ? link_of(output.path)
                                                                                              : std::string();
    links.push_back(link.empty() ? nlohmann::json(nullptr) : nlohmann::json(link_base_ + link));
    if (k == 0 && type == view_type::text) text = first_line_of(head);
  }
  nlohmann::json view = {{"links", links}, {"types", types}, {"opens", opens}};
  if (!text.empty()) view["line"] = text;
  const std::lock_guard<std::mutex> hold(lock_);
  put(std::string(in_entries_ ? ",\n" : "<script type=\"application/json\" class=\"pelorin-entries\">[\n") +
      script_safe_json(record) + ",\"view\":" + script_safe_json(view.dump()) + "}");
  in_entries_ = true;
}

void gallery_page::passed_over(const write_job& job, const std::string& message) {
  std::string record = '[' + std::to_string(job.entry_index) + ',' + json_string(platform::to_utf8(job.path)) + ',' +
                       json_string(message.substr(0, message.size() - (!message.empty() && message.back() == '\n'))) +
                       ']';
  const std::lock_guard<std::mutex> hold(lock_);
  if (!passed_over_.empty()) passed_over_ += ',';
  passed_over_ += record;
  // Written out once there are enough for a block: a run that passes over
  // every file holds no more of them than that.
  if (passed_over_.size() >= passed_over_block) {
    end_entries();
    put_passed_over();
  }
}

void gallery_page::end_entries() {
  if (in_entries_) put("\n]</script>\n");
  in_entries_ = false;
}

void gallery_page::put_passed_over() {
  if (passed_over_.empty()) return;
  put("<script type=\"application/json\" class=\"pelorin-passed-over\">[" + script_safe_json(passed_over_) +
      "]</script>\n");
  passed_over_.clear();
}

void gallery_page::end_section() {
  const std::lock_guard<std::mutex> hold(lock_);
  end_entries();
  put_passed_over();
  archive_ = nullptr;
}

int gallery_page::finish(std::string& message) {
  if (conflict_) {
    file_.discard();
    message = gallery_left_out_message(path_, conflict_index_, conflict_name_);
    return exit_damaged;
  }
  if (!file_.is_open()) return exit_ok;
  const std::string_view page = page_template();
  put(page.substr(page.find(data_mark) + data_mark.size()));
  flush();
  if (error_ != 0) {
    file_.discard();
    message = could_not_write_message(path_, error_);
    return exit_stopped;
  }
  // Only a regular file is replaced, also where one has been put in its
  // place since the page was begun.
  if (int e = file_.place_over_file(leaf_)) {
    message = could_not_replace_message(path_, e);
    return exit_stopped;
  }
  return exit_ok;
}

void gallery_page::put(std::string_view text) {
  if (conflict_) return;  // left out: nothing is written
  pending_ += text;
  if (pending_.size() >= 1 << 20) flush();
}

void gallery_page::flush() {
  if (error_ == 0 && !pending_.empty()) error_ = file_.file().write_all(pending_.data(), pending_.size());
  pending_.clear();
}

}  // namespace pelorin
