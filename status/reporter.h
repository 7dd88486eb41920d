// The one reporter: everything a run tells its user goes through it as a
// typed event, and the exit status is what those events add up to. It owns
// where each kind of line goes (standard output or standard error), what
// stands before a message (the archive's path, when a run has several),
// when the streams are flushed, and how many problems were reported.
//
// The reporter is not locked: the writers call it in table order under
// their own lock, every other caller from the run's one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace pelorin {

enum class event_kind {
  written,         // a path written (read, by a test), on standard output
  note,            // said; the status stays (a warning, an exclude that matched nothing)
  damaged,         // something damaged, skipped, refused or left out: the status is at least 1
  pattern_missed,  // an include that matched no path: the status is at least 1
  stopped,         // what ended the run early: the status is 255
  summary,         // the closing line of --verbose
  result,          // the line that ends a test of an archive, on standard output
};

class reporter {
 public:
  reporter(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  reporter(const reporter&) = delete;
  reporter& operator=(const reporter&) = delete;

  // Before each line of each message from now on.
  void set_prefix(std::string prefix) { prefix_ = std::move(prefix); }
  // Called before anything is printed on a stream, with that stream: a
  // progress line clears itself there.
  void set_before_print(std::function<void(std::FILE*)> before) { before_print_ = std::move(before); }

  // Says `lines` (each ending in a newline: a written event may carry
  // several paths), and counts the event. `problems` is how many problems the lines report,
  // for a damaged event that says several at once.
  void report(event_kind kind, const std::string& lines, std::uint64_t problems = 1);
  // Counts a damaged or stopped event whose lines were already said in
  // their place (a listing's on standard error after its entry's line).
  void count(event_kind kind, std::uint64_t problems = 1);
  // Text for standard output that is no event: a listing's lines, the help.
  void print(const std::string& text);
  // Both streams, standard output first.
  void flush();

  // Where the status stands, and what the run has said so far.
  int status() const;
  std::uint64_t problems() const { return problems_; }
  bool stopped() const { return stops_ != 0; }

  // A point of the run, to take the status of what came after it: for
  // one archive of several.
  struct mark {
    std::uint64_t raising = 0;  // damaged and pattern_missed events
    std::uint64_t stops = 0;
  };
  mark now() const { return {raising_, stops_}; }
  int status_since(const mark& since) const;

  std::FILE* out() const { return out_; }
  std::FILE* err() const { return err_; }

 private:
  void say(std::FILE* stream, const std::string& lines, bool prefixed);

  std::FILE* out_;
  std::FILE* err_;
  std::string prefix_;
  std::function<void(std::FILE*)> before_print_;
  std::uint64_t problems_ = 0;
  std::uint64_t raising_ = 0;  // events that make the status 1
  std::uint64_t stops_ = 0;
};

}  // namespace pelorin
