/*
 * Times the first read of a file in newly started processes and prints the comparison as a table.
 * The parent starts one process for each round, case and side; for a side without a command this
 * is the same executable, whose run_pass_if_asked() recognises the arguments, runs the pass and
 * writes a line of seconds and KiB that the parent parses from a pipe. Both processes therefore
 * have to build the table with the same side names, and main has to ask for a pass before it does
 * other work. The remaining functions bring files into the page cache, describe cores and load,
 * and hand over to Google Benchmark.
 */
#include "oxa/testing/bench/fresh_process.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace oxa::testing::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassFlag = "--fresh-pass";

// A negative value means not measured. print() drops a round whose pass_ms is negative, while
// peak_mib can stay at -1 in a round that counts.
struct Timed {
  double pass_ms = -1;  // as the process timed its pass
  double process_ms = -1;
  double peak_mib = -1;  // the process's largest resident set, where it said
};

// The largest resident set of this process's memory so far, in KiB. Not
// getrusage's: a process spawned as this one is counts the peak of the
// program that spawned it as its own.
long resident_peak_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  long kib = -1;
  char line[256];
  // The space in the format matches any run of blanks or tabs before the number. Without such a
  // line the result stays -1, which run_process() later ignores.
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

// Runs `args` as a new process and reads the seconds of its pass from the
// last line of its standard output, and the KiB of its peak resident set
// after them where it gives them. `self` runs this program.
Timed run_process(const std::vector<std::string>& args, bool self) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that adddup2 makes on
  // standard output does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The clock starts before the spawn, so process_ms includes creating the process and loading the
  // program.
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // /proc/self/exe names the running executable whatever argv[0] says, whereas posix_spawnp looks
  // up a bare command name in PATH.
  const int spawned = self ? ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ)
                           : ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end must be closed before the read loop: read() reports the end only when
  // no write end is left open, so the loop would otherwise wait forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Timed t;
  if (spawned == 0) {
    std::string text;
    char buffer[512];
    // The pipe is emptied before waitpid(), because a child that fills it blocks until someone
    // reads and would not reach its exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // After the trim, "note\n0.012345 20480\n" yields the line "0.012345 20480": strtod stops at
    // the blank, giving 12.345 ms, and strtol reads on from there, giving 20480 / 1024 = 20 MiB.
    const auto last = text.find_last_of('\n');
    const std::string line = last == std::string::npos ? text : text.substr(last + 1);
    char* end = nullptr;
    const double seconds = std::strtod(line.c_str(), &end);
    // strtod leaves `end` at the start when it finds no number. Such output, a signal or a nonzero
    // exit code leaves every field at -1.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && end != line.c_str()) {
      t.pass_ms = seconds * 1000.0;
      t.process_ms = took.count();
      char* after = nullptr;
      const long kib = std::strtol(end, &after, 10);
      if (after != end && kib >= 0) t.peak_mib = static_cast<double>(kib) / 1024.0;
    }
  }
  ::close(out[0]);
  return t;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives a median
// of 2.5, low 1 and high 4.
Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

std::string number(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, ms < 10 ? "%.2f" : ms < 100 ? "%.1f" : "%.0f", ms);
  return text;
}

std::string cell(const std::vector<double>& v) {
  if (v.empty()) return "-";
  const Spread s = spread_of(v);
  return number(s.median) + " [" + number(s.low) + ", " + number(s.high) + "]";
}

// MB/s of `bytes` a pass, from the pass times: median [min, max].
std::string rate(const std::vector<double>& ms, std::uint64_t bytes) {
  if (ms.empty()) return "-";
  const Spread s = spread_of(ms);
  // Bytes per millisecond divided by 1000 are MB/s: 50,000,000 bytes in 25 ms give 2000. The
  // longest time is the lowest rate, so high and low swap places below.
  auto mb_per_s = [&](double t) { return t > 0 ? double(bytes) / 1e3 / t : 0.0; };
  char text[64];
  std::snprintf(text, sizeof text, "%.0f [%.0f, %.0f]", mb_per_s(s.median), mb_per_s(s.high), mb_per_s(s.low));
  return text;
}

