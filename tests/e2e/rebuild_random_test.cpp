// The rebuild over random archives: each is extracted, packed again
// unchanged (byte for byte the archive), edited at random, packed again,
// and extracted once more, which must give the edited tree. A few dozen
// archives in an ordinary run; PELORIN_LONG_TESTS (as CI sets it) makes it
// 2,000 (500 in a sanitizer build). PELORIN_SEED chooses the first seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sys/stat.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/rebuild_support.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

class random_archive {
 public:
  explicit random_archive(std::uint32_t seed) : rng_(seed) {}

  std::string build() {
    testing::archive_writer w;
    if (chance(0.3)) w.header_bytes("random header 16");
    const int entries = pick(1, 12);
    for (int i = 0; i < entries; ++i) {
      if (chance(0.1)) w.put(text(pick(0, 20)));  // dead space
      const double kind = unit();
      if (kind < 0.06) {
        // A name a little past the end (set below, once the size is known).
        past_end_.push_back({static_cast<std::size_t>(i), archive_layout_name_offset});
        w.add_record({0, static_cast<std::uint32_t>(pick(1, 8)), 24, 1});
        continue;
      }
      const std::string name = names_.empty() || !chance(0.15) ? random_name() : names_[index(names_.size())];
      names_.push_back(name);
      if (kind < 0.12) {
        const std::uint32_t at = w.put(name + '\0');
        past_end_.push_back({static_cast<std::size_t>(i), archive_layout_data_offset});
        w.add_record({at, static_cast<std::uint32_t>(name.size() + 1), 0, static_cast<std::uint32_t>(pick(1, 60))});
      } else if (kind < 0.35) {
        w.add(name, disguised_png(text(pick(0, 40))));
      } else if (kind < 0.55) {
        w.add(name, container(), chance(0.8));
      } else {
        w.add(name, text(pick(0, 60)), chance(0.8));
      }
    }
    std::string out = w.build();
    // Ranges that begin just past the end, or run over it: an edit makes
    // the new archive long enough to hold them.
    const std::size_t table = load(out, 16);
    for (const auto& [record, field] : past_end_) {
      const std::size_t at = table + record * 20 + field;
      store(out, at, static_cast<std::uint32_t>(out.size()) - static_cast<std::uint32_t>(pick(0, 1) * 4) +
                         static_cast<std::uint32_t>(pick(1, 40)));
    }
    return out;
  }

  std::mt19937& rng() { return rng_; }
  bool chance(double p) { return unit() < p; }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  std::size_t index(std::size_t size) { return static_cast<std::size_t>(pick(0, static_cast<int>(size) - 1)); }
  // Lower-case letters and spaces: no signature extraction acts on.
  std::string text(int length) {
    std::string out;
    for (int i = 0; i < length; ++i) out += "abcdefghij klmnop"[pick(0, 16)];
    return out;
  }

 private:
  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  std::string random_name() {
    static const char* const components[] = {
        "a", "b.txt", "Dir", "x y.dat", "bg", "cg", "sky.ykg", "title.ykg",
        "\x95\x5C",                  // 表, whose second byte is '\'
        "\x83\x5C\x83\x74\x83\x67",  // ソフト
        "\x82\xA0.txt",              // あ
        "%41.txt", "100%", "%zz", "\x80raw", "end\xFF",
    };
    std::string name;
    const int depth = pick(1, 3);
    for (int i = 0; i < depth; ++i) {
      if (i > 0) name += chance(0.5) ? '\\' : '/';
      name += components[index(std::size(components))];
    }
    // Now and then a directory of an earlier file's name: extraction stops.
    if (!names_.empty() && chance(0.03)) name = names_[index(names_.size())] + "\\below";
    return name;
  }

  std::string image() {
    switch (pick(0, 3)) {
      case 0: return disguised_png(text(pick(0, 20)));
      case 1: return png_bytes(text(pick(0, 20)));
      case 2: return bmp_bytes() + text(pick(0, 10));
      default: return text(pick(1, 20));
    }
  }

  std::string container() {
    const std::string first = chance(0.15) ? "" : image();
    const std::string second = chance(0.3) ? "" : image();
    if (!chance(0.3)) return testing::make_container(first, second);
    const auto f = static_cast<std::uint32_t>(first.size());
    const auto s = static_cast<std::uint32_t>(second.size());
    if (chance(0.5)) {
      // The second image begins four bytes before the first and covers it,
      // so that the first's repair rewrites bytes of the second.
      const std::string disguised = disguised_png(text(pick(0, 20)));
      const auto d = static_cast<std::uint32_t>(disguised.size());
      return testing::make_container_header(60, d, 56, 4 + d) + "BMxx" + disguised;
    }
    // The second image runs a little past the container's end.
    return testing::make_container_header(56, f, 56 + f + static_cast<std::uint32_t>(pick(1, 10)), s) + first + second;
  }

