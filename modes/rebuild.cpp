#include "modes/rebuild.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/container.h"
#include "plan/messages.h"
#include "plan/planner.h"
#include "plan/signatures.h"
#include "platform/host_name.h"
#include "status/exit_status.h"

namespace pelorin {
namespace {

using platform::host_string;

constexpr std::uint64_t largest_offset = 0xFFFFFFFFu;
constexpr std::size_t buffer_size = 128 * 1024;

// The key of a path in the map of outputs: where file systems ignore
// letter case as a rule (Windows, macOS), so does the key.
host_string path_key(host_string path) {
#if defined(_WIN32) || defined(__APPLE__)
  for (auto& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<host_string::value_type>(c - 'A' + 'a');
  }
#endif
  return path;
}

// A temporary file that a killed extraction left: never an entry.
bool is_partial_file(const host_string& name) {
  static const host_string prefix = platform::from_utf8(".pelorin-partial-");
  return name.rfind(prefix, 0) == 0;
}

// The files below the directory being packed, opened by their host paths
// from directory handles, never through a link.
class tree_reader {
 public:
  explicit tree_reader(platform::directory root) : root_(std::move(root)) {}

  // ENOENT when the file is missing, ELOOP when its path goes through a link.
  // Out of descriptors, the directories kept open go and it tries again.
  int open(const host_string& path, platform::file& out) {
    int err = open_once(path, out);
    if (platform::is_out_of_descriptors(err) && !dirs_.empty()) {
      dirs_.clear();
      err = open_once(path, out);
    }
    return err;
  }

  // Every file below, as host paths; links are left out and named in
  // `links`.
  int list_files(std::vector<host_string>& files, std::vector<host_string>& links) {
    return list_below(root_, host_string(), files, links);
  }

 private:
  int open_once(const host_string& path, platform::file& out) {
    const std::size_t last = path.rfind(platform::host_separator);
    if (last == host_string::npos) return root_.open_file(path, out);
    // At most a quarter of the descriptors stay open as directories.
    if (dirs_.size() >= keep_) dirs_.clear();
    const platform::directory* dir = nullptr;
    if (int err = directory_at(path.substr(0, last), dir)) return err;
    return dir->open_file(path.substr(last + 1), out);
  }

  int directory_at(const host_string& path, const platform::directory*& out) {
    if (auto it = dirs_.find(path); it != dirs_.end()) {
      out = &it->second;
      return 0;
    }
    const std::size_t last = path.rfind(platform::host_separator);
    const platform::directory* parent = &root_;
    if (last != host_string::npos) {
      if (int err = directory_at(path.substr(0, last), parent)) return err;
    }
    platform::directory opened;
    if (int err = parent->open_existing_subdirectory(last == host_string::npos ? path : path.substr(last + 1), opened)) {
      return err;
    }
    out = &dirs_.emplace(path, std::move(opened)).first->second;
    return 0;
  }

  int list_below(const platform::directory& dir, const host_string& prefix, std::vector<host_string>& files,
                 std::vector<host_string>& links) {
    std::vector<std::pair<host_string, platform::entry_kind>> names;
    if (int err = dir.list(names)) return err;
    for (const auto& [name, kind] : names) {
      const host_string path = prefix.empty() ? name : prefix + platform::host_separator + name;
      if (kind == platform::entry_kind::file && !is_partial_file(name)) {
        files.push_back(path);
      } else if (kind == platform::entry_kind::link) {
        links.push_back(path);
      } else if (kind == platform::entry_kind::directory) {
        platform::directory sub;
        if (int err = dir.open_existing_subdirectory(name, sub)) return err;
        if (int err = list_below(sub, path, files, links)) return err;
      }
    }
    return 0;
  }

  platform::directory root_;
  std::map<host_string, platform::directory> dirs_;
  const std::size_t keep_ = static_cast<std::size_t>(std::max<std::uint64_t>(platform::open_file_limit() / 4, 4));
};

// The new archive as it is written: its size so far is where the next
// bytes go.
class archive_out {
 public:
  platform::file file;
  std::uint64_t size = 0;
  int error = 0;            // the first failure; nothing more is written after it
  bool too_large = false;  // an offset would pass 4 GiB

