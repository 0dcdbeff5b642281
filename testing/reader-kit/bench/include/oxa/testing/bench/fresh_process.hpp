#pragma once
// The first read of a file in a new process, as a user's first import meets
// it, for the reader benchmarks, whose own cases are the later reads of a
// warm process. Every pass of the table runs in a process of its own: the
// benchmark program started again and told which pass to run, or a
// reference program. The rounds interleave the sides; each cell is the
// median of the rounds with their minimum and maximum, of the pass as the
// process timed it, of the process from its start to its end and of the
// process's peak resident memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace benchmark {
class BenchmarkReporter;
}

namespace oxa::testing::bench {

// A row of the table: its name and the file a pass reads. With `bytes`,
// the table also gives each side's rate in MB/s of that many bytes a pass.
struct FreshCase {
  std::string name;
  std::filesystem::path file;
  std::uint64_t bytes = 0;
};

// A side of the table. `pass` runs in a new process of this program and
// says whether it read the file. A side with `command` instead runs that
// program, which prints the seconds of its pass on the last line of its
// standard output.
struct FreshSide {
  std::string name;
  std::string how;  // what one pass does and on how many threads
  std::function<bool(const FreshCase&)> pass;
  std::function<std::vector<std::string>(const FreshCase&)> command;
  std::vector<std::string> only;  // the cases this side reads; every case when empty
  // What the application did when it opened, before the user chose a file:
  // outside the pass's time, inside the process's.
  std::function<void()> opened{};

  bool reads(const FreshCase& c) const;
};

// The rounds: the benchmark's own variable `own` when set, else
// OXA_BENCH_ROUNDS, else `fallback`. 0 leaves the table out.
int fresh_rounds(const char* own = nullptr, int fallback = 5);

class FreshProcessTable {
 public:
  FreshProcessTable(std::string title, std::vector<FreshSide> sides);

  // First thing in main: in a process the table started, runs the pass it
  // was started for and gives the exit code; otherwise nothing.
  std::optional<int> run_pass_if_asked(int argc, char** argv) const;

  // Runs the rounds of every case on every side and prints the table.
  void print(const std::vector<FreshCase>& cases, int rounds) const;

 private:
  std::string title_;
  std::vector<FreshSide> sides_;
};

// A file (or every file of a folder) as it is when a user opens it after
// reading it once: synced, dropped from the page cache and read back in,
// so that its pages are there because they were read, not because they
// were just written.
void settle_in_page_cache(const std::filesystem::path& file_or_folder);

// Reads a file (or every file of a folder) through once.
void read_through(const std::filesystem::path& file_or_folder);

// The cores this process may run on (its affinity, as taskset sets it),
// and which they are ("13-14", "0,2,4").
int allowed_cores();
std::string allowed_core_list();

// The machine's load as /proc/loadavg gives it ("1.20 0.80 0.50 2/300
// 1234"), or "unknown".
std::string machine_load();

// The rest of a reader benchmark's main once it is no pass of `table`:
// the folders of `cases` settled in the page cache, the table of `cases`
// printed (fresh_rounds() rounds), then the Google Benchmark cases, shown
// by `reporter` when one is given. Yields main's exit code.
int settle_print_and_run(const FreshProcessTable& table, const std::vector<FreshCase>& cases, int argc, char** argv,
                         benchmark::BenchmarkReporter* reporter = nullptr);

}  // namespace oxa::testing::bench
