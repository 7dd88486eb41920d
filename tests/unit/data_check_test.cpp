// The check of --test, on the walk's thread and the writers': an output
// whose bytes cannot be read stops the run with the read's message,
// whether its range is read through the window or straight from the file;
// and extraction's read of an output, the same way.
#include "modes/data_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "plan/messages.h"
#include "status/exit_status.h"
#include "write/output_file.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;

std::string text_of(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

write_job job_at(std::uint64_t source, std::uint32_t size) {
  write_job job;
  job.path = platform::from_utf8("out.bin");
  job.source = source;
  job.size = size;
  return job;
}

// An archive of 2 MiB, cut to 1 MiB once opened: what lies past 1 MiB can
// no longer be read, every time.
class TestCheck : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "an open file keeps its size on Windows";
#endif
    // One of its own for each test and run: ctest runs them side by side.
    dir_ = fs::temp_directory_path() /
           (std::string("pelorin-test-check-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            "-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "a.ykc", std::ios::binary) << std::string(2u << 20, 'x');
    ASSERT_EQ(open_archive((dir_ / "a.ykc").native(), archive_), 0);
    fs::resize_file(dir_ / "a.ykc", 1u << 20);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  archive_source archive_;
};

constexpr std::uint32_t kib = 1024;
const struct {
  const char* what;
  std::uint64_t source;
  std::uint32_t size;
  bool readable;
} rows[] = {
    {"small, inside", 4 * kib, 16 * kib, true},
    {"large, inside", 0, 1024 * kib, true},
    {"small, across the end", 1024 * kib - 10, 100, false},
    {"small, past the end", 1500 * kib, 10, false},
    {"large, across the end", 512 * kib, 768 * kib, false},
};

// On the walk's thread: the outputs before are read, none after; with
// `walk`, through that reader's window.
void check_on_the_walks_thread(const archive_source& archive, archive_reader* walk) {
  const std::string message = could_not_read_message(archive.path, platform::error_file_shrank);
  for (const auto& row : rows) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
      reporter say(out, err);
      inline_check check(archive, say, nullptr, true);
      if (walk) check.read_through(*walk);
      check.on_output(job_at(0, 10));
      check.on_output(job_at(row.source, row.size));
      check.on_output(job_at(0, 10));
      EXPECT_EQ(check.finish(), row.readable ? exit_ok : exit_stopped) << row.what;
      EXPECT_EQ(check.files_read(), row.readable ? 3u : 1u) << row.what;
    }
    EXPECT_EQ(text_of(out), row.readable ? "out.bin\nout.bin\nout.bin\n" : "out.bin\n") << row.what;
    EXPECT_EQ(text_of(err), row.readable ? "" : message) << row.what;
    std::fclose(out);
    std::fclose(err);
  }
}

TEST_F(TestCheck, AnOutputThatCannotBeReadStopsTheRun) {
  const std::string message = could_not_read_message(archive_.path, platform::error_file_shrank);
  for (const auto& row : rows) {
    output_writer output(archive_, platform::directory(), write_mode::verify);
    writer_scratch scratch;
    const write_outcome outcome = output.write(job_at(row.source, row.size), scratch);
    EXPECT_EQ(outcome.result, row.readable ? write_result::done : write_result::stopped) << row.what;
    EXPECT_EQ(outcome.failure, row.readable ? "" : message) << row.what;
  }
  check_on_the_walks_thread(archive_, nullptr);
}

// The same through the window the walk reads names and first bytes with,
// which a run shares with the check.
TEST_F(TestCheck, ThroughTheWalksWindowToo) {
  archive_reader walk(archive_);
  check_on_the_walks_thread(archive_, &walk);
}

// Extraction stops the same way, whether the bytes come straight from the
// file or, for a small output that follows the thread's last one, from the
// thread's window; and a file it could not finish is gone.
TEST_F(TestCheck, AnOutputThatCannotBeReadStopsTheExtraction) {
  const std::string message = could_not_read_message(archive_.path, platform::error_file_shrank);
  for (const bool follows : {false, true}) {
    SCOPED_TRACE(follows ? "from the window" : "straight from the file");
    const fs::path out = dir_ / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    platform::directory destination;
    ASSERT_EQ(platform::directory::open_destination(out.native(), destination), 0);
    output_writer output(archive_, std::move(destination), write_mode::write);
    writer_scratch scratch;
    write_job first = job_at((1u << 20) - 200, 100);
    first.path = platform::from_utf8("first.bin");
    ASSERT_EQ(output.write(first, scratch).result, write_result::done);
    const std::uint64_t source = follows ? (1u << 20) - 100 : 0;
    const std::uint32_t size = follows ? 4096 : (2u << 20);
    const write_outcome outcome = output.write(job_at(source, size), scratch);
    EXPECT_EQ(outcome.result, write_result::stopped);
    EXPECT_EQ(outcome.failure, message);
    EXPECT_FALSE(fs::exists(out / "out.bin"));
    EXPECT_EQ(fs::file_size(out / "first.bin"), 100u);
  }
}

}  // namespace
}  // namespace pelorin