  // Whether `bytes` more can be added with every offset still 32-bit.
  bool room_for(std::uint64_t bytes) {
    if (bytes > largest_offset - std::min(size, largest_offset)) too_large = true;
    return !too_large && error == 0;
  }
  void append(const void* data, std::size_t count) {
    if (error == 0) error = file.write_all(data, count);
    size += count;
  }
  // Appends `count` bytes of `in` from `offset`.
  void append_from(const platform::file& in, std::uint64_t offset, std::uint64_t count, bool in_is_archive,
                   const archive_source* archive) {
    if (error != 0 || count == 0) {
      size += count;
      return;
    }
    bool refused = false;
    error = file.append_in_kernel(in, offset, count, refused);
    if (error == 0 && refused) {
      std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_size)));
      for (std::uint64_t done = 0; done < count && error == 0;) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, buffer.size()));
        std::size_t got = 0;
        error = in_is_archive ? read_exact(*archive, offset + done, buffer.data(), chunk)
                              : in.read_at(offset + done, buffer.data(), chunk, got);
        if (error == 0 && !in_is_archive && got != chunk) error = platform::error_file_shrank;
        if (error == 0) error = file.write_all(buffer.data(), chunk);
        done += chunk;
      }
    }
    size += count;
  }
  void write_at(std::uint64_t offset, const void* data, std::size_t count) {
    if (error == 0) error = file.write_at(offset, data, count);
  }
};

// The rebuild's side of the walk: each base entry's report, as extraction
// would make it. The plan's messages are extraction's to print, not the
// rebuild's; the message that stopped the walk is kept.
class report_collector : public walk_consumer {
 public:
  explicit report_collector(std::vector<entry_report>& reports) : reports_(reports) {}
  void on_table(std::uint64_t) override {}
  void on_message(std::string, bool) override {}
  void on_output(write_job) override {}
  void on_entry(const entry_report& entry) override { reports_.push_back(entry); }
  void on_stop(std::string message) override { stop_message = std::move(message); }
  bool wants_reports() const override { return true; }

  std::string stop_message;  // empty when the walk went to the end

 private:
  std::vector<entry_report>& reports_;
};

struct record_out {
  std::uint32_t name_offset, name_length, data_offset, data_length;
  std::array<unsigned char, 4> unused{};
};

record_out base_record(const entry_table& table, std::uint64_t i) {
  const entry_record r = table.record(i);
  record_out out{r.name_offset, r.name_length, r.data_offset, r.data_length, {}};
  std::memcpy(out.unused.data(), table.records.data() + i * archive_layout::record_size + 16, 4);
  return out;
}

// What the directory holds in the place of one output.
enum class file_state { unchanged, changed, missing };

// A changed output's file, open, and how to put it back.
struct replacement {
  platform::file file;
  std::uint64_t size = 0;
  bool disguise = false;  // its PNG signature goes back to the disguised one
};

struct rebuild_run {
  const rebuild_options& options;
  std::FILE* err;
  tree_reader files;
  bool damaged = false;

  void say(const std::string& message) {
    platform::write_message(err, message);
    damaged = true;
  }
};

// Whether the file holds exactly the bytes extraction writes for `o`.
int compare_output(const archive_source& archive, const entry_report::output& o, platform::file& f, bool& same) {
  std::uint64_t size = 0;
  if (int err = f.size(size)) return err;
  same = false;
  if (size != o.size) return 0;
  std::vector<unsigned char> want(static_cast<std::size_t>(std::min<std::uint64_t>(o.size, buffer_size)));
  std::vector<unsigned char> have(want.size());
  for (std::uint64_t done = 0; done < o.size;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(o.size - done, want.size()));
    if (int err = read_exact(archive, o.source + done, want.data(), chunk)) return err;
    for (std::uint32_t p = 0; p < o.patches.count; ++p) {
      const byte_patch& patch = o.patches.items[p];
      for (std::uint32_t k = 0; k < patch.count; ++k) {
        const std::uint64_t at = std::uint64_t{patch.at} + k;
        if (at >= done && at < done + chunk) want[static_cast<std::size_t>(at - done)] = patch.bytes[k];
      }
    }
    std::size_t got = 0;
    if (int err = f.read_at(done, have.data(), chunk, got)) return err;
    if (got != chunk || std::memcmp(want.data(), have.data(), chunk) != 0) return 0;
    done += chunk;
  }
  same = true;
  return 0;
}