  static constexpr std::size_t archive_layout_name_offset = 0, archive_layout_data_offset = 8;
  static std::uint32_t load(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(k)]);
    return v;
  }
  static void store(std::string& s, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
  }

  std::mt19937 rng_;
  std::vector<std::string> names_;
  std::vector<std::pair<std::size_t, std::size_t>> past_end_;  // record, field
};

struct output_facts {
  bool container = false;  // an image of a container
  bool repaired = false;
};

// What the listing says of each path the base gives.
std::map<std::string, output_facts> facts_of(const std::string& listing) {
  std::map<std::string, output_facts> out;
  for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto entry = nlohmann::json::parse(listing.substr(start, end - start));
    for (const auto& o : entry["outputs"]) {
      std::string path = o["path"].get<std::string>();
      if (target_windows) std::replace(path.begin(), path.end(), '\\', '/');
      out[path] = {entry["kind"] == "container", o["repaired"].get<bool>()};
    }
  }
  return out;
}

// New bytes for an extracted file that extraction gives back under the
// same name: a picture stays a picture, a second image keeps what its
// suffix was chosen by.
std::string edited_bytes(random_archive& r, const std::string& path, const std::string& old, const output_facts& f) {
  const std::string fresh = r.text(r.pick(f.container ? 10 : 0, f.container ? 80 : 50));
  if (f.repaired || (old.rfind("\x89PNG", 0) == 0)) return png_bytes(fresh);
  if (f.container && path.find("_m") != std::string::npos) {
    const std::size_t tail = std::min<std::size_t>(old.size(), 18);
    return old.substr(0, std::min<std::size_t>(old.size(), 16)) + fresh + old.substr(old.size() - tail);
  }
  return fresh;
}

// Under Wine and emulators each run of the executable is slow, under the
// sanitizers a few times slower than natively.
int round_trips() {
  if (target_windows || emulated) return 8;
  if (std::getenv("PELORIN_LONG_TESTS") == nullptr) return 40;
#if defined(PELORIN_SANITIZED)
  return 500;
#else
  return 2000;
#endif
}

TEST(RebuildRandom, ExtractEditRebuildExtract) {
  const char* seed_text = std::getenv("PELORIN_SEED");
  const std::uint32_t first_seed = seed_text ? static_cast<std::uint32_t>(std::strtoul(seed_text, nullptr, 10)) : 2112;
  const int count = round_trips();
  for (int i = 0; i < count; ++i) {
    const std::uint32_t seed = first_seed + static_cast<std::uint32_t>(i);
    SCOPED_TRACE("seed " + std::to_string(seed));
    random_archive r(seed);
    sandbox box;
    extracted_base base(box, r.build());
    const tree original = below(base.first.files, "D/");
    const bool stopped = base.first.status == 255;

    const result same = base.pack();
    ASSERT_NE(same.status, 255) << same.err;
    ASSERT_TRUE(same.files.at("new.ykc") == base.bytes) << "an unchanged rebuild is not the base";

    const std::map<std::string, output_facts> facts = facts_of(box.run_args({"-l", "--json", "../b.ykc"}).out);
    tree expected = original;
    for (const auto& [path, bytes] : original) {
      if (path.back() == '/') continue;
      const auto it = facts.find(path);
      const output_facts f = it == facts.end() ? output_facts{} : it->second;
      if (r.chance(0.1)) {
        base.remove("D/" + path);  // comes back from the base
      } else if (r.chance(f.container ? 0.5 : 0.3)) {
        expected[path] = edited_bytes(r, path, bytes, f);
        base.put(path, expected[path]);
      }
    }
    for (int n = r.pick(0, 2); n > 0; --n) {
      const std::string path = std::string(r.chance(0.5) ? "新しい/" : "") + "added " + r.text(4) + ".txt";
      if (expected.count(path) != 0) continue;
      if (path.find('/') != std::string::npos) {
        ::mkdir((box.work() + "/D/新しい").c_str(), 0777);
        if (!stopped) expected["新しい/"] = "";
      }
      base.put(path, r.text(r.pick(0, 30)));
      if (!stopped) expected[path] = read_file(box.work() + "/D/" + path);
    }

    const result made = base.pack(r.chance(0.3) ? std::vector<std::string>{"--compact"} : std::vector<std::string>{});
    ASSERT_NE(made.status, 255) << made.err;
    const result again = base.extract_new();
    EXPECT_EQ(again.status, base.first.status);
    EXPECT_EQ(again.err, base.first.err);
    ASSERT_EQ(below(again.files, "E/"), expected) << "rebuild said: " << made.err;
  }
}

}  // namespace
}  // namespace pelorin::e2e
