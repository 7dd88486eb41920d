// Extraction benchmark: makes three workloads from one random, incompressible
// payload, each as an archive and as a tar file, and extracts each into an
// empty directory with pelorin, GNU tar and bsdtar in turn, round by round.
// pelorin also runs on one core, to show what its threads buy, and with
// each way of copying large ranges (PELORIN_COPY). Then three workloads of
// many tiny entries (S, D, N, and C, whose names were chosen to meet in a
// fixed hash) beside GNU tar and a one-thread program that
// only creates the same files. Each workload is also listed and tested
// beside the peers that list and test the same files (tar -tf, bsdtar -tf,
// unzip -l, 7zz l, 7zz t, unzip -t: the zip and 7z files are stored, made
// when zip and 7zz are there), and packed again unchanged with --create
// --base beside cp of the archive, tar -cf of the directory and tar -uf.
// Every archive of a workload is dropped from the page cache and read once
// before its rounds, as a file read from a disk would be held (settle).
// Prints the median wall time, CPU time and peak RSS of each, and the
// median ratio to its reference's time in the same round.
//
//   pelorin_bench [--smoke] [--rounds N] [--dir DIR] [--only W1,W2,W3] [--against OTHER]... [--core K]
//                 [--cores LIST]...
//   pelorin_bench --scale N [--dir DIR]
//   pelorin_bench --list-beside OTHER [--dir DIR]
//
// --smoke makes tiny workloads and runs one round, to check that it works.
// --scale extracts archives of N/100, N/10 and N tiny entries in many
// directories, to show how time and memory grow with the entry count, then
// runs M (N tiny entries in N/100 directories) and L (5N records of one
// name).
// --against OTHER extracts every workload with OTHER too, another build of
// pelorin, on all cores and on one, in the same rounds: a change measured
// against the build before it. Given more than once, each build is a row of
// its own ("other build 1", "other build 2", named at the start). Each
// rebuild row runs with OTHER too.
// --core K runs the one-core rows on core K (0 by default), so that
// benchmarks on a shared machine can keep to their own cores.
// --cores LIST (a list as taskset takes it, 0-3) adds rows of every
// extraction by pelorin and each OTHER held to those cores, for the
// counts of cores between one and all.
// Then the small runs, where starting up is most of the work: the sample
// archive (T1) and ten files of 1 KiB (T10), beside GNU tar on the same
// files and the spawning of `true`, twenty times as many rounds.
// --list-beside lists an archive of 100,000 entries in 1,000 directories with
// this build's pelorin and with OTHER (another build of it, such as the
// 32-bit one), and fails when OTHER takes more than three times as long: a
// host whose path keys crowd the table is quadratic there.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "archive/encode.h"
#include "tests/support/archive_writer.h"