// Looks at the file of one output. Returns false when the run must stop
// (reported).
bool inspect(rebuild_run& run, const archive_source& archive, const entry_report::output& o, file_state& state,
             replacement& with) {
  platform::file f;
  const int err = run.files.open(o.path, f);
  // A name this host cannot hold was never extracted here: missing too.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG || err == EINVAL) {
    if (err == ELOOP) {
      run.say(left_out_message(o.path, "its path goes through a symbolic link"));
    }
    state = file_state::missing;
    return true;
  }
  if (err != 0) {
    platform::write_message(run.err, could_not_open_message(o.path, err));
    return false;
  }
  bool same = false;
  if (int e = compare_output(archive, o, f, same)) {
    platform::write_message(run.err, could_not_read_message(e == platform::error_file_shrank ? archive.path : o.path, e));
    return false;
  }
  if (same) {
    state = file_state::unchanged;
    return true;
  }
  state = file_state::changed;
  if (int e = f.size(with.size)) {
    platform::write_message(run.err, could_not_read_message(o.path, e));
    return false;
  }
  if (o.repaired) {
    std::array<unsigned char, 4> head{};
    std::size_t got = 0;
    if (f.read_at(0, head.data(), head.size(), got) == 0 && got == head.size()) {
      with.disguise = std::memcmp(head.data(), png_signature.data(), head.size()) == 0;
    }
  }
  with.file = std::move(f);
  return true;
}

// Appends a replacement's bytes, disguising its signature again.
void append_replacement(archive_out& out, replacement& with) {
  const std::uint64_t at = out.size;
  out.append_from(with.file, 0, with.size, false, nullptr);
  if (with.disguise) {
    const auto& disguised = disguised_png_signature;
    out.write_at(at, disguised.data(), disguised.size());
  }
}

// The stored name of a file below the directory: CP932 with '\' between
// its components. False when a component has no CP932 form.
bool stored_name_of(const host_string& path, std::string& name) {
  name.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(platform::host_separator, start);
    std::string component;
    if (!stored_component(path.substr(start, end - start), component)) return false;
    if (!name.empty()) name += '\\';
    name += component;
    if (end == host_string::npos) return true;
    start = end + 1;
  }
}

struct new_entry {
  std::string path_utf8;  // for the order
  host_string path;
  std::string name;  // stored bytes
};

// The files of the directory that no base entry gives, in path order, with
// the names they are stored under.
bool new_entries(rebuild_run& run, const std::map<host_string, std::pair<std::size_t, std::size_t>>& produced,
                 std::vector<new_entry>& out) {
  std::vector<host_string> files, links;
  if (int err = run.files.list_files(files, links)) {
    platform::write_message(run.err, could_not_read_message(run.options.directory, err));
    return false;
  }
  for (const host_string& link : links) {
    run.say(left_out_message(link, "it is a symbolic link"));
  }
  for (const host_string& path : files) {
    if (produced.count(path_key(path)) != 0) continue;
    new_entry entry;
    entry.path = path;
    entry.path_utf8 = platform::to_utf8(path);
    for (char& c : entry.path_utf8) c = c == '\\' ? '/' : c;
    if (!stored_name_of(path, entry.name)) {
      run.say(left_out_message(path, "its name has no Shift-JIS form"));
      continue;
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const new_entry& a, const new_entry& b) { return a.path_utf8 < b.path_utf8; });
  return true;
}

