// --gallery PAGE: what the page holds, where it links to, and when it is
// not written. What a browser makes of it: tests/browser/gallery_test.py.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/support/archive_writer.h"

namespace pelorin::e2e {
namespace {

using nlohmann::json;

// The page's sections: each archive's block with the entries and the
// files passed over of the blocks after it, read back, and how many blocks
// each had.
struct section {
  json archive, entries = json::array(), passed_over = json::array();
  int passed_over_blocks = 0;
  json ignore_case;  // whether its filter box ignores letter case
};
std::vector<section> sections_of(const std::string& page) {
  static const std::string open = "<script type=\"application/json\" class=\"pelorin-";
  std::vector<section> out;
  for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    at += open.size();
    const std::size_t quote = page.find('"', at);
    const std::string kind = page.substr(at, quote - at);
    at = quote + 2;
    const std::size_t end = page.find("</script>", at);
    if (end == std::string::npos) break;
    const json block = json::parse(page.substr(at, end - at));
    if (kind == "section") {
      section read;
      read.archive = block["archive"];
      read.ignore_case = block["ignore_case"];
      out.push_back(std::move(read));
      continue;
    }
    if (out.empty()) break;
    json& into = kind == "entries" ? out.back().entries : out.back().passed_over;
    for (const json& item : block) into.push_back(item);
    out.back().passed_over_blocks += kind == "passed-over";
  }
  return out;
}

std::vector<json> lines_of(const std::string& text) {
  std::vector<json> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.push_back(json::parse(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// The sample's page: the listing's own records, each with what the page
// shows of its files, beside the files as extraction writes them.
TEST(Gallery, PageOfTheSample) {
  sandbox plain;
  const tree extracted = plain.run_args({"-o", "out", PELORIN_SAMPLE}).files;
  const std::string listing = plain.run_args({"--list", "--json", PELORIN_SAMPLE}).out;

  sandbox box;
  const result r = box.run_args({"--gallery", "gallery.html", "-o", "out", PELORIN_SAMPLE});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  tree files = r.files;
  const std::string page = files["gallery.html"];
  files.erase("gallery.html");
  EXPECT_EQ(files, extracted);

  const std::vector<section> sections = sections_of(page);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].archive, PELORIN_SAMPLE);
  const json& entries = sections[0].entries;
  const std::vector<json> records = lines_of(listing);
  ASSERT_EQ(entries.size(), records.size());
  const std::vector<std::vector<std::string>> types = {{"text"},         {"picture"}, {"text"}, {"text"},
                                                       {"file"},         {"picture", "picture"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    json entry = entries[i];
    const json view = entry["view"];
    entry.erase("view");
    EXPECT_EQ(entry, records[i]) << i;
    json links = json::array();
    json opens = json::array();
    for (const json& output : records[i]["outputs"]) {
      std::string path = output["path"];
      for (char& c : path) c = c == '\\' ? '/' : c;
      // empty.dat: a file of no suffix the browser shows, and no picture.
      const bool inert = i != 4;
      links.push_back(!inert ? json(nullptr)
                             : json("out/" + (i == 3 ? std::string("%E8%A1%A8/%E3%82%BD%E3%83%95%E3%83%88.txt") : path)));
      opens.push_back(inert);
    }
    EXPECT_EQ(view["links"], links) << i;
    EXPECT_EQ(view["opens"], opens) << i;
    EXPECT_EQ(view["types"], types[i]) << i;
  }
  // A text's first line, decoded, for its tile.
  EXPECT_EQ(entries[3]["view"]["line"], "Shift-JIS name");
  EXPECT_FALSE(entries[1]["view"].contains("line"));

  // Nothing from the network, no script or style but the page's own (by
  // their hashes, which a browser checks: tests/browser), no form, no base:
  // the whole policy, before the style.
  static const std::string open_policy = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  const std::size_t policy = page.find(open_policy);
  ASSERT_NE(policy, std::string::npos);
  EXPECT_LT(policy, page.find("<style>"));
  const std::size_t policy_end = page.find('"', policy + open_policy.size());
  static const std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
  EXPECT_EQ(std::regex_replace(page.substr(policy + open_policy.size(), policy_end - policy - open_policy.size()),
                               hash, "'sha256-H'"),
            "default-src 'none'; img-src file:; media-src file:; style-src 'sha256-H'; script-src 'sha256-H'; "
            "base-uri 'none'; form-action 'none'");
  EXPECT_EQ(page.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(page.find("http"), page.find("http-equiv"));
}

// The filter box matches as -i did for that archive: ignoring letter case
// where its destination's file system does (as PELORIN_NAMES_IGNORE_CASE
// says here), and not where it does not.
TEST(Gallery, TheFilterBoxTakesLetterCaseAsTheDestinationDoes) {
  for (const char* forced : {"1", "0"}) {
    SCOPED_TRACE(forced);
    sandbox box;
    write_file(box.root() + "/a.ykc", option_archive());
    box.set_environment("PELORIN_NAMES_IGNORE_CASE", forced);
    const result r = box.run_args({"--gallery", "page.html", "-o", "out", "../a.ykc"});
    EXPECT_EQ(r.status, 1);  // the unsafe name
    const std::vector<section> sections = sections_of(r.files.at("page.html"));
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].ignore_case, json(*forced == '1'));
  }
}

TEST(Gallery, LinksFromWhereThePageIs) {
  const struct {
    std::vector<std::string> args;
    std::string page, link;
  } cases[] = {
      {{"--gallery", "g.html"}, "g.html", "readme.txt"},
      {{"--gallery", "g.html", "-o", "out"}, "g.html", "out/readme.txt"},
      {{"--gallery", "out/index.html", "-o", "out"}, "out/index.html", "readme.txt"},
      {{"--gallery", "./out/../out/index.html", "-o", "out/."}, "out/index.html", "readme.txt"},
      {{"--gallery", "pages/deep/g.html", "-o", "out"}, "pages/deep/g.html", "../../out/readme.txt"},
      {{"--gallery", "out/sub/g.html", "-o", "out"}, "out/sub/g.html", "../readme.txt"},
      {{"--gallery", "g.html", "-o", "a dir"}, "g.html", "a%20dir/readme.txt"},
      // A page whose name begins an entry's (cg/ev.png) holds no entry's place.
      {{"--gallery", "cg/ev"}, "cg/ev", "../readme.txt"},
  };
  for (const auto& c : cases) {
    sandbox box;
    write_file(box.root() + "/a.ykc", option_archive());
    std::vector<std::string> args = c.args;
    args.push_back("../a.ykc");
    const result r = box.run_args(args);
    EXPECT_EQ(r.status, 1) << c.page;
    EXPECT_EQ(r.err, skipped_up) << c.page;
    ASSERT_EQ(r.files.count(c.page), 1u) << c.page;
    const std::vector<section> sections = sections_of(r.files.at(c.page));
    ASSERT_EQ(sections.size(), 1u) << c.page;
    EXPECT_EQ(sections[0].entries[0]["view"]["links"][0], c.link) << c.page;
    // The skipped entry is there, with its reason and no link.
    EXPECT_EQ(sections[0].entries[3]["problems"][0], skipped_up.substr(0, skipped_up.size() - 1)) << c.page;
    EXPECT_EQ(sections[0].entries[3]["view"]["links"], json::array()) << c.page;
  }
}

TEST(Gallery, OneSectionForEachArchiveAndOnlyWhatIsSelected) {
  sandbox box;
  write_file(box.root() + "/a.ykc", option_archive());
  testing::archive_writer other;
  other.add("cg\\one.png", png_bytes("one"));
  other.add("two.txt", "two");
  write_file(box.root() + "/b.dat", other.build());
  const result r = box.run_args({"--gallery", "g.html", "-i", "cg/**", "-o", "out", "../a.ykc", "../b.dat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<section> sections = sections_of(r.files.at("g.html"));
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].archive, "../a.ykc");
  EXPECT_EQ(sections[1].archive, "../b.dat");
  ASSERT_EQ(sections[0].entries.size(), 1u);
  EXPECT_EQ(sections[0].entries[0]["index"], 2);
  EXPECT_EQ(sections[0].entries[0]["view"]["links"], json({"out/a/cg/ev.png", "out/a/cg/ev_m.bmp"}));
  ASSERT_EQ(sections[1].entries.size(), 1u);
  EXPECT_EQ(sections[1].entries[0]["view"]["links"], json({"out/b/cg/one.png"}));
}

// What the page of an archive, extracted into out/, shows of each entry's
// files: their views in table order.
json views_of(const testing::archive_writer& archive) {
  sandbox box;
  write_file(box.root() + "/a.ykc", archive.build());
  const result r = box.run_args({"--gallery", "g.html", "-o", "out", "../a.ykc"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<section> sections = sections_of(r.files.at("g.html"));
  json views = json::array();
  for (const json& entry : sections.size() == 1 ? sections[0].entries : json::array()) views.push_back(entry["view"]);
  return views;
}

// A file the browser would run, or might take for a page, gets no link
// to open it; a picture or a sound gets one for the page's own elements
// whatever its name, and is still not to be opened by it.
TEST(Gallery, OnlyFilesShownInertlyAreToBeOpened) {
  const std::string page_text = "<script>document.title = 'ran'</script>\n";
  const struct {
    const char* name;
    std::string data;
    json link;  // from the page, beside out/
    bool opens;
  } cases[] = {
      {"page.html", page_text, nullptr, false},
      {"page.HTM", page_text, nullptr, false},
      {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>\n", nullptr, false},
      {"script.js", "alert(1)\n", nullptr, false},
      {"no suffix", page_text, nullptr, false},
      {"page.txt.xhtml", page_text, nullptr, false},
      {"notes.TXT", page_text, "out/notes.TXT", true},
      {"picture.html", png_bytes(), "out/picture.html", false},
      {"picture.PNG", png_bytes(), "out/picture.PNG", true},
      {"sound.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "out/sound.wav", true},
  };
  testing::archive_writer archive;
  for (const auto& c : cases) archive.add(c.name, c.data);
  const json views = views_of(archive);
  ASSERT_EQ(views.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& view = views[i];
    EXPECT_EQ(view["links"], json::array({cases[i].link})) << cases[i].name;
    EXPECT_EQ(view["opens"], json::array({cases[i].opens})) << cases[i].name;
  }
}

// What the page carries of a text for its tile: its first line that holds
// more than white space, decoded, trimmed, and at most 60 characters.
TEST(Gallery, TextTilesCarryTheirFirstLine) {
  std::string kanji;
  for (int i = 0; i < 70; ++i) kanji += "\x95\x5c";  // 表, whose second byte is a backslash
  std::string kanji_line;
  for (int i = 0; i < 60; ++i) kanji_line += "\xE8\xA1\xA8";
  const struct {
    std::string data;
    json line;  // null: none carried
  } cases[] = {
      {"first\nsecond\n", "first"},
      {"\n\r\n  \t indented line \t \r\nnext", "indented line"},
      {"\x81\x40\x93\xfa\x96\x7b\x8c\xea\x81\x40\n", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // 日本語 between ideographic spaces
      {std::string(100, 'x'), std::string(60, 'x')},
      {kanji, kanji_line},  // characters counted, not bytes
      {std::string(59, 'x') + "  yz", std::string(59, 'x')},  // cut at a space: no space kept
      {"only\tone", "only\tone"},
      {"  \n\n\t\n", nullptr},
      {std::string(600, '\n') + "past the bytes looked at", nullptr},
      {std::string("a\0b", 3), nullptr},  // not a text
  };
  testing::archive_writer archive;
  for (std::size_t i = 0; i < std::size(cases); ++i) archive.add("t" + std::to_string(i) + ".txt", cases[i].data);
  const json views = views_of(archive);
  ASSERT_EQ(views.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& view = views[i];
    EXPECT_EQ(view.contains("line") ? view["line"] : json(nullptr), cases[i].line) << i;
  }
}

std::string usage_error(const std::string& what) {
  return "pelorin: " + what + "\nTry 'pelorin --help' for more.\n";
}

// When the page is not written: nothing else changes, and the message and
// the status say why.
TEST(Gallery, WhenThePageIsNotWritten) {
  const std::string data = option_archive();
  tree extracted = {{"readme.txt", "hello"},           {"bg/", ""},
                    {"bg/sky.png", png_bytes("sky")},  {"cg/", ""},
                    {"cg/ev.png", png_bytes("ev")},    {"cg/ev_m.bmp", bmp_bytes()}};
  const auto below = [&](const std::string& prefix) {
    tree t = {{prefix, ""}};
    for (const auto& [path, bytes] : extracted) t[prefix + path] = bytes;
    return t;
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool make_directory;  // work/page/ exists
    tree files;
    std::string err;
    int status;
    std::function<void(const sandbox&)> prepare = nullptr;  // links: not under Wine
  } cases[] = {
      {"the page would replace the archive", {"--gallery", "../a.ykc", "../a.ykc"}, false, {},
       "Could not write ../a.ykc (it is an archive being read)\n", 255},
      {"the page would replace one of several archives", {"--gallery", "../a.ykc", "../b.ykc", "../a.ykc"}, false, {},
       "Could not write ../a.ykc (it is an archive being read)\n", 255},
      {"an entry writes the page's path", {"--gallery", "out/readme.txt", "-o", "out", "../a.ykc"}, false,
       below("out/"), skipped_up + "Left out the gallery out/readme.txt: entry 0 (readme.txt) is written there\n", 1},
      {"an entry writes the page's path, by another way there", {"--gallery", "cg/../readme.txt", "../a.ykc"}, false,
       extracted, skipped_up + "Left out the gallery cg/../readme.txt: entry 0 (readme.txt) is written there\n",
       1},
      {"a container's image is the page's path", {"--gallery", "cg/ev_m.bmp", "../a.ykc"}, false, extracted,
       skipped_up + "Left out the gallery cg/ev_m.bmp: entry 2 (cg\\ev.ykg) is written there\n", 1},
      {"an entry's directory is the page's path", {"--gallery", "cg", "../a.ykc"}, false, extracted,
       skipped_up + "Left out the gallery cg: entry 2 (cg\\ev.ykg) is written there\n", 1},
      {"the page's path spells an entry's file through a link to its directory",
       {"--gallery", "link/ev.png", "-o", "out", "../a.ykc"}, false,
       [&] {
         tree t = below("out/");
         t["link@"] = "out/cg";
         return t;
       }(),
       skipped_up + "Left out the gallery link/ev.png: entry 2 (cg\\ev.ykg) is written there\n", 1,
       [](const sandbox& box) {
         ::mkdir((box.work() + "/out").c_str(), 0777);
         ::mkdir((box.work() + "/out/cg").c_str(), 0777);
         ASSERT_EQ(::symlink("out/cg", (box.work() + "/link").c_str()), 0);
       }},
      {"the page's folder is where an entry's file goes: no folder is made", {"--gallery", "readme.txt/g.html", "../a.ykc"},
       false, extracted,
       skipped_up + "Left out the gallery readme.txt/g.html: entry 0 (readme.txt) is written there\n", 1},
      {"the same below a destination yet to be made", {"--gallery", "out/readme.txt/g.html", "-o", "out", "../a.ykc"},
       false, below("out/"),
       skipped_up + "Left out the gallery out/readme.txt/g.html: entry 0 (readme.txt) is written there\n", 1},
      {"the same in the directory of one of several archives", {"--gallery", "b/cg/ev.png/g.html", "../a.ykc", "../b.ykc"},
       false, [&] {
         tree t = below("a/");
         t.merge(below("b/"));
         return t;
       }(),
       "../a.ykc: " + skipped_up + "../b.ykc: " + skipped_up +
           "Left out the gallery b/cg/ev.png/g.html: entry 2 (cg\\ev.ykg) is written there\n",
       1},
      {"the page's path names a directory", {"--gallery", "pages/", "../a.ykc"}, false, {},
       "Could not write pages/ (it names a directory)\n", 255},
      {"the page's path is a directory", {"--gallery", "page", "../a.ykc"}, true, {{"page/", ""}},
       "Could not write page (Is a directory)\n", 255},
      {"the run stops: no page", {"--gallery", "g.html", "../missing.ykc"}, false, {},
       "Could not open ../missing.ykc (No such file or directory)\n", 255},
      {"--gallery with --list", {"--gallery", "g.html", "-l", "../a.ykc"}, false, {},
       usage_error("--gallery goes with extraction only"), 255},
      {"--gallery with --test", {"--gallery", "g.html", "-t", "../a.ykc"}, false, {},
       usage_error("--gallery goes with extraction only"), 255},
      {"--gallery with --to-stdout", {"--gallery", "g.html", "-O", "../a.ykc"}, false, {},
       usage_error("--gallery goes with extraction only"), 255},
      {"--gallery with --create", {"--gallery", "g.html", "--create", ".", "-o", "../n.ykc"}, false, {},
       usage_error("--create goes with -o, --base, --compact, --drop-missing, --quick, --to-shift-jis, -n, -i, -x, -v and --progress only"), 255},
  };
  for (const auto& c : cases) {
    // Wine has its own words for a directory in the way.
    if (target_windows && (c.make_directory || c.prepare)) continue;
    sandbox box;
    write_file(box.root() + "/a.ykc", data);
    write_file(box.root() + "/b.ykc", data);
    if (c.make_directory) ::mkdir((box.work() + "/page").c_str(), 0777);
    if (c.prepare) c.prepare(box);
    const result r = box.run_args(c.args);
    EXPECT_EQ(r.files, c.files) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// What the writers pass over after the walk reported an entry: the page
// has the message, for the page to show instead of the link.
TEST(Gallery, FilesPassedOverByTheWriters) {
  const struct {
    const char* what;
    std::vector<std::string> options;
    bool symlink;  // work/out/bg is a link
    json passed_over;
  } cases[] = {
      {"kept by -k", {"-k"}, false,
       json::array({json::array({0, "readme.txt", "Kept the existing readme.txt"})})},
      {"a link in the path", {}, true,
       json::array({json::array({1, shown_path("bg/sky.png"),
                                 "Skipped entry 1 (bg\\sky.ykg): its path goes through a symbolic link"})})},
  };
  for (const auto& c : cases) {
    if (target_windows && c.symlink) continue;
    sandbox box;
    write_file(box.root() + "/a.ykc", option_archive());
    ::mkdir((box.work() + "/out").c_str(), 0777);
    write_file(box.work() + "/out/readme.txt", "mine");
    if (c.symlink) {
      ::mkdir((box.root() + "/elsewhere").c_str(), 0777);
      ASSERT_EQ(::symlink("../../elsewhere", (box.work() + "/out/bg").c_str()), 0);
    }
    std::vector<std::string> args = {"--gallery", "g.html", "-o", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("../a.ykc");
    const result r = box.run_args(args);
    EXPECT_EQ(r.status, 1) << c.what;
    const std::vector<section> sections = sections_of(r.files.at("g.html"));
    ASSERT_EQ(sections.size(), 1u) << c.what;
    EXPECT_EQ(sections[0].passed_over, c.passed_over) << c.what;
  }
}

// The records go into the page as the writers pass the files over, in
// blocks, rather than all at its end: a run that keeps every file of a
// large archive holds no more of them than a block's worth.
TEST(Gallery, FilesPassedOverGoIntoThePageAsTheyCome) {
  constexpr int count = 3000;
  testing::archive_writer many;
  for (int i = 0; i < count; ++i) many.add("f" + std::to_string(10000 + i) + ".txt", "x");
  sandbox box;
  write_file(box.root() + "/many.ykc", many.build());
  ASSERT_EQ(box.run_args({"-o", "out", "../many.ykc"}).status, 0);
  const result r = box.run_args({"--gallery", "g.html", "-k", "-o", "out", "../many.ykc"});
  EXPECT_EQ(r.status, 0);  // a file kept is no problem
  // (Read from the disk: the tree knows a page this large by its size.)
  const std::vector<section> sections = sections_of(read_file(box.work() + "/g.html"));
  ASSERT_EQ(sections.size(), 1u);
  ASSERT_EQ(sections[0].entries.size(), std::size_t{count});
  json expected = json::array();
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(10000 + i) + ".txt";
    expected.push_back({i, name, "Kept the existing " + name});
  }
  EXPECT_EQ(sections[0].passed_over, expected);
  EXPECT_GT(sections[0].passed_over_blocks, 1);
}

// An old file at the page's path is replaced; what stands there and is no
// regular file (a link, its target left alone too, or a pipe) is refused
// before anything is extracted.
TEST(Gallery, WhatStandsAtItsPath) {
  if (target_windows) GTEST_SKIP() << "links and pipes made on this side";
  const struct {
    const char* what;
    std::function<void(const sandbox&)> prepare;
    std::string err;
    int status;
  } cases[] = {
      {"an old file", [](const sandbox& box) { write_file(box.work() + "/g.html", "old"); }, skipped_up, 1},
      {"a link to a file outside",
       [](const sandbox& box) { ASSERT_EQ(::symlink("../target.html", (box.work() + "/g.html").c_str()), 0); },
       "Could not write g.html (it is a symbolic link)\n", 255},
      {"a dangling link", [](const sandbox& box) { ASSERT_EQ(::symlink("missing", (box.work() + "/g.html").c_str()), 0); },
       "Could not write g.html (it is a symbolic link)\n", 255},
      {"a pipe", [](const sandbox& box) { ASSERT_EQ(::mkfifo((box.work() + "/g.html").c_str(), 0666), 0); },
       "Could not write g.html (it is not a regular file)\n", 255},
  };
  for (const auto& c : cases) {
    sandbox box;
    write_file(box.root() + "/a.ykc", option_archive());
    write_file(box.root() + "/target.html", "target");
    c.prepare(box);
    const tree before = snapshot(box.work());
    const result r = box.run_args({"--gallery", "g.html", "-o", "out", "../a.ykc"});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    if (c.status == 1) {
      EXPECT_EQ(sections_of(r.files.at("g.html")).size(), 1u) << c.what;
    } else {
      EXPECT_EQ(r.files, before) << c.what;
    }
    EXPECT_EQ(read_file(box.root() + "/target.html"), "target") << c.what;
  }
}

}  // namespace
}  // namespace pelorin::e2e