namespace {

// The core the one-core rows run on (--core).
std::string one_core = "0";
// The sets of cores more rows run on (--cores).
std::vector<std::string> core_sets;

struct workload {
  std::string name;
  std::string what;
  std::uint32_t files;
  std::uint32_t directories;
  std::uint64_t min_size;
  std::uint64_t max_size;  // sizes are spread evenly on a log scale between these
};

struct measurement {
  double wall = 0;
  double cpu = 0;
  double rss_mib = 0;
  int status = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pelorin_bench: %s (%s)\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

struct random_bytes {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  void fill(std::vector<char>& out) {
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = next();
      std::memcpy(out.data() + i, &v, 8);
    }
  }
};

// ru_maxrss counts KiB on Linux and the BSDs, bytes on macOS.
#if defined(__APPLE__)
constexpr double max_rss_per_mib = 1024.0 * 1024.0;
#else
constexpr double max_rss_per_mib = 1024.0;
#endif

void write_all(int fd, const void* data, std::size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) die("write " + path);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void make_dirs(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
  }
  ::mkdir(path.c_str(), 0777);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int run(const std::vector<std::string>& args, const std::string& cwd, measurement* m) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (m) {
    m->wall = std::chrono::duration<double>(end - start).count();
    m->cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m->rss_mib = static_cast<double>(usage.ru_maxrss) / max_rss_per_mib;
    m->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void remove_tree(const std::string& path) { run({"rm", "-rf", path}, "", nullptr); }

// Writes the workload's tree, its archive and its tar file, and the list of
// its files for the empty-file reference.
void make_workload(const workload& w, const std::string& dir) {
  const std::string src = dir + "/src";
  const std::string archive_path = dir + "/" + w.name + ".ykc";
  const std::string tar_path = dir + "/" + w.name + ".tar";
  const std::string list_path = dir + "/files.txt";
  if (exists(archive_path) && exists(tar_path) && exists(list_path)) return;
  std::fprintf(stderr, "making %s in %s\n", w.name.c_str(), dir.c_str());
  remove_tree(dir);
  make_dirs(src);

  const int archive = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (archive < 0) die("open " + archive_path);
  pelorin::header_bytes header{};  // written again once the table's place is known
  write_all(archive, header.data(), header.size(), archive_path);
  std::uint64_t at = header.size();
  std::string table;
  std::string list;
  random_bytes rng;
  std::vector<char> data;
  const double ratio = static_cast<double>(w.max_size) / static_cast<double>(w.min_size);
  for (std::uint32_t i = 0; i < w.files; ++i) {
    const double t = static_cast<double>(rng.next() % 1000000) / 1000000.0;
    auto size = static_cast<std::uint64_t>(static_cast<double>(w.min_size) * std::pow(ratio, t));
    size = std::clamp<std::uint64_t>(size, w.min_size, w.max_size) & ~std::uint64_t{7};
    data.resize(size);
    rng.fill(data);
    char rel[64];
    std::snprintf(rel, sizeof rel, "d%04u/f%07u.bin", i % w.directories, i);
    std::string stored = rel;
    std::replace(stored.begin(), stored.end(), '/', '\\');
    stored += '\0';
    const std::string file = src + "/" + rel;
    make_dirs(file.substr(0, file.rfind('/')));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("open " + file);
    write_all(fd, data.data(), data.size(), file);
    ::close(fd);
    list += rel;
    list += '\n';

    const auto name_at = static_cast<std::uint32_t>(at);
    write_all(archive, stored.data(), stored.size(), archive_path);
    at += stored.size();
    const pelorin::record_bytes record = pelorin::encode_record(
        {name_at, static_cast<std::uint32_t>(stored.size()), static_cast<std::uint32_t>(at),
         static_cast<std::uint32_t>(data.size())});
    table.append(reinterpret_cast<const char*>(record.data()), record.size());
    write_all(archive, data.data(), data.size(), archive_path);
    at += data.size();
  }
  if (at > 0xFFFFFFFFu) die("workload too large for the archive format");
  write_all(archive, table.data(), table.size(), archive_path);
  header = pelorin::encode_header({}, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(table.size()));
  if (::pwrite(archive, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) die("pwrite");
  ::close(archive);

  const int lf = ::open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  write_all(lf, list.data(), list.size(), list_path);
  ::close(lf);
  if (run({"tar", "-cf", tar_path, "-C", src, "."}, "", nullptr) != 0) die("tar -cf");
}

// The reference for small files: creating the same files, empty.
int create_empty(const std::string& list_path) {
  std::FILE* f = std::fopen(list_path.c_str(), "r");
  if (!f) return 1;
  char line[4096];
  std::string last_dir;
  while (std::fgets(line, sizeof line, f)) {
    std::string path = line;
    if (!path.empty() && path.back() == '\n') path.pop_back();
    const std::string dir = path.substr(0, path.rfind('/'));
    if (dir != last_dir) {
      ::mkdir(dir.c_str(), 0777);
      last_dir = dir;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return 1;
    ::close(fd);
  }
  std::fclose(f);
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) die("getcwd");
  return std::string(cwd) + "/" + path;
}

// This program's own path, to run it again as a helper: where the system
// says (Linux), or as it was started.
std::string self_path(const char* argv0) {
#if defined(__linux__)
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
#endif
  return absolute(argv0);
}

bool on_path(const std::string& tool) {
  return run({"sh", "-c", "command -v " + tool + " >/dev/null 2>&1"}, "", nullptr) == 0;
}

// An archive of `count` entries of 16 bytes, 100 to a directory.
void make_scale_archive(std::uint32_t count, const std::string& path) {
  if (exists(path)) return;
  std::fprintf(stderr, "making %s\n", path.c_str());
  pelorin::testing::archive_writer archive;
  for (std::uint32_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "s%05u\\e%07u.dat", i / 100, i);
    archive.add(name, std::string(16, static_cast<char>('a' + i % 26)));
  }
  if (!archive.write(path)) die("write " + path);
}

// Workloads of many tiny entries, where creating files is all the work.
struct tiny_workload {
  const char* name;
  std::string what;
  // 'S' 16 B in a directory a 100, 'D' empty in one directory, 'N' 16 B
  // under one name, 'C' empty in one directory under crafted_name()s
  char kind;
  std::uint32_t count;
  bool beside_tar = true;  // also made as a tar file, and extracted by GNU tar and the floor
};

// The 64-bit hash the path table once took its keys from, fixed for every
// run: names can be chosen so that their keys meet in one corner of the
// table, which made the plan's lookups quadratic.
std::uint64_t fixed_path_key(std::string_view path) {
  const auto rotate_left = [](std::uint64_t x, int by) { return x << by | x >> (64 - by); };
  std::uint64_t h = 0x9E3779B97F4A7C15u ^ (static_cast<std::uint64_t>(path.size()) * 0xC2B2AE3D27D4EB4Fu);
  for (std::size_t at = 0; at < path.size(); at += 8) {
    std::uint64_t block = 0;
    const std::size_t n = std::min<std::size_t>(8, path.size() - at);
    for (std::size_t k = 0; k < n; ++k) block |= std::uint64_t{static_cast<unsigned char>(path[at + k])} << (8 * k);
    h = rotate_left(h ^ (rotate_left(block * 0x87C37B91114253D5u, 31) * 0x4CF5AD432745937Fu), 27) * 5 + 0x52DCE729u;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  return h ^ (h >> 33);
}

// The `i`th of the paths "d/cXXXXXXXX.dat" whose fixed_path_key has its top
// ten bits clear: in a table of a few hundred thousand slots, all of them
// fall in its first few hundred.
std::string crafted_name(std::uint32_t i) {
  static std::vector<std::string> found;
  static std::uint32_t next = 0;
  char path[64];
  while (found.size() <= i) {
    std::snprintf(path, sizeof path, "d/c%08x.dat", next++);
    if (fixed_path_key(path) >> 54 == 0) found.emplace_back(path);
  }
  return found[i];
}

// The path and the bytes of entry `i` of a tiny workload.
std::string tiny_path(char kind, std::uint32_t i, std::uint32_t count) {
  char path[64];
  (void)count;
  if (kind == 'C') return crafted_name(i);
  if (kind == 'S') std::snprintf(path, sizeof path, "s%05u/e%07u.dat", i / 100, i);
  if (kind == 'D') std::snprintf(path, sizeof path, "d/e%07u.dat", i);
  if (kind == 'N') std::snprintf(path, sizeof path, "same.dat");
  return path;
}
std::string tiny_data(char kind, std::uint32_t i) {
  return kind == 'D' || kind == 'C' ? std::string() : std::string(16, static_cast<char>('a' + i % 26));
}

// A ustar member header for a regular file.
std::string tar_header(const std::string& path, std::uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), path.data(), std::min<std::size_t>(path.size(), 99));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

void make_tiny_workload(const tiny_workload& w, const std::string& dir) {
  const std::string archive_path = dir + "/" + w.name + ".ykc";
  if (exists(archive_path)) return;
  std::fprintf(stderr, "making %s in %s\n", w.name, dir.c_str());
  make_dirs(dir);
  pelorin::testing::archive_writer archive;
  const std::string tar_path = dir + "/" + w.name + ".tar";
  std::FILE* tar = nullptr;
  if (w.beside_tar && !(tar = std::fopen(tar_path.c_str(), "wb"))) die("open " + tar_path);
  for (std::uint32_t i = 0; i < w.count; ++i) {
    const std::string path = tiny_path(w.kind, i, w.count);
    const std::string data = tiny_data(w.kind, i);
    std::string stored = path;
    std::replace(stored.begin(), stored.end(), '/', '\\');
    archive.add(stored, data);
    if (!tar) continue;
    std::string member = tar_header(path, data.size()) + data;
    member.resize((member.size() + 511) / 512 * 512, '\0');
    std::fwrite(member.data(), 1, member.size(), tar);
  }
  if (tar) {
    const std::string end(1024, '\0');
    std::fwrite(end.data(), 1, end.size(), tar);
    if (std::fclose(tar) != 0) die("write " + tar_path);
  }
  if (!archive.write(archive_path)) die("write " + archive_path);
}

// The floor: one thread that creates the workload's files with their bytes
// and nothing else.
int create_floor(char kind, std::uint32_t count) {
  std::string made_dir;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string path = tiny_path(kind, i, count);
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && path.compare(0, slash, made_dir) != 0) {
      made_dir = path.substr(0, slash);
      ::mkdir(made_dir.c_str(), 0777);
    }
    const std::string data = tiny_data(kind, i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) die("open " + path);
    if (!data.empty()) write_all(fd, data.data(), data.size(), path);
    ::close(fd);
  }
  return 0;
}