// Appends a new entry's name and data, with its record.
bool append_new_entry(rebuild_run& run, archive_out& out, const new_entry& entry, std::vector<record_out>& records) {
  platform::file f;
  std::uint64_t size = 0;
  int err = run.files.open(entry.path, f);
  if (err == 0) err = f.size(size);
  if (err != 0) {
    platform::write_message(run.err, could_not_open_message(entry.path, err));
    return false;
  }
  if (!out.room_for(entry.name.size() + 1 + size)) return true;
  record_out r{};
  r.name_offset = static_cast<std::uint32_t>(out.size);
  r.name_length = static_cast<std::uint32_t>(entry.name.size() + 1);
  out.append(entry.name.c_str(), entry.name.size() + 1);
  r.data_offset = static_cast<std::uint32_t>(out.size);
  r.data_length = static_cast<std::uint32_t>(size);
  out.append_from(f, 0, size, false, nullptr);
  records.push_back(r);
  return true;
}

// Appends the table and points the header at it.
void finish_table(archive_out& out, const std::vector<record_out>& records) {
  const std::uint64_t table_size = std::uint64_t{records.size()} * archive_layout::record_size;
  if (!out.room_for(table_size)) return;
  const auto table_offset = static_cast<std::uint32_t>(out.size);
  std::string table;
  table.reserve(static_cast<std::size_t>(table_size));
  const auto put = [&table](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) table += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (const record_out& r : records) {
    put(r.name_offset);
    put(r.name_length);
    put(r.data_offset);
    put(r.data_length);
    table.append(reinterpret_cast<const char*>(r.unused.data()), r.unused.size());
  }
  out.append(table.data(), table.size());
  std::string fields;
  const auto put_field = [&fields](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) fields += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put_field(table_offset);
  put_field(static_cast<std::uint32_t>(table_size));
  out.write_at(archive_layout::table_offset_at, fields.data(), fields.size());
}

// One base entry's new data: decided from what the directory holds in the
// place of each of its outputs.
struct entry_plan {
  enum class action { keep, replace_data, drop } what = action::keep;
  std::vector<replacement> with;  // per output, for replace_data
  std::vector<file_state> states;
};

// Appends a container rebuilt from its base header and its images.
void append_container(archive_out& out, const archive_source& archive, const entry_report& r, entry_plan& plan,
                      record_out& record) {
  std::array<unsigned char, container_layout::header_size> header{};
  if (int err = read_exact(archive, r.data_offset, header.data(), header.size())) {
    out.error = err;
    return;
  }
  const std::array<container_image, 2> images = container_images(header);
  // Which output is which image: by where its bytes lie.
  std::array<int, 2> output_of = {-1, -1};
  for (std::size_t k = 0; k < r.outputs.size(); ++k) {
    for (std::size_t j = 0; j < images.size(); ++j) {
      if (r.outputs[k].source == std::uint64_t{r.data_offset} + images[j].offset && images[j].length != 0 &&
          output_of[j] == -1) {
        output_of[j] = static_cast<int>(k);
        break;
      }
    }
  }
  std::array<std::uint64_t, 2> lengths{};
  for (std::size_t j = 0; j < images.size(); ++j) {
    const int k = output_of[j];
    lengths[j] = k >= 0 && plan.states[static_cast<std::size_t>(k)] == file_state::changed
                     ? plan.with[static_cast<std::size_t>(k)].size
                     : (k >= 0 ? images[j].length : 0);
  }
  const std::uint64_t total = header.size() + lengths[0] + lengths[1];
  if (!out.room_for(total)) return;
  std::uint32_t at = container_layout::header_size;
  const std::uint32_t offsets_at[2] = {container_layout::first_offset_at, container_layout::second_offset_at};
  for (std::size_t j = 0; j < images.size(); ++j) {
    // An image without a file of its own (none, or outside the entry)
    // keeps its fields as they were.
    if (output_of[j] < 0) continue;
    const std::uint32_t fields[2] = {at, static_cast<std::uint32_t>(lengths[j])};
    for (int f = 0; f < 2; ++f) {
      for (int i = 0; i < 4; ++i) header[offsets_at[j] + 4 * f + i] = static_cast<unsigned char>(fields[f] >> (8 * i));
    }
    at += static_cast<std::uint32_t>(lengths[j]);
  }
  record.data_offset = static_cast<std::uint32_t>(out.size);
  record.data_length = static_cast<std::uint32_t>(total);
  out.append(header.data(), header.size());
  for (std::size_t j = 0; j < images.size(); ++j) {
    const int k = output_of[j];
    if (k < 0) continue;
    if (plan.states[static_cast<std::size_t>(k)] == file_state::changed) {
      append_replacement(out, plan.with[static_cast<std::size_t>(k)]);
    } else {
      out.append_from(archive.file, std::uint64_t{r.data_offset} + images[j].offset, images[j].length, true, &archive);
    }
  }
}