std::string ratio(const std::vector<double>& v, const std::vector<double>& first) {
  if (v.empty() || first.empty()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", spread_of(v).median / spread_of(first).median);
  return text;
}

// Calls `f` for each regular file below a folder, or once for a single file. A path that is
// neither results in no call.
template <class F>
void each_file(const fs::path& path, F&& f) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(path, ec))
      if (entry.is_regular_file(ec)) f(entry.path());
  } else if (fs::is_regular_file(path, ec)) {
    f(path);
  }
}

}  // namespace

bool FreshSide::reads(const FreshCase& c) const {
  return only.empty() || std::find(only.begin(), only.end(), c.name) != only.end();
}

// The first variable that is set decides, even when it says 0. Negative numbers and text that atoi
// cannot read also end up as 0.
int fresh_rounds(const char* own, int fallback) {
  const char* text = own ? std::getenv(own) : nullptr;
  if (!text) text = std::getenv("OXA_BENCH_ROUNDS");
  return text ? std::max(0, std::atoi(text)) : fallback;
}

FreshProcessTable::FreshProcessTable(std::string title, std::vector<FreshSide> sides)
    : title_(std::move(title)), sides_(std::move(sides)) {}

// An empty result tells main to carry on. Code 2 means an unknown side or one without a pass, 1 a
// pass that failed; the parent discards the round for either.
std::optional<int> FreshProcessTable::run_pass_if_asked(int argc, char** argv) const {
  if (argc != 5 || std::strcmp(argv[1], kPassFlag) != 0) return std::nullopt;
  const auto side = std::find_if(sides_.begin(), sides_.end(), [&](const FreshSide& s) { return s.name == argv[2]; });
  if (side == sides_.end() || !side->pass) return 2;
  // Only name and file cross the process boundary, so `bytes` is 0 in the case a pass receives.
  const FreshCase c{argv[3], argv[4]};
  if (side->opened) side->opened();
  const auto begin = std::chrono::steady_clock::now();
  const bool ok = side->pass(c);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  if (!ok) return 1;
  // The parent reads the last line, so nothing may follow this on standard output. The peak is a
  // high-water mark and still includes memory the pass has already freed.
  std::printf("%.6f %ld\n", took.count(), resident_peak_kib());
  return 0;
}