// The floor of a rebuild that reads every file: one thread that reads each
// regular file below `dir` to its end, through one buffer, and nothing else.
int read_every_file(int dir_fd, std::vector<char>& buffer) {
  DIR* d = ::fdopendir(dir_fd);
  if (!d) return 1;
  int failed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat st;
    if (::fstat(fd, &st) != 0) return 1;
    if (S_ISDIR(st.st_mode)) {
      failed |= read_every_file(fd, buffer);
      continue;
    }
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  ::closedir(d);
  return failed;
}

int read_floor(const std::string& dir) {
  std::vector<char> buffer(128 * 1024);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 1 : read_every_file(fd, buffer);
}

struct tool {
  std::string name;
  std::vector<std::string> args;
  std::vector<measurement> runs;
  std::string reference = "GNU tar";  // the tool whose time in the same round its ratio is to
};

// Runs `args` with its standard output thrown away.
std::vector<std::string> quietly(std::vector<std::string> args) {
  std::vector<std::string> shell = {"sh", "-c", "exec \"$@\" > /dev/null", "sh"};
  shell.insert(shell.end(), args.begin(), args.end());
  return shell;
}

// The modes that only read, each beside the peers that do the same with
// the same files: a listing beside `tar -tf`, `bsdtar -tf`, `unzip -l` and
// `7zz l`; --test beside `7zz t` and `unzip -t` (which check a CRC, where
// pelorin has none to check); --diff of the archive with itself beside two
// listings. Ratios are to `tar -tf`.
std::vector<tool> reading_tools(const std::string& pelorin, const std::string& archive, const std::string& stem,
                                bool have_bsdtar, bool have_taskset) {
  const std::string list_ref = "tar -tf";
  std::vector<tool> tools = {
      {"pelorin --list", quietly({pelorin, "--list", archive}), {}, list_ref},
      {"pelorin --list --json", quietly({pelorin, "--list", "--json", archive}), {}, list_ref},
      {"tar -tf", quietly({"tar", "-tf", stem + ".tar"}), {}, list_ref},
  };
  if (have_bsdtar) tools.push_back({"bsdtar -tf", quietly({"bsdtar", "-tf", stem + ".tar"}), {}, list_ref});
  if (exists(stem + ".zip")) tools.push_back({"unzip -l", quietly({"unzip", "-l", stem + ".zip"}), {}, list_ref});
  if (exists(stem + ".7z")) tools.push_back({"7zz l", quietly({"7zz", "l", stem + ".7z"}), {}, list_ref});
  tools.push_back({"pelorin --test", quietly({pelorin, "--test", archive}), {}, list_ref});
  // Two unchanged archives compared, beside listing both.
  tools.push_back({"pelorin --diff, unchanged", quietly({pelorin, "--diff", archive, archive}), {}, list_ref});
  tools.push_back({"pelorin --list, both", {"sh", "-c", "\"$0\" --list \"$1\" > /dev/null && exec \"$0\" --list \"$1\" > /dev/null", pelorin, archive}, {}, list_ref});
  if (have_taskset) {
    tools.push_back({"pelorin --test, 1 core", quietly({"taskset", "-c", one_core, pelorin, "--test", archive}), {}, list_ref});
    tools.push_back({"pelorin --diff, unchanged, 1 core",
                     quietly({"taskset", "-c", one_core, pelorin, "--diff", archive, archive}), {}, list_ref});
    tools.push_back({"pelorin --list, both, 1 core",
                     {"taskset", "-c", one_core, "sh", "-c",
                      "\"$0\" --list \"$1\" > /dev/null && exec \"$0\" --list \"$1\" > /dev/null", pelorin, archive},
                     {},
                     list_ref});
  }
  if (exists(stem + ".7z")) tools.push_back({"7zz t", quietly({"7zz", "t", stem + ".7z"}), {}, list_ref});
  if (exists(stem + ".zip")) tools.push_back({"unzip -t", quietly({"unzip", "-tq", stem + ".zip"}), {}, list_ref});
  return tools;
}

