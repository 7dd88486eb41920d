#include "modes/rebuild_run.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/container.h"
#include "plan/after_edit.h"
#include "plan/leftovers.h"
#include "plan/messages.h"
#include "plan/rebuild_decision.h"
#include "platform/threads.h"

namespace pelorin::rebuilding {
namespace {

// A file of the directory that is not packed, and why.
std::string left_out_message(const platform::host_string& path, std::string_view reason) {
  return "Left out " + printable_text(platform::to_utf8(path)) + ": " + std::string(reason) + "\n";
}

// How many leftovers (plan/leftovers.h) were left out: said once, at the
// end of the files' decisions; -v names each as it goes.
std::string leftovers_message(std::uint64_t count) {
  return "pelorin: left out " + std::to_string(count) + (count == 1 ? " file" : " files") +
         " that the system or an editor leaves (-v names each; -i with its name takes one)\n";
}

// Why extraction would not give a new file's data back as it is, from its
// first bytes; empty when it would (or when they cannot be read).
std::string_view data_refusal(const platform::file& f) {
  std::array<unsigned char, container_layout::header_size> head{};
  std::size_t got = 0;
  if (f.read_at(0, head.data(), head.size(), got) != 0) return {};
  std::uint64_t size = 0;
  if (f.size(size) != 0) return {};
  return pelorin::data_refusal(std::span<const unsigned char>(head.data(), got), size);
}

// A leftover is taken only where an include names it exactly.
bool named_by_include(const rebuild_run& run, const std::string& path) {
  return std::any_of(run.options.includes.begin(), run.options.includes.end(),
                     [&](const std::string& pattern) { return names_exactly(pattern, path, run.names.ignore_case); });
}

// What is known of a file of the directory before it is opened; its
// stored name goes into `name` where it has one.
// `composed` is the file's path in its composed form, as it is stored.
new_file_facts facts_of(const rebuild_run& run, const tree_reader::listed& file, const host_string& composed,
                        const platform::file_identity& identity, const std::string& sort_key, std::string& name) {
  new_file_facts facts;
  using kind = new_file_facts::kind;
  facts.what = file.kind == platform::entry_kind::file        ? kind::file
               : file.kind == platform::entry_kind::directory ? kind::directory
               : file.kind == platform::entry_kind::link      ? kind::link
                                                              : kind::other;
  facts.is_base = run.has_base() && identity == run.base.identity;
  facts.is_new_archive = run.new_exists && identity == run.new_identity;
  facts.left_by_system = is_leftover(sort_key) && !named_by_include(run, sort_key);
  stored_name_of(composed, name, facts.name_refusal);  // says why not, where it has none
  facts.base_in_the_way = run.has_base() && run.written.meets(composed);
  facts.extraction_stops = run.written.stops();
  facts.stopping_entry = run.written.stopping_entry();
  return facts;
}

// Takes one file of the directory that may be new, or says why not. False
// when the run must stop (reported).
bool consider_new_file(rebuild_run& run, tree_reader::listed& file, const host_string& name,
                       const std::string& sort_key) {
  std::uint32_t index = 0;
  if (run.has_base() && (run.written.last_at(file.path, index) || run.written.last_at(name, index))) {
    return true;  // a base entry's
  }
  if (!run.selected(name)) return true;
  platform::file_identity identity;
  if (file.kind == platform::entry_kind::file) {
    // A directory on the way that has gone, or become a link, is for the
    // open below to report.
    const int err = run.files.look_up(file.path, file.kind, identity);
    if (err != 0 && err != ENOENT && err != ENOTDIR && err != ELOOP) {
      run.stop(could_not_read_message(run.options.directory, err));
      return false;
    }
  }
  new_entry entry{sort_key, file.path, {}};
  const new_file_decision decided = decide_new_file(facts_of(run, file, name, identity, sort_key, entry.name));
  if (decided.leftover) {
    ++run.leftovers;
    ++run.files_left_out;
    if (run.options.verbose) {
      run.note(left_out_message(file.path, decided.reason));
      run.would("leave out", file.path);
    }
    return true;
  }
  if (!decided.reason.empty()) {
    if (decided.note) {
      run.note(left_out_message(file.path, decided.reason));
    } else {
      run.say(left_out_message(file.path, decided.reason));
    }
    ++run.files_left_out;
    run.would("leave out", file.path);
    return true;
  }
  platform::file f;
  const int err = run.files.open(file.path, f);
  if (err != 0 && err != platform::error_not_regular_file && err != EISDIR && err != ELOOP && err != ENOENT) {
    run.stop(could_not_open_message(file.path, err));
    return false;
  }
  const new_file_decision opened = decide_opened_file(err, err == 0 ? std::string(data_refusal(f)) : std::string());
  if (!opened.reason.empty()) {
    run.say(left_out_message(file.path, opened.reason));
    ++run.files_left_out;
    run.would("leave out", file.path);
    return true;
  }
  if (f.size(entry.size) != 0) entry.size = 0;
  run.would("add", file.path);
  run.added.push_back(std::move(entry));
  return true;
}

// The files that may be new whose names, but for their suffixes, are
// those of base outputs' files beside them: their directories are listed
// again, only where there are such files. False when the run must stop.
bool shares_a_stem(rebuild_run& run, const new_file_listing& listing,
                   std::vector<std::pair<host_string, host_string>>& out) {
  std::unordered_map<host_string, std::unordered_set<std::uint64_t>> stems;  // by directory as listed
  for (const auto& [sort_key, i] : listing.order) {
    const tree_reader::listed& file = listing.listed[i];
    if (file.kind != platform::entry_kind::file || run.claims.count(run.folded(listing.composed[i]))) continue;
    const std::size_t last = file.path.rfind(platform::host_separator);
    const host_string directory = last == host_string::npos ? host_string() : file.path.substr(0, last);
    auto it = stems.find(directory);
    if (it == stems.end()) {
      std::vector<std::pair<host_string, platform::entry_kind>> names;
      if (int err = run.files.list_directory(directory, names)) {
        run.stop(could_not_read_message(run.options.directory, err));
        return false;
      }
      it = stems.emplace(directory, std::unordered_set<std::uint64_t>()).first;
      for (const auto& [name, kind] : names) {
        const host_string path = directory.empty() ? name : directory + platform::host_separator + name;
        std::uint32_t index = 0;
        if (kind == platform::entry_kind::file && run.written.last_at(platform::composed_name(path), index)) {
          it->second.insert(run.stem_key(platform::composed_name(path)));
        }
      }
    }
    if (it->second.count(run.stem_key(listing.composed[i]))) out.emplace_back(file.path, listing.composed[i]);
  }
  return true;
}

}  // namespace

void list_new_files(rebuild_run& run, new_file_listing& out) {
  // A base entry's file is known by its path as listed or as composed.
  const auto maybe_new = [&run](const host_string& path) {
    std::uint32_t index = 0;
    if (run.written.last_at(path, index)) return false;
    const host_string composed = platform::composed_name(path);
    return composed == path || !run.written.last_at(composed, index);
  };
  // The trees below the top side by side: the threads that compared the
  // files are done by now, or nearly.
  out.error = run.files.list_side_by_side(out.listed, run.has_base() ? tree_reader::keeper(maybe_new) : nullptr,
                                          std::min(platform::core_count(), 8u));
  if (out.error != 0) return;
  // Names read back from the disk are taken in their composed form (NFC),
  // as extraction writes them: a disk (or a tree copied from one) that
  // decomposes them still gives each file its entry, or its new name.
  out.composed.resize(out.listed.size());
  for (std::size_t i = 0; i < out.listed.size(); ++i) {
    out.composed[i] = platform::composed_name(out.listed[i].path);
    out.order.emplace_back(slash_path(out.composed[i]), i);
  }
  std::sort(out.order.begin(), out.order.end());
}

bool decide_new_files(rebuild_run& run, new_file_listing& listing) {
  if (listing.error != 0) {
    run.stop(could_not_read_message(run.options.directory, listing.error));
    return false;
  }
  // Files under other names of base outputs are weighed against the
  // outputs' own first.
  std::vector<std::pair<host_string, host_string>> others;
  if (run.has_base() && !shares_a_stem(run, listing, others)) return false;
  if (!others.empty() && !weigh_other_names(run, others)) return false;
  // A base output's file is left out of the listing: its path was told to
  // the tally as the output's.
  for (const auto& [sort_key, i] : listing.order) {
    run.tally(sort_key);
    if (run.claims.count(run.folded(listing.composed[i]))) continue;  // said as its entry was decided
    if (!consider_new_file(run, listing.listed[i], listing.composed[i], sort_key)) return false;
  }
  if (run.leftovers > 0) run.note(leftovers_message(run.leftovers));
  report_unmatched(run.filter, run.patterns, run.says);
  if (!run.added.empty()) run.any_change = true;
  return true;
}

}  // namespace pelorin::rebuilding
