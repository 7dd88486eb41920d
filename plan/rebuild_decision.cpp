/*
 * Turns what the caller found on disk into decisions and the words that explain them, with no
 * state kept between calls. A base entry is settled in one call to decide_base_entry. Another file
 * takes two steps: decide_new_file judges it unopened, and only an empty reason there leads on to
 * decide_opened_file.
 */
#include "plan/rebuild_decision.h"

#include <cerrno>

#include "platform/file.h"

namespace pelorin {

const char* what_became(found state) {
  switch (state) {
    case found::missing: return "is missing";
    case found::empty: return "is empty";
    case found::link: return "is a symbolic link or goes through one";
    default: return "is not a regular file";
  }
}

std::uint8_t base_decision::packed() const {
  // The action fills bits 0 and 1, the changed flags bits 2 and 3, as action_of and changed_of
  // read them. Replace (1) with only the second output changed gives 1 | 8 = 9.
  return static_cast<std::uint8_t>(static_cast<unsigned>(what) | (changed[0] ? 4u : 0u) | (changed[1] ? 8u : 0u));
}

base_decision decide_base_entry(const std::array<found, 2>& states, bool drop_missing) {
  using said = base_decision::message;
  base_decision out;
  std::size_t own = 0, gone = 0;
  for (std::size_t k = 0; k < states.size(); ++k) {
    if (states[k] == found::not_looked_at) continue;
    ++own;
    // Missing and empty both count as gone, so {missing, empty} gives own 2, gone 2, while
    // {missing, unchanged} gives gone 1 and the entry is kept.
    gone += states[k] == found::missing || states[k] == found::empty;
    out.changed[k] = states[k] == found::changed;
  }
  const auto kept_with_message = [](found s) { return s == found::empty || s == found::not_a_file || s == found::link; };
  if (out.changed[0] || out.changed[1]) {
    out.what = base_decision::action::replace;
    for (std::size_t k = 0; k < states.size(); ++k) {
      if (kept_with_message(states[k])) out.messages.push_back({said::kept_image, k, states[k]});
    }
  } else if (own > 0 && gone == own) {
    // Every file of the entry is gone.
    const std::size_t k = states[0] != found::not_looked_at ? 0 : 1;
    if (drop_missing) out.what = base_decision::action::drop;
    out.messages.push_back({drop_missing ? said::dropped : said::kept_as_stored, k, states[k]});
  } else {
    // An image deleted beside one unchanged is the base's again, unsaid.
    for (std::size_t k = 0; k < states.size(); ++k) {
      if (kept_with_message(states[k])) out.messages.push_back({said::kept_as_stored, k, states[k]});
    }
  }
  return out;
}

new_file_decision decide_new_file(const new_file_facts& facts) {
  using kind = new_file_facts::kind;
  if (facts.what == kind::directory) return {"every name below it would be longer than 4095 bytes"};
  if (facts.what == kind::link) return {"it is a symbolic link"};
  if (facts.what != kind::file) return {"it is not a regular file"};
  // The first match wins, so these notes must precede the name checks, whose refusals do not set
  // `note`.
  if (facts.is_base) return {"it is the base archive", true};
  if (facts.is_new_archive) return {"it is the archive being written", true};
  if (facts.left_by_system) return {"the system or an editor leaves such files", true, true};
  if (!facts.name_refusal.empty()) return {facts.name_refusal};
  if (facts.base_in_the_way) return {"a file or directory of the base stands in its way"};
  if (facts.extraction_stops) {
    return {"extraction stops at entry " + std::to_string(facts.stopping_entry) + ", before any new entry"};
  }
  return {};
}

new_file_decision decide_opened_file(int open_error, const std::string& data_refusal) {
  if (open_error == ENOENT) return {"it went away"};
  if (open_error == ELOOP) return {"it is a symbolic link"};
  if (open_error != 0) return {"it is not a regular file"};
  // An empty refusal passes through as an empty reason: the file is taken.
  return {data_refusal};
}

}  // namespace pelorin