// Puts the files of a workload that are there (STEM.ykc, .tar, .zip, .7z)
// in the page cache as a file read from a disk is, then reads each once:
// written in small pieces, as this program and tar write them, a file is
// held in pages of 4 KiB, which a read of the whole file copies out at a
// third of the speed of the large pieces that reading it from the disk
// leaves (the listing of W1 took 29 ms against 19 ms), whatever the tool.
void settle(const std::string& stem, std::initializer_list<const char*> suffixes) {
  std::vector<char> buffer(1 << 20);
  for (const char* suffix : suffixes) {
    const std::string path = stem + suffix;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fsync(fd);
#if defined(POSIX_FADV_DONTNEED)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

// The same files as a stored zip and a stored 7z archive, where the tools
// are there: made once from `dir`.
void make_peer_archives(const std::string& stem, const std::string& dir) {
  if (!exists(stem + ".zip") && on_path("zip")) {
    std::fprintf(stderr, "making %s.zip\n", stem.c_str());
    if (run({"sh", "-c", "zip -q -0 -r \"$0\" .", stem + ".zip"}, dir, nullptr) != 0) die("zip");
  }
  if (!exists(stem + ".7z") && on_path("7zz")) {
    std::fprintf(stderr, "making %s.7z\n", stem.c_str());
    if (run({"sh", "-c", "7zz a -bd -mx0 \"$0\" . > /dev/null", stem + ".7z"}, dir, nullptr) != 0) die("7zz a");
  }
}

// Runs each tool once a round, each into an empty directory. Returns the
// count of runs that failed.
int run_rounds(std::vector<tool>& tools, const std::string& wdir, int rounds, const std::string& workload_name) {
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    for (tool& t : tools) {
      const std::string out = wdir + "/out";
      remove_tree(out);
      make_dirs(out);
      run({"sync"}, "", nullptr);
      measurement m;
      run(t.args, out, &m);
      if (m.status != 0) {
        std::fprintf(stderr, "%s on %s exited with %d\n", t.name.c_str(), workload_name.c_str(), m.status);
        ++failures;
      }
      t.runs.push_back(m);
      remove_tree(out);
    }
  }
  return failures;
}

// The medians of each tool, with the ratio to its reference in the same
// round (where it ran) and the peak RSS per entry.
void print_rows(const std::string& workload_name, const std::vector<tool>& tools, std::uint64_t entries) {
  for (const tool& t : tools) {
    const auto ref = std::find_if(tools.begin(), tools.end(), [&](const tool& o) { return o.name == t.reference; });
    std::vector<double> wall, cpu, rss, ratio;
    for (std::size_t r = 0; r < t.runs.size(); ++r) {
      wall.push_back(t.runs[r].wall);
      cpu.push_back(t.runs[r].cpu);
      rss.push_back(t.runs[r].rss_mib);
      if (ref != tools.end() && r < ref->runs.size()) {
        ratio.push_back(t.runs[r].wall / std::max(1e-9, ref->runs[r].wall));
      }
    }
    char shown[64] = "-";
    if (!ratio.empty()) std::snprintf(shown, sizeof shown, "%.2fx %s", median(ratio), t.reference.c_str());
    // Runs of a few milliseconds get two more digits.
    const int digits = median(wall) < 0.05 ? 5 : 3;
    std::printf("| %s | %s | %.*f | %.*f | %.1f | %.0f | %s |\n", workload_name.c_str(), t.name.c_str(), digits,
                median(wall), digits, median(cpu), median(rss), median(rss) * 1024 * 1024 / static_cast<double>(std::max<std::uint64_t>(1, entries)),
                shown);
    std::fflush(stdout);
  }
}

// Packs an unchanged extraction again with the archive as its base (on
// all cores, on one, and with --quick), beside a plain copy of the
// archive, GNU tar packing the same directory, one thread that reads every
// file of it (all three read every file) and, where `tar` is given, GNU tar
// updating a copy of that tar file from the files it was made of (nothing
// is newer, so it appends nothing). Then the same after one edit: the
// middle byte of the first file of the table changed (an empty one gets a
// byte), its time left as the edit gives it. Ratios are to the copy. Returns the count of runs that
// failed.
int packing_rounds(std::vector<tool>& out, const std::string& pelorin, const std::string& archive,
                   const std::string& wdir, const std::string& tar, const std::string& tar_source, int rounds,
                   const std::string& workload_name, const std::string& first_file, const std::string& self,
                   bool have_taskset, const std::vector<std::string>& against) {
  int failures = 0;
  const std::string extracted = wdir + "/rebuild-from";
  remove_tree(extracted);
  make_dirs(extracted);
  if (run({pelorin, archive}, extracted, nullptr) != 0) ++failures;
  const std::string rebuilt = wdir + "/rebuilt.ykc";
  const std::string packed = wdir + "/packed.tar";
  const std::string ref = "(cp archive)";
  const std::vector<std::string> rebuild = {pelorin, "--create", extracted, "-o", rebuilt, "--base", archive};
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more, bool pinned) {
    args.insert(args.end(), more.begin(), more.end());
    if (pinned) args.insert(args.begin(), {"taskset", "-c", one_core});
    return args;
  };
  std::vector<tool> unchanged = {
      {"(rebuild, unchanged)", rebuild, {}, ref},
      {"(cp archive)", {"cp", archive, rebuilt}, {}, ref},
      {"tar -cf DIR", {"tar", "-cf", packed, "-C", extracted, "."}, {}, ref},
      {"(1 thread reading DIR)", {self, "--read-floor", extracted}, {}, ref},
      {"(rebuild, unchanged, --quick)", with(rebuild, {"--quick"}, false), {}, ref},
  };
  if (have_taskset) unchanged.push_back({"(rebuild, unchanged, 1 core)", with(rebuild, {}, true), {}, ref});
  // The same rebuilds by each other build, in the same rounds.
  const auto other_rebuild = [&](std::size_t i) {
    std::vector<std::string> args = rebuild;
    args[0] = against[i];
    return args;
  };
  const auto other_name = [&](std::size_t i) {
    return against.size() == 1 ? std::string("other build") : "other build " + std::to_string(i + 1);
  };
  for (std::size_t i = 0; i < against.size(); ++i) {
    unchanged.push_back({"(rebuild, unchanged), " + other_name(i), other_rebuild(i), {}, ref});
    if (have_taskset) unchanged.push_back({"(rebuild, unchanged, 1 core), " + other_name(i), with(other_rebuild(i), {}, true), {}, ref});
  }
  if (!tar.empty()) unchanged.push_back({"tar -uf, unchanged", {"tar", "-uf", packed, "-C", tar_source, "."}, {}, ref});
  std::vector<tool> edited = {
      {"(rebuild, one edit)", rebuild, {}, ref},
      {"(rebuild, one edit, --quick)", with(rebuild, {"--quick"}, false), {}, ref},
  };
  if (have_taskset) edited.push_back({"(rebuild, one edit, 1 core)", with(rebuild, {}, true), {}, ref});
  for (std::size_t i = 0; i < against.size(); ++i) {
    edited.push_back({"(rebuild, one edit), " + other_name(i), other_rebuild(i), {}, ref});
    if (have_taskset) edited.push_back({"(rebuild, one edit, 1 core), " + other_name(i), with(other_rebuild(i), {}, true), {}, ref});
  }
  const auto rounds_of = [&](std::vector<tool>& packing, bool same) {
    for (int r = 0; r < rounds; ++r) {
      for (tool& t : packing) {
        ::unlink(rebuilt.c_str());
        ::unlink(packed.c_str());
        const bool updates = t.name.rfind("tar -uf", 0) == 0;
        if (updates) run({"cp", tar, packed}, "", nullptr);
        run({"sync"}, "", nullptr);
        measurement m;
        run(t.args, wdir, &m);
        // An unchanged rebuild must give the archive back byte for byte;
        // an edited one must not.
        const bool checked = t.name.rfind("(rebuild", 0) == 0 || t.name == "(cp archive)";
        if (m.status != 0 || (checked && (run({"cmp", "-s", archive, rebuilt}, "", nullptr) == 0) != same) ||
            (updates && run({"cmp", "-s", tar, packed}, "", nullptr) != 0)) {
          std::fprintf(stderr, "%s on %s: exit %d, or not the archive expected\n", t.name.c_str(),
                       workload_name.c_str(), m.status);
          ++failures;
        }
        t.runs.push_back(m);
      }
    }
  };
  rounds_of(unchanged, true);
  // Each unchanged rebuild beside the one thread that reads every file,
  // round by round: the floor of any rebuild that reads them all.
  const auto floor_row = std::find_if(unchanged.begin(), unchanged.end(),
                                      [](const tool& t) { return t.name == "(1 thread reading DIR)"; });
  for (const tool& t : unchanged) {
    if (t.name.rfind("(rebuild", 0) != 0 || floor_row == unchanged.end()) continue;
    std::vector<double> ratio;
    for (std::size_t r = 0; r < t.runs.size() && r < floor_row->runs.size(); ++r) {
      if (floor_row->runs[r].wall > 0) ratio.push_back(t.runs[r].wall / floor_row->runs[r].wall);
    }
    std::printf("%s: %s %.2fx (1 thread reading DIR), round by round\n", workload_name.c_str(), t.name.c_str(),
                median(ratio));
  }
  const std::string edit = extracted + "/" + first_file;
  const int fd = ::open(edit.c_str(), O_RDWR);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) die("open " + edit);
  char byte = 0;  // an empty file gets one byte
  const off_t middle = st.st_size / 2;
  if (st.st_size > 0 && ::pread(fd, &byte, 1, middle) != 1) die("read " + edit);
  byte = static_cast<char>(~byte);
  if (::pwrite(fd, &byte, 1, middle) != 1) die("write " + edit);
  ::close(fd);
  rounds_of(edited, false);
  ::unlink(rebuilt.c_str());
  ::unlink(packed.c_str());
  remove_tree(extracted);
  out.insert(out.end(), unchanged.begin(), unchanged.end());
  out.insert(out.end(), edited.begin(), edited.end());
  return failures;
}