// Appends one base entry's name and data as they are stored (for the
// compact layout); an entry whose ranges lie outside the file keeps its
// fields.
void append_stored(archive_out& out, const archive_source& archive, record_out& record, bool data_too) {
  if (range_inside(record.name_offset, record.name_length, archive.size) && out.room_for(record.name_length)) {
    const auto at = static_cast<std::uint32_t>(out.size);
    out.append_from(archive.file, record.name_offset, record.name_length, true, &archive);
    record.name_offset = at;
  }
  if (data_too && range_inside(record.data_offset, record.data_length, archive.size) &&
      out.room_for(record.data_length)) {
    const auto at = static_cast<std::uint32_t>(out.size);
    out.append_from(archive.file, record.data_offset, record.data_length, true, &archive);
    record.data_offset = at;
  }
}

}  // namespace

int rebuild_archive(const rebuild_options& options, std::FILE* err) {
  platform::directory root;
  if (int e = platform::directory::open_destination(options.directory, root)) {
    platform::write_message(err, could_not_open_message(options.directory, e));
    return exit_stopped;
  }
  rebuild_run run{options, err, tree_reader(std::move(root))};

  archive_source base;
  entry_table table;
  std::vector<entry_report> reports;
  if (options.base) {
    if (int e = open_archive(*options.base, base)) {
      platform::write_message(err, base.file.is_open() ? could_not_read_message(*options.base, e)
                                                       : could_not_open_message(*options.base, e));
      return exit_stopped;
    }
    if (int e = read_entry_table(base, table)) {
      platform::write_message(err, could_not_read_message(*options.base, e));
      return exit_stopped;
    }
    // What extraction gives for each entry, from the same planner.
    report_collector collector(reports);
    planner_context ctx(collector);
    plan_archive(base, table, ctx);
  }

  // The new archive goes beside its place under a temporary name; it never
  // replaces the base.
  const std::size_t slash = options.output.find_last_of(platform::host_string(1, platform::host_separator) +
                                                        platform::host_string(1, '/'));
  const host_string parent = slash == host_string::npos ? host_string(1, '.') : options.output.substr(0, slash + 1);
  const host_string leaf = slash == host_string::npos ? options.output : options.output.substr(slash + 1);
  platform::directory out_dir;
  if (int e = platform::directory::open_destination(parent, out_dir)) {
    platform::write_message(err, could_not_open_message(options.output, e));
    return exit_stopped;
  }
  {
    platform::entry_kind kind = platform::entry_kind::none;
    platform::file_identity identity;
    if (options.base && out_dir.look_up(leaf, kind, identity) == 0 && kind == platform::entry_kind::file &&
        identity == base.identity) {
      platform::write_message(err, could_not_write_message(options.output, "it is the base archive"));
      return exit_stopped;
    }
  }

  // Which base output is the last to write each path: only that one is
  // compared with the directory.
  std::map<host_string, std::pair<std::size_t, std::size_t>> produced;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    for (std::size_t k = 0; k < reports[i].outputs.size(); ++k) produced[path_key(reports[i].outputs[k].path)] = {i, k};
  }

  // Decide every base entry.
  std::vector<entry_plan> plans(reports.size());
  bool any_change = false;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const entry_report& r = reports[i];
    entry_plan& plan = plans[i];
    plan.with.resize(r.outputs.size());
    plan.states.assign(r.outputs.size(), file_state::unchanged);
    bool changed = false, missing = false, present = false;
    for (std::size_t k = 0; k < r.outputs.size(); ++k) {
      if (produced[path_key(r.outputs[k].path)] != std::make_pair(i, k)) continue;  // a later entry's file
      if (!inspect(run, base, r.outputs[k], plan.states[k], plan.with[k])) return exit_stopped;
      changed = changed || plan.states[k] == file_state::changed;
      missing = missing || plan.states[k] == file_state::missing;
      present = present || plan.states[k] != file_state::missing;
    }
    if (changed) {
      plan.what = entry_plan::action::replace_data;
      any_change = true;
    } else if (missing && !present) {
      // Every file of the entry is gone.
      if (options.drop_missing) {
        plan.what = entry_plan::action::drop;
        any_change = true;
        run.say(dropped_missing_message(r.index, r.name, r.outputs.front().path));
      } else {
        run.say(kept_missing_message(r.index, r.name, r.outputs.front().path));
      }
    }
  }
  std::vector<new_entry> added;
  if (!new_entries(run, produced, added)) return exit_stopped;
  any_change = any_change || !added.empty();

  archive_out out;
  host_string temporary;
  if (int e = out_dir.create_temporary(out.file, temporary)) {
    platform::write_message(err, could_not_open_message(options.output, e));
    return exit_stopped;
  }
  std::vector<record_out> records;
  const bool compact = options.compact || !options.base;
  if (!compact) {
    // The base as it is; only what changed comes after it.
    out.append_from(base.file, 0, base.size, true, &base);
    if (base.size > largest_offset) out.too_large = true;
  } else {
    std::array<unsigned char, archive_layout::header_size> header{};
    if (options.base) out.error = read_exact(base, 0, header.data(), 16);
    out.append(header.data(), header.size());
  }
  if (!compact && !any_change) {
    // Nothing changed: the copy is the new archive, byte for byte.
  } else {
    for (std::uint64_t i = 0; i < table.count(); ++i) {
      record_out record = base_record(table, i);
      // Reports come for every entry, in order, until a read failed.
      entry_plan* plan = i < plans.size() ? &plans[static_cast<std::size_t>(i)] : nullptr;
      const entry_report* report = i < reports.size() ? &reports[static_cast<std::size_t>(i)] : nullptr;
      if (plan && plan->what == entry_plan::action::drop) continue;
      if (compact) append_stored(out, base, record, !(plan && plan->what == entry_plan::action::replace_data));
      if (plan && plan->what == entry_plan::action::replace_data) {
        if (report->kind == entry_report::entry_kind::container) {
          append_container(out, base, *report, *plan, record);
        } else if (out.room_for(plan->with[0].size)) {
          record.data_offset = static_cast<std::uint32_t>(out.size);
          record.data_length = static_cast<std::uint32_t>(plan->with[0].size);
          append_replacement(out, plan->with[0]);
        }
      }
      records.push_back(record);
    }
    for (const new_entry& entry : added) {
      if (!append_new_entry(run, out, entry, records)) {
        out_dir.discard(out.file, temporary);
        return exit_stopped;
      }
    }
    finish_table(out, records);
  }
  if (out.too_large || out.error != 0) {
    out_dir.discard(out.file, temporary);
    if (out.too_large) {
      platform::write_message(err, could_not_write_message(options.output, "its offsets would pass 4 GiB"));
    } else {
      platform::write_message(err, could_not_write_message(options.output, out.error));
    }
    return exit_stopped;
  }
  if (int e = out_dir.put_in_place(out.file, temporary, leaf, true)) {
    out_dir.discard(out.file, temporary);
    platform::write_message(err, could_not_write_message(options.output, e));
    return exit_stopped;
  }
  return run.damaged ? exit_damaged : exit_ok;
}

}  // namespace pelorin
