// The rebuild's decision as a table, with no file touched: what becomes of
// a base entry from what stands in the place of its outputs, and of a file
// no base entry gives, with the reason said.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "plan/rebuild_decision.h"
#include "platform/file.h"

namespace pelorin {
namespace {

using action = base_decision::action;
using said = base_decision::message;

// One row of the table. An output's index is the same in states, in changed and in the number each
// message carries, so a row can be read straight across.
struct base_case {
  const char* what;
  // An entry with a single output leaves the second place as not_looked_at, which neither says
  // anything nor stops a drop.
  std::array<found, 2> states;
  // Leads to a drop only when each output looked at is missing or empty. {missing, unchanged}
  // still gives keep, and so does a link or a directory, since something stands there.
  bool drop_missing;
  action expected;
  // True just where the state is found::changed. In a replaced container the other image is marked
  // false, and if it is empty or a link a kept_image message names it.
  std::array<bool, 2> changed;
  // Each message: its kind and the output it names.
  std::vector<std::pair<said, std::size_t>> messages;
};

TEST(RebuildDecision, EachBaseEntryFromWhatStandsInThePlaceOfItsOutputs) {
  constexpr found none = found::not_looked_at;
  const base_case cases[] = {
      {"an untouched file", {found::unchanged, none}, false, action::keep, {false, false}, {}},
      {"nothing looked at: a later entry's file, or not selected", {none, none}, true, action::keep, {false, false}, {}},
      {"an edited file", {found::changed, none}, false, action::replace, {true, false}, {}},
      {"a missing file, kept", {found::missing, none}, false, action::keep, {false, false}, {{said::kept_as_stored, 0}}},
      {"a missing file, dropped", {found::missing, none}, true, action::drop, {false, false}, {{said::dropped, 0}}},
      {"a directory in the place of a file: kept, never dropped", {found::not_a_file, none}, true, action::keep,
       {false, false}, {{said::kept_as_stored, 0}}},
      {"a link in the place of a file", {found::link, none}, true, action::keep, {false, false},
       {{said::kept_as_stored, 0}}},
      {"a container with one image edited", {found::unchanged, found::changed}, false, action::replace,
       {false, true}, {}},
      {"a container with one image edited, the other emptied", {found::changed, found::empty}, false,
       action::replace, {true, false}, {{said::kept_image, 1}}},
      {"a container with one image edited, the other a link", {found::link, found::changed}, true, action::replace,
       {false, true}, {{said::kept_image, 0}}},
      {"a container with one image deleted beside one unchanged: unsaid", {found::missing, found::unchanged}, true,
       action::keep, {false, false}, {}},
      {"a container whose images are both gone, dropped: said of the first",
       {found::missing, found::empty}, true, action::drop, {false, false}, {{said::dropped, 0}}},
      {"a container whose only looked-at image is gone", {none, found::missing}, false, action::keep,
       {false, false}, {{said::kept_as_stored, 1}}},
      {"one image emptied beside one unchanged", {found::unchanged, found::empty}, false, action::keep,
       {false, false}, {{said::kept_as_stored, 1}}},
  };
  for (const base_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both outputs go in together because one can alter what is said of the other: an empty image
    // beside a changed one gives kept_image, beside an unchanged one kept_as_stored.
    const base_decision d = decide_base_entry(c.states, c.drop_missing);
    EXPECT_EQ(d.what, c.expected);
    EXPECT_EQ(d.changed, c.changed);
    // Flattened to pairs so that one comparison checks kind, output, order and number; a message
    // too many fails as surely as one missing.
    std::vector<std::pair<said, std::size_t>> messages;
    // base_decision::said is the whole message record, while the bare name said in this file is
    // the alias for its kind.
    for (const base_decision::said& m : d.messages) {
      messages.emplace_back(m.kind, m.output);
      // The state must be that of the output the message names. For {changed, empty} the message
      // names output 1, so it has to carry empty, not changed.
      EXPECT_EQ(m.state, c.states[m.output]);
    }
    EXPECT_EQ(messages, c.messages);
    // The byte the run keeps for the record says the same.
    EXPECT_EQ(base_decision::action_of(d.packed()), d.what);
    // Both outputs are read back, and the table has rows with {true, false} and {false, true}, so
    // a packing that swapped the two would fail.
    EXPECT_EQ(base_decision::changed_of(d.packed(), 0), d.changed[0]);
    EXPECT_EQ(base_decision::changed_of(d.packed(), 1), d.changed[1]);
  }
  // what_became gives a C string, so the text is compared; EXPECT_EQ would compare the pointers.
  EXPECT_STREQ(what_became(found::missing), "is missing");
  EXPECT_STREQ(what_became(found::empty), "is empty");
  EXPECT_STREQ(what_became(found::link), "is a symbolic link or goes through one");
  EXPECT_STREQ(what_became(found::not_a_file), "is not a regular file");
}

struct new_case {
  const char* what;
  // Left as {} it describes a file that is taken; a row sets only what differs from that.
  new_file_facts facts;
  const char* reason;  // "" for a file taken, or opened to be looked at
  bool note;
  // Has a default so that just the row that needs it spells it out. That row is a note as well.
  bool leftover = false;  // counted, and said once for all
};

// Builds the facts of one row inside the table's initializer. The parameter is a plain function
// pointer, so the lambdas passed here can't capture anything.
new_file_facts facts(void (*set)(new_file_facts&)) {
  // Default-initialized: a scalar field added to new_file_facts needs its own initializer, or the
  // rows that don't set it would read an indeterminate value.
  new_file_facts f;
  set(f);
  return f;
}

TEST(RebuildDecision, EachNewFileIsTakenOrLeftOutWithItsReason) {
  using kind = new_file_facts::kind;
  const new_case cases[] = {
      {"a file with a name that comes back", {}, "", false},
      {"a directory too deep to walk", facts([](new_file_facts& f) { f.what = kind::directory; }),
       "every name below it would be longer than 4095 bytes", false},
      {"a link", facts([](new_file_facts& f) { f.what = kind::link; }), "it is a symbolic link", false},
      {"a pipe", facts([](new_file_facts& f) { f.what = kind::other; }), "it is not a regular file", false},
      {"the base under another name: a note", facts([](new_file_facts& f) { f.is_base = true; }),
       "it is the base archive", true},
      {"the new archive: a note", facts([](new_file_facts& f) { f.is_new_archive = true; }),
       "it is the archive being written", true},
      {"an editor's file: counted", facts([](new_file_facts& f) { f.left_by_system = true; }),
       "the system or an editor leaves such files", true, true},
      {"a name that does not come back",
       facts([](new_file_facts& f) { f.name_refusal = "extraction would give it back as A.txt"; }),
       "extraction would give it back as A.txt", false},
      {"the base in its way", facts([](new_file_facts& f) { f.base_in_the_way = true; }),
       "a file or directory of the base stands in its way", false},
      {"extraction stops early", facts([](new_file_facts& f) {
         f.extraction_stops = true;
         // The number has to come back in the reason's text, "stops at entry 7".
         f.stopping_entry = 7;
       }),
       "extraction stops at entry 7, before any new entry", false},
      // The first reason in this order is the one said.
      {"a link that is also the base", facts([](new_file_facts& f) {
         // The kind is judged before is_base. The row expects no note, so the note goes with the
         // reason chosen and not with is_base itself.
         f.what = kind::link;
         f.is_base = true;
       }),
       "it is a symbolic link", false},
      {"the base with a name that does not come back", facts([](new_file_facts& f) {
         f.is_base = true;
         // The refusal is never said here: is_base comes first, and the result stays a note.
         f.name_refusal = "its name has no Shift-JIS form";
       }),
       "it is the base archive", true},
  };
  for (const new_case& c : cases) {
    SCOPED_TRACE(c.what);
    const new_file_decision d = decide_new_file(c.facts);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.note, c.note);
    EXPECT_EQ(d.leftover, c.leftover);
  }
  // The second step, for a file that passed the first and was then opened. What stands under a
  // name can change in between, so a link or a directory is answered here again, in the same words
  // as in the table above where that has them.
  const struct {
    int err;
    // Set only beside err 0, where the open worked and the contents decide: empty takes the file,
    // other text becomes the reason unaltered.
    const char* refusal;
    const char* reason;
  } opened[] = {
      {0, "", ""},
      {0, "extraction would split it as an image container", "extraction would split it as an image container"},
      {ENOENT, "", "it went away"},
      {ELOOP, "", "it is a symbolic link"},
      {EISDIR, "", "it is not a regular file"},
      {platform::error_not_regular_file, "", "it is not a regular file"},
  };
  for (const auto& o : opened) {
    const new_file_decision d = decide_opened_file(o.err, o.refusal);
    // The error number is printed in place of a trace; the two rows with 0 are told apart by the
    // reason in the failure text.
    EXPECT_EQ(d.reason, o.reason) << o.err;
    EXPECT_FALSE(d.note);
  }
}

}  // namespace
}  // namespace pelorin