int run_scale(std::uint32_t largest, const std::string& dir, const std::string& pelorin) {
  std::printf("| entries | wall (s) | CPU (s) | peak RSS (MiB) | wall per entry (us) |\n|---|---|---|---|---|\n");
  for (std::uint32_t count : {largest / 100, largest / 10, largest}) {
    if (count == 0) continue;
    const std::string archive = dir + "/scale-" + std::to_string(count) + ".ykc";
    make_scale_archive(count, archive);
    const std::string out = dir + "/scale-out";
    remove_tree(out);
    make_dirs(out);
    measurement m;
    run({pelorin, archive}, out, &m);
    remove_tree(out);
    if (m.status != 0) {
      std::fprintf(stderr, "pelorin exited with %d\n", m.status);
      return 1;
    }
    std::printf("| %u | %.3f | %.3f | %.1f | %.2f |\n", count, m.wall, m.cpu, m.rss_mib, m.wall * 1e6 / count);
    std::fflush(stdout);
  }
  return 0;
}

// The listing of one archive by two builds, three rounds each, printed to
// nowhere. Returns 1 when `other` is not about as fast as `pelorin`.
int run_list_beside(const std::string& other, const std::string& dir, const std::string& pelorin) {
  const std::uint32_t count = 100000;
  const std::string archive = dir + "/scale-" + std::to_string(count) + ".ykc";
  make_scale_archive(count, archive);
  std::vector<tool> tools = {{"pelorin --list", {"sh", "-c", "exec \"$0\" --list \"$1\" > /dev/null", pelorin, archive}, {}},
                             {"the other build, --list", {"sh", "-c", "exec \"$0\" --list \"$1\" > /dev/null", other, archive}, {}}};
  std::printf("| workload | tool | wall (s) | CPU (s) | peak RSS (MiB) | RSS / entry (B) | time / reference |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  if (run_rounds(tools, dir, 3, "list") != 0) return 1;
  print_rows("100,000 entries in 1,000 dirs", tools, count);
  std::vector<double> mine, theirs;
  for (const measurement& m : tools[0].runs) mine.push_back(m.wall);
  for (const measurement& m : tools[1].runs) theirs.push_back(m.wall);
  // A quarter of a second besides, for a slow start (an emulator, a loaded
  // machine) rather than a slow table.
  if (median(theirs) > 3 * median(mine) + 0.25) {
    std::fprintf(stderr, "%s lists 100,000 entries in %.3f s, this build in %.3f s\n", other.c_str(), median(theirs),
                 median(mine));
    return 1;
  }
  return 0;
}

// The rows of a build extracting `archive` on one core and on each set of
// cores of --cores.
void add_pinned(std::vector<tool>& tools, const std::string& name, const std::string& build,
                const std::string& archive, bool have_taskset) {
  if (!have_taskset) return;
  tools.push_back({name + ", 1 core", {"taskset", "-c", one_core, build, archive}, {}});
  for (const std::string& cores : core_sets) {
    tools.push_back({name + ", cores " + cores, {"taskset", "-c", cores, build, archive}, {}});
  }
}

// The rows of another build beside pelorin's, on all cores, on one and on
// each set of --cores.
void add_against(std::vector<tool>& tools, const std::vector<std::string>& against, const std::string& archive,
                 bool have_taskset) {
  for (std::size_t i = 0; i < against.size(); ++i) {
    const std::string name = against.size() == 1 ? "other build" : "other build " + std::to_string(i + 1);
    tools.push_back({name, {against[i], archive}, {}});
    add_pinned(tools, name, against[i], archive, have_taskset);
  }
}

// Runs where starting up is most of the work: the sample archive (T1) and
// ten entries of 16 bytes (T10), each beside GNU tar extracting the same
// files and the spawning of `true`, on all cores and on one. Returns the
// count of runs that failed.
int small_runs(const std::string& dir, const std::string& pelorin, const std::vector<std::string>& against,
               const std::string& only, int rounds, bool have_taskset) {
  int failures = 0;
  struct small {
    std::string name, what;
  };
  for (const small& w : {small{"T1", "the sample archive (6 entries)"}, small{"T10", "10 x 16 B in one dir"}}) {
    if (!only.empty() && only.find(w.name) == std::string::npos) continue;
    const std::string wdir = dir + "/" + w.name;
    const std::string archive = wdir + "/" + w.name + ".ykc";
    const std::string tar = wdir + "/" + w.name + ".tar";
    std::uint32_t entries = 10;
    if (w.name == "T1") {
      entries = 6;
      if (!exists(tar)) {
        make_dirs(wdir + "/src");
        if (run({"cp", PELORIN_SAMPLE, archive}, "", nullptr) != 0 || run({pelorin, archive}, wdir + "/src", nullptr) != 0 ||
            run({"tar", "-cf", tar, "-C", wdir + "/src", "."}, "", nullptr) != 0) {
          die("making " + tar);
        }
      }
    } else {
      make_tiny_workload({"T10", w.what, 'S', 10}, wdir);
    }
    std::vector<tool> tools = {{"pelorin", {pelorin, archive}, {}}, {"GNU tar", {"tar", "-xf", tar}, {}}};
    add_pinned(tools, "pelorin", pelorin, archive, have_taskset);
    add_against(tools, against, archive, have_taskset);
    if (have_taskset) tools.push_back({"GNU tar, 1 core", {"taskset", "-c", one_core, "tar", "-xf", tar}, {}});
    tools.push_back({"(true)", {"true"}, {}});
    failures += run_rounds(tools, wdir, rounds, w.name);
    print_rows(w.name + ": " + w.what, tools, entries);
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--create-empty") return create_empty(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--read-floor") return read_floor(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--floor") {
    return create_floor(argv[2][0], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }

  bool smoke = false;
  int rounds = 5;
  std::string dir = "bench-data";
  std::string only;
  std::string pelorin = PELORIN_EXE;
  std::uint32_t scale = 0;
  std::string list_beside;
  std::vector<std::string> against;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      scale = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--list-beside" && i + 1 < argc) {
      list_beside = argv[++i];
    } else if (a == "--pelorin" && i + 1 < argc) {
      pelorin = argv[++i];
    } else if (a == "--core" && i + 1 < argc) {
      one_core = argv[++i];
    } else if (a == "--cores" && i + 1 < argc) {
      core_sets.push_back(argv[++i]);
    } else if (a == "--against" && i + 1 < argc) {
      against.push_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--smoke] [--rounds N] [--dir DIR] [--only W1,W2,W3] [--against OTHER] [--core K] [--cores LIST] "
                   "[--scale N] "
                   "[--list-beside OTHER] [--pelorin PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  std::vector<workload> workloads = {
      {"W1", "20,000 files of 1-16 KiB", 20000, 300, 1024, 16 * 1024},
      {"W2", "2,000 files of 64 KiB-2 MiB", 2000, 40, 64 * 1024, 2 * 1024 * 1024},
      {"W3", "4 files of 256 MiB", 4, 1, 256u << 20, 256u << 20},
  };
  if (smoke) {
    workloads = {{"W1", "smoke: 200 small files", 200, 10, 1024, 16 * 1024},
                 {"W2", "smoke: 10 medium files", 10, 2, 64 * 1024, 512 * 1024},
                 {"W3", "smoke: 2 files of 4 MiB", 2, 1, 4u << 20, 4u << 20}};
    rounds = 1;
    dir += "/smoke";
  }
  dir = absolute(dir);
  pelorin = absolute(pelorin);
  for (std::size_t i = 0; i < against.size(); ++i) {
    against[i] = absolute(against[i]);
    if (against.size() > 1) std::printf("other build %zu: %s\n", i + 1, against[i].c_str());
  }
  make_dirs(dir);
  if (!list_beside.empty()) return run_list_beside(absolute(list_beside), dir, pelorin);
  // --scale N: the growth table, then the workload M of N entries.
  std::uint32_t scale_m = 0;
  if (scale > 0) {
    if (run_scale(scale, dir, pelorin) != 0) return 1;
    scale_m = scale;
    only = "M,L";
  }
  const bool have_bsdtar = on_path("bsdtar");
  const bool have_taskset = on_path("taskset");
  const std::string self = self_path(argv[0]);
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("cores: %u, rounds: %d\n\n", cores, rounds);
  std::printf("| workload | tool | wall (s) | CPU (s) | peak RSS (MiB) | RSS / entry (B) | time / reference |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  int failures = 0;
  for (const workload& w : workloads) {
    if (!only.empty() && only.find(w.name) == std::string::npos) continue;
    const std::string wdir = dir + "/" + w.name;
    make_workload(w, wdir);
    settle(wdir + "/" + w.name, {".ykc", ".tar"});
    const std::string archive = wdir + "/" + w.name + ".ykc";
    const std::string tar = wdir + "/" + w.name + ".tar";
    std::vector<tool> tools = {
        {"pelorin", {pelorin, archive}, {}},
        {"GNU tar", {"tar", "-xf", tar}, {}},
    };
    add_pinned(tools, "pelorin", pelorin, archive, have_taskset);
    add_against(tools, against, archive, have_taskset);
    if (have_bsdtar) tools.push_back({"bsdtar", {"bsdtar", "-xf", tar}, {}});
    tools.push_back({"(empty files)", {self, "--create-empty", wdir + "/files.txt"}, {}});
    tools.push_back({"(cp -r)", {"cp", "-r", wdir + "/src/.", "."}, {}});
    // Large ranges copied inside the kernel and through a buffer, whatever
    // the file system would choose.
    tools.push_back({"pelorin, in-kernel copy", {"env", "PELORIN_COPY=kernel", pelorin, archive}, {}});
    tools.push_back({"pelorin, buffer copy", {"env", "PELORIN_COPY=buffer", pelorin, archive}, {}});
    failures += run_rounds(tools, wdir, rounds, w.name);
    make_peer_archives(wdir + "/" + w.name, wdir + "/src");
    settle(wdir + "/" + w.name, {".zip", ".7z"});
    std::vector<tool> reading = reading_tools(pelorin, archive, wdir + "/" + w.name, have_bsdtar, have_taskset);
    failures += run_rounds(reading, wdir, rounds, w.name);
    tools.insert(tools.end(), reading.begin(), reading.end());
    failures += packing_rounds(tools, pelorin, archive, wdir, tar, wdir + "/src", rounds, w.name,
                               "d0000/f0000000.bin", self, have_taskset, against);
    print_rows(w.name + ": " + w.what, tools, w.files);
  }

  // Many tiny entries: beside GNU tar, pelorin on one core and the floor.
  std::vector<tiny_workload> tiny = {
      {"S", "100,000 x 16 B in 1,000 dirs", 'S', 100000},
      {"D", "100,000 empty files in one dir", 'D', 100000},
      {"N", "100,000 entries of one name", 'N', 100000},
      {"C", "100,000 empty files in one dir, names that meet in a fixed hash", 'C', 100000},
  };
  if (smoke) {
    for (tiny_workload& t : tiny) {
      t.count /= 100;
      t.what = "smoke: " + std::to_string(t.count) + " entries";
    }
  }
  if (scale_m > 0) {
    tiny.push_back({"M", std::to_string(scale_m) + " x 16 B in " + std::to_string(scale_m / 100) + " dirs", 'S', scale_m});
    // Five times as many records of one name, too many for a tar file of
    // them to be worth making.
    tiny.push_back({"L", std::to_string(scale_m * 5ull) + " records of one name", 'N', scale_m * 5, false});
  }
  for (const tiny_workload& w : tiny) {
    if (!only.empty() && only.find(w.name) == std::string::npos) continue;
    const std::string wdir = dir + "/" + w.name + "-" + std::to_string(w.count);
    make_tiny_workload(w, wdir);
    settle(wdir + "/" + w.name, {".ykc", ".tar"});
    const std::string archive = wdir + "/" + w.name + ".ykc";
    std::vector<tool> tools = {{"pelorin", {pelorin, archive}, {}}};
    if (w.beside_tar) tools.push_back({"GNU tar", {"tar", "-xf", wdir + "/" + w.name + ".tar"}, {}});
    add_pinned(tools, "pelorin", pelorin, archive, have_taskset);
    add_against(tools, against, archive, have_taskset);
    if (w.beside_tar) {
      tools.push_back({"(floor, 1 thread)", {self, "--floor", std::string(1, w.kind), std::to_string(w.count)}, {}});
    }
    failures += run_rounds(tools, wdir, rounds, w.name);
    // The listing and the test of the same archive, printed to nowhere,
    // beside the peers where the same files make a tar, zip and 7z file (a
    // workload of one name makes one file).
    const std::string stem = wdir + "/" + w.name;
    if (w.beside_tar && w.kind != 'N') {
      const std::string src = wdir + "/src";
      if (!exists(src)) {
        make_dirs(src);
        if (run({"tar", "-xf", stem + ".tar"}, src, nullptr) != 0) die("tar -xf");
      }
      make_peer_archives(stem, src);
      settle(stem, {".zip", ".7z"});
    }
    std::vector<tool> reading;
    if (w.beside_tar) {
      reading = reading_tools(pelorin, archive, stem, have_bsdtar, have_taskset);
    } else {
      reading = {{"pelorin --list", quietly({pelorin, "--list", archive}), {}, "-"},
                 {"pelorin --list --json", quietly({pelorin, "--list", "--json", archive}), {}, "-"},
                 {"pelorin --test", quietly({pelorin, "--test", archive}), {}, "-"}};
    }
    failures += run_rounds(reading, wdir, rounds, w.name);
    tools.insert(tools.end(), reading.begin(), reading.end());
    if (w.beside_tar && w.kind != 'N') {
      failures += packing_rounds(tools, pelorin, archive, wdir, "", "", rounds, w.name, tiny_path(w.kind, 0, w.count),
                                 self, have_taskset, against);
    }
    print_rows(std::string(w.name) + ": " + w.what, tools, w.count);
  }
  if (scale_m == 0) failures += small_runs(dir, pelorin, against, only, smoke ? 1 : rounds * 20, have_taskset);
  return failures == 0 ? 0 : 1;
}
