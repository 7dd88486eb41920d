// The page that --gallery writes: one self-contained HTML file that shows
// every entry of the archives a run extracts, with relative links to the
// files written. The page itself, its style and its script, is
// modes/gallery.html; the entries go into it as the JSON listing's
// records, in blocks after the block that names their archive, as the walk
// reports them, so that the page holds in memory only what it has not yet
// written, whatever the number of entries.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_file.h"
#include "plan/walk_consumer.h"
#include "platform/file.h"
#include "write/placed_file.h"

namespace pelorin {

// JSON text made safe to stand inside a <script> element: '<', '>', '&',
// U+2028 and U+2029 become \u escapes, so that no name can end the element
// or open a comment in it. JSON has these only inside strings, where the
// escapes mean the same.
std::string script_safe_json(std::string_view json);

// The SHA-256 of the bytes in base64: a Content-Security-Policy hash.
std::string sha256_base64(std::string_view bytes);

// A relative path (host separators) as a link: its components
// percent-encoded (all but letters, digits and "-._~"), '/' between them.
// Empty when a component is empty, "." or "..": such a link would not stay
// where the path is.
std::string link_of(const platform::host_string& relative_path);

// The link from a page in the directory `page_directory` to the directory
// `destination`, both absolute: "" for the same directory, else the
// percent-encoded components ("../" to go up) ending in '/'. False when
// there is none (another drive or share).
bool link_between(const platform::host_string& page_directory, const platform::host_string& destination,
                  std::string& link);

// Whether a browser that opens the file at this path shows it as a
// picture, a sound or plain text, by the suffix it goes by there, and so
// runs nothing of it. The page links no other file: a page, a drawing or
// a script opened from it would run outside its policy, and a file of no
// known suffix may be taken for a page by its contents.
bool opens_inert(const platform::host_string& path);

// What the page shows of an output, by its first bytes.
enum class view_type { picture, sound, text, file };
inline constexpr std::size_t view_head_bytes = 512;  // the bytes looked at
inline constexpr unsigned text_line_characters = 60;  // the most of a text's first line the page carries
// `head` holds the output's first bytes (all of them, up to view_head_bytes);
// `size` is the whole output's.
view_type view_type_of(std::span<const unsigned char> head, std::uint64_t size);

// One page, written while the archives are extracted and put in place at
// the end, as every output is.
class gallery_page {
 public:
  explicit gallery_page(platform::host_string path) : path_(std::move(path)) {}
  ~gallery_page();  // a page not finished is removed
  gallery_page(const gallery_page&) = delete;
  gallery_page& operator=(const gallery_page&) = delete;

  const platform::host_string& path() const { return path_; }

  // Where a directory lies now: the deepest directory along its path that
  // exists (opened as the user named it, links and all), and the names
  // below it that do not exist yet.
  struct place {
    platform::directory at;
    platform::file_identity identity;
    std::vector<platform::host_string> missing;
  };
  // Returns 0, or why the path cannot be followed (no permission, a file
  // on it).
  static int place_of(const platform::host_string& directory, place& out);

  // Finds where the page goes, making nothing. False, with the message
  // that stops the run, when the page's path names a directory, a link,
  // something that is no regular file, or one of the archives.
  bool locate(const std::vector<platform::host_string>& archives, std::string& message);

  // Whether the output at `path` (below the destination at `destination`)
  // is where the page goes, or a folder the page goes in, or the page's
  // path a folder of the output: by the directory each resolves to and
  // the names below it, whatever path spells them (a link to a directory
  // of the outputs included).
  bool overlaps(const place& destination, const platform::host_string& path) const;

  // The page is left out, before anything is made: entry `index` (its
  // stored name) writes where it or a folder of it would go.
  void leave_out(std::uint32_t index, const std::string& entry_name);

  // Makes the page's directory where missing and starts the page in a new
  // file in it; nothing for a page left out. False, with the message that
  // stops the run, when it cannot.
  bool open(std::string& message);

  // Starts the section of one archive, whose outputs go below
  // `destination`. False, with the message that stops the run, when the
  // page cannot link there.
  // `ignore_case`: whether the destination's file system ignores letter
  // case, as the section's filter box then does.
  bool begin_section(const archive_source& archive, const platform::host_string& destination, bool ignore_case,
                     std::string& message);
  // One entry of the section, as the plan reported it; reads the first
  // bytes of its outputs.
  void add(const entry_report& entry);
  // An output of the section that the writers passed over, before or
  // after the walk reported its entry, with the message that says why: the
  // page shows the message and no link. Called from the writers' threads
  // while the walk adds entries.
  void passed_over(const write_job& job, const std::string& message);
  void end_section();

  // Ends the page and puts it in place; the exit status that the page
  // gives the run, with its message unless it is 0. A page left out gives
  // status 1.
  int finish(std::string& message);

 private:
  void put(std::string_view text);
  void flush();
  void end_entries();         // ends the block of entries being written, if one is
  void put_passed_over();     // writes the records of passed_over_ as a block

  std::mutex lock_;  // over what follows: the walk and the writers both write into the page

  platform::host_string path_;
  platform::host_string parent_;
  platform::host_string leaf_;
  platform::host_string absolute_directory_;
  platform::directory directory_;
  placed_file file_;
  int error_ = 0;  // of the first write that failed
  std::string pending_;

  // The section being written.
  const archive_source* archive_ = nullptr;
  std::string archive_json_;  // its name as a JSON string
  std::string link_base_;
  bool in_entries_ = false;   // a block of entries is open
  std::string passed_over_;  // [index, path, message] of each not yet written, as JSON
  place place_;                                // of the page's directory
  std::vector<platform::host_string> chain_;  // the names below place_.at to the page, as the host compares them
  bool conflict_ = false;                      // left out
  std::uint32_t conflict_index_ = 0;
  std::string conflict_name_;
};

}  // namespace pelorin