void FreshProcessTable::print(const std::vector<FreshCase>& cases, int rounds) const {
  const std::string load_before = machine_load();
  // Keyed by case index, then side index. Failed rounds add nothing, so a vector can be shorter
  // than `rounds`.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<double>> pass, process, peak;
  const std::size_t n = sides_.size();
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      // With three sides, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1, so
      // the first place moves on.
      for (std::size_t k = 0; k < n; ++k) {
        // The order of the sides turns from round to round.
        const std::size_t s = (k + static_cast<std::size_t>(round)) % n;
        const FreshSide& side = sides_[s];
        if (!side.reads(cases[c])) continue;
        // The first element only fills argv[0]; with it the list has the five arguments that
        // run_pass_if_asked() insists on.
        const std::vector<std::string> args =
            side.command ? side.command(cases[c])
                         : std::vector<std::string>{"bench", kPassFlag, side.name, cases[c].name, cases[c].file.string()};
        const Timed t = run_process(args, !side.command);
        if (t.pass_ms < 0) {
          std::fprintf(stderr, "fresh_process: %s failed on %s\n", side.name.c_str(), cases[c].name.c_str());
          continue;
        }
        pass[{c, s}].push_back(t.pass_ms);
        process[{c, s}].push_back(t.process_ms);
        if (t.peak_mib >= 0) peak[{c, s}].push_back(t.peak_mib);
      }
    }
  }
  std::printf("fresh_process: %s\n", title_.c_str());
  std::printf(
      "The first read in a new process, %d rounds, the sides taking turns; the files in the page cache because\n"
      "they were read (written, dropped from the cache, read back in); %d cores allowed. ms as median [min, max]:\n"
      "pass = as the process timed it, process = from its start to its end; / first = median over the first side's;\n"
      "peak MiB = the largest resident set of this program's passes (their memory and the pages of the files they\n"
      "mapped, from the process's start on).\n",
      rounds, allowed_cores());
  // Every pass inherits this program's affinity, the reader server and its
  // processes too: the cores each side may use.
  std::printf("Each side may use the %d cores allowed (%s); load (/proc/loadavg) before the rounds: %s, after: %s\n",
              allowed_cores(), allowed_core_list().c_str(), load_before.c_str(), machine_load().c_str());
  for (const FreshSide& side : sides_) std::printf("  %s: %s\n", side.name.c_str(), side.how.c_str());
  std::size_t case_width = 4, side_width = 4;
  for (const auto& c : cases) case_width = std::max(case_width, c.name.size());
  for (const auto& s : sides_) side_width = std::max(side_width, s.name.size());
  const int cw = static_cast<int>(case_width), sw = static_cast<int>(side_width);
  const bool rates = std::any_of(cases.begin(), cases.end(), [](const FreshCase& c) { return c.bytes > 0; });
  std::printf("%-*s  %-*s  %-26s %-26s %-24s %-26s%s\n", cw, "case", sw, "side", "pass ms", "process ms",
              "/ first (pass, process)", "peak MiB", rates ? " pass MB/s" : "");
  for (std::size_t c = 0; c < cases.size(); ++c) {
    bool named = false;
    for (std::size_t s = 0; s < n; ++s) {
      // Indexing creates an empty vector where no round succeeded, which cell() shows as "-".
      // Inserting into a std::map leaves references valid, so `p` and `q` survive the lookups for
      // the ratios.
      const auto& p = pass[{c, s}];
      const auto& q = process[{c, s}];
      if (!sides_[s].reads(cases[c])) continue;
      const std::string ratios = ratio(p, pass[{c, 0}]) + ", " + ratio(q, process[{c, 0}]);
      std::printf("%-*s  %-*s  %-26s %-26s %-24s %-26s%s%s\n", cw, named ? "" : cases[c].name.c_str(), sw,
                  sides_[s].name.c_str(), cell(p).c_str(), cell(q).c_str(), ratios.c_str(),
                  cell(peak[{c, s}]).c_str(), cases[c].bytes > 0 ? " " : "",
                  cases[c].bytes > 0 ? rate(p, cases[c].bytes).c_str() : "");
      named = true;
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

void settle_in_page_cache(const fs::path& file_or_folder) {
  each_file(file_or_folder, [](const fs::path& file) {
    // A read-only descriptor is enough for fsync() here. In the posix_fadvise() call, offset 0
    // with length 0 covers the whole file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // written-back pages are clean, and clean pages can be dropped
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  });
  read_through(file_or_folder);
}

void read_through(const fs::path& file_or_folder) {
  std::vector<char> block(std::size_t{4} << 20);
  each_file(file_or_folder, [&](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The data is thrown away; reading it is what brings the pages into the cache. The loop ends
    // at the end of the file or on an error.
    while (::read(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  });
}

int allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string allowed_core_list() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    // Extends a run as far as it goes, then continues after it: cores 0, 1, 2 and 5 become
    // "0-2,5".
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!list.empty()) list += ",";
    list += last == cpu ? std::to_string(cpu) : std::to_string(cpu) + "-" + std::to_string(last);
    cpu = last;
  }
  return list;
}

std::string machine_load() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (!file) return "unknown";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  std::string text = read ? line : "unknown";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int settle_print_and_run(const FreshProcessTable& table, const std::vector<FreshCase>& cases, int argc, char** argv,
                         benchmark::BenchmarkReporter* reporter) {
  // A set, so that a folder shared by several cases is settled once. Whole folders are settled,
  // which includes files lying next to a case's own.
  std::set<fs::path> folders;
  for (const FreshCase& c : cases) folders.insert(c.file.parent_path());
  for (const fs::path& folder : folders) settle_in_page_cache(folder);
  if (const int rounds = fresh_rounds(); rounds > 0) table.print(cases, rounds);
  // Initialize() removes the flags it knows from argv; whatever is left over counts as
  // unrecognised and ends the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (reporter) benchmark::RunSpecifiedBenchmarks(reporter);
  else benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace oxa::testing::bench
