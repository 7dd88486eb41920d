#include "plan/output_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorin {
namespace {

struct collected : plan_sink {
  std::vector<plan_item> items;
  void push(plan_item item) override { items.push_back(std::move(item)); }
  void close() override {}
};

// A path written with '/', as the host writes it.
platform::host_string host(std::string path) {
  for (char& c : path) c = c == '/' ? static_cast<char>(platform::host_separator) : c;
  return platform::from_utf8(path);
}

// What the plan says of each output: whether it replaces the run's own
// earlier output (which the writer removes before putting the new one in
// place), and the item it waits for.
struct planned {
  bool replaces_own_output;
  std::uint32_t barrier;
  bool operator==(const planned&) const = default;
};

std::vector<planned> plan_of(const std::vector<std::string>& paths, bool ignore_case) {
  collected sink;
  output_plan plan(sink, ignore_case);
  plan.allow_superseding();
  for (const std::string& path : paths) {
    write_job job;
    job.path = host(path);
    plan.add_job(std::move(job));
  }
  plan.finish();
  std::vector<planned> out;
  for (const plan_item& item : sink.items) out.push_back({item.job.replaces_own_output, item.barrier});
  return out;
}

// Where case counts, a.txt and A.txt are two files: the later one neither
// waits for the earlier nor takes the file that stands at its name (the
// user's A.txt) for the run's own, which would have it removed before its
// replacement is in place. Where case is ignored they are one file, written
// in table order. The same path twice is one file everywhere.
TEST(OutputPlan, PathsThatDifferInCaseAreOneFileOnlyWhereCaseIsIgnored) {
  struct row {
    std::vector<std::string> paths;
    bool ignore_case;
    std::vector<planned> expected;
  };
  const std::string full_width_a = "\xEF\xBC\xA1", full_width_small_a = "\xEF\xBD\x81";
  const row rows[] = {
      {{"a.txt", "A.txt"}, false, {{false, 0}, {false, 0}}},
      {{"a.txt", "A.txt"}, true, {{false, 0}, {true, 1}}},
      {{"a.txt", "b.txt", "a.txt"}, false, {{false, 0}, {false, 0}, {true, 1}}},
      {{"a.txt", "b.txt", "a.txt"}, true, {{false, 0}, {false, 0}, {true, 1}}},
      {{full_width_small_a, full_width_a}, false, {{false, 0}, {false, 0}}},
      {{full_width_small_a, full_width_a}, true, {{false, 0}, {true, 1}}},
      // A file, then a directory of the name in the other case: one waits
      // for all before it only where they are one name.
      {{"x", "b", "X/c"}, false, {{false, 0}, {false, 0}, {false, 0}}},
      {{"x", "b", "X/c"}, true, {{false, 0}, {false, 0}, {false, 2}}},
      {{"D/c", "b", "d"}, false, {{false, 0}, {false, 0}, {false, 0}}},
      {{"D/c", "b", "d"}, true, {{false, 0}, {false, 0}, {false, 2}}},
  };
  for (const row& r : rows) {
    const std::vector<planned> got = plan_of(r.paths, r.ignore_case);
    ASSERT_EQ(got.size(), r.expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k], r.expected[k]) << r.paths[0] << "... output " << k << ", ignoring case " << r.ignore_case;
    }
  }
}

}  // namespace
}  // namespace pelorin
