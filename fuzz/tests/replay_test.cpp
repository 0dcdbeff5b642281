// The replay of committed fuzz inputs fails on every way a target can go
// wrong on one of them, and runs every input there is.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oxa/testing/temp_dir.hpp"
#include "replay.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Turns on the Leak and LargeAllocation cases below, which only a build with the address sanitizer
// can make fail as expected.
#define OXA_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse the call, even behind a defined() check on the same line.
#define OXA_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace oxa::fuzz {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Where the recording target notes each input it read.
fs::path* g_seen = nullptr;

// Appends, so that successive inputs gather in one file in the order they ran. The temporary
// stream closes at the end of the statement, so the line is written out before the target returns.
// g_seen must be set first.
void record(Input input) {
  std::ofstream(*g_seen, std::ios::app) << text_of(input) << '\n';
}

// Only the exact text "bad" fails, so the folder cases choose by a file's content whether it
// crashes.
void aborts(Input input) {
  if (text_of(input) == "bad") std::abort();
}

// The pointer itself is volatile, so the compiler has to keep the stores to it and cannot drop the
// allocations as unused.
char* volatile g_kept = nullptr;

struct ChildCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  TargetFunction run;
  ReplayLimits limits;
  // Empty when the input must pass.
  ::testing::Matcher<std::string> failure;
};

class ChildFailures : public ::testing::TestWithParam<ChildCase> {};

TEST_P(ChildFailures, AreNamed) {
  const ChildCase& c = GetParam();
  const std::string bytes = "bad";
  const auto failed = run_in_child(c.run, Input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                   c.limits);
  // Stops the test here when no failure came back, since the next line dereferences the optional.
  ASSERT_TRUE(failed.has_value());
  EXPECT_THAT(*failed, c.failure);
}

// Cases that don't depend on a limit leave it at the defaults of ReplayLimits; the hang and memory
// cases pass tight ones.
ChildCase fails(const char* name, TargetFunction run, ::testing::Matcher<std::string> failure,
                ReplayLimits limits = {}) {
  return {name, run, limits, failure};
}

std::vector<ChildCase> child_cases() {
  std::vector<ChildCase> cases = {
      fails("Abort", aborts, HasSubstr("ended by signal SIGABRT")),
      // The address sanitizer reports the fault and exits; without it the
      // signal ends the process.
      fails("Fault", [](Input) {
              // The volatile pointer hides from the compiler that it is null, and the volatile int
              // keeps the store from being removed.
              volatile int* volatile nowhere = nullptr;
              *nowhere = 1;
            },
            AnyOf(HasSubstr("ended by signal SIGSEGV"), HasSubstr("ended with exit status 1"))),
      // A library that exits: a clean status, but the input was never read through.
      fails("QuietExit", [](Input) { std::exit(0); }, HasSubstr("ended before the target came back from the input")),
      fails("QuietQuickExit", [](Input) { ::_exit(0); },
            HasSubstr("ended before the target came back from the input")),
      fails("ExitStatus", [](Input) { std::exit(3); }, HasSubstr("ended with exit status 3 before the target came back")),
      fails("Hang", [](Input) {
              // pause() returns once a signal handler has run, so the loop is what makes the hang
              // endless.
              for (;;) ::pause();
            },
            HasSubstr("took longer than the time limit of 1 s"), ReplayLimits{1, 2048}),
      fails("HangAtExit", [](Input) {
              // The handler runs only when the process exits, after the target has returned, so
              // this hang must be reported differently from the one above.
              std::atexit([] {
                for (;;) ::pause();
              });
            },
            HasSubstr("did not end within the time limit of 1 s after the target came back"), ReplayLimits{1, 2048}),
      fails("Memory", [](Input) {
              std::vector<std::unique_ptr<std::vector<char>>> held;
              // Filling with 1 touches the pages, so the memory is really in use. Four blocks of
              // 128 MiB kept in held reach 512 MiB, twice the limit of 256, while 30 s leaves time
              // for the memory limit to strike first.
              for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<std::vector<char>>(std::size_t{128} << 20, 1));
            },
            HasSubstr("more than the limit of 256 MiB"), ReplayLimits{30, 256}),
  };
#ifdef OXA_TEST_ADDRESS_SANITIZER
  // Clearing the pointer drops the last reference to the 64 bytes, which makes them a leak. It is
  // found only at exit, hence a message about the time after the target came back.
  cases.push_back(fails("Leak", [](Input) { g_kept = new char[64]; g_kept = nullptr; },
                        HasSubstr("after the target came back (a leak, or a fault at exit)")));
  // What the fuzzer's -malloc_limit_mb stops on, even where the memory is there.
  cases.push_back(fails("LargeAllocation", [](Input) {
                          // 1536 << 20 bytes is 1.5 GiB. The block is freed again and never
                          // written to, so the size of the request alone has to cause the failure.
                          g_kept = new char[std::size_t{1536} << 20];
                          delete[] g_kept;
                        },
                        HasSubstr("ended with exit status 1")));
#endif
  return cases;
}

// Names each test after its case, for example Replay/ChildFailures.AreNamed/Abort.
INSTANTIATE_TEST_SUITE_P(Replay, ChildFailures, ::testing::ValuesIn(child_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Replay, AnInputReadThroughPasses) {
  const testing::TempDir dir;
  fs::path seen = dir.path() / "seen";
  // Points at a local of this test, so every test that runs record has to set it again for itself.
  g_seen = &seen;
  const std::string bytes = "fine";
  EXPECT_EQ(run_in_child(record, Input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), {}),
            std::nullopt);
}

// Creates the parent folders first, because an ofstream does not create them and would fail
// silently.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives one entry per recorded input, as long as no input contains a newline; a missing file gives
// an empty list.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Replay, RunsEverySeedAndEveryRegressionInput) {
  const testing::TempDir dir;
  fs::path seen = dir.path() / "seen";
  g_seen = &seen;
  // Written before "a" on purpose: the order expected at the end is by name, not by creation, with
  // the regression input after the seeds.
  write(dir.path() / "corpus/t/b", "seed b");
  write(dir.path() / "corpus/t/a", "seed a");
  write(dir.path() / "regressions/t/crash-1", "regression");
  const auto replayed = replay_target(dir.path(), "t", record, {});
  EXPECT_THAT(replayed.failures, IsEmpty());
  EXPECT_EQ(replayed.seeds, 2u);
  EXPECT_EQ(replayed.regressions, 1u);
  EXPECT_THAT(lines_of(seen), ElementsAre("seed a", "seed b", "regression"));
}

struct FolderCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  // Created even if nothing is put in them, which tells an empty seed folder (NoSeed) from a
  // missing one (NoSeedFolder).
  std::vector<std::string> folders;
  // A part of each failure, in order.
  std::vector<std::string> failures;
};

class FolderFailures : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderFailures, AreNamed) {
  const FolderCase& c = GetParam();
  const testing::TempDir dir;
  // corpus itself exists in every case, so what NoSeedFolder lacks is just corpus/t.
  fs::create_directories(dir.path() / "corpus");
  for (const auto& folder : c.folders) fs::create_directories(dir.path() / folder);
  for (const auto& [path, text] : c.files) write(dir.path() / path, text);
  const auto replayed = replay_target(dir.path(), "t", aborts, {});
  std::vector<::testing::Matcher<std::string>> expected;
  // The matchers are compared one to one and in order, so an extra failure fails the test too, and
  // an empty list demands that there be none.
  for (const auto& part : c.failures) expected.push_back(HasSubstr(part));
  EXPECT_THAT(replayed.failures, ::testing::ElementsAreArray(expected));
}

// In ACrashOnOneSeedOfSeveral a good seed follows the bad one, and exactly one failure may be
// reported. RegressionsThatAreNoFolder puts a plain file where the folder would be.
INSTANTIATE_TEST_SUITE_P(
    Replay, FolderFailures,
    ::testing::Values(
        FolderCase{"SeedsPass", {{"corpus/t/a", "good"}, {"corpus/t/b", "fine"}}, {}, {}},
        FolderCase{"ACrashOnARegressionInput",
                   {{"corpus/t/a", "good"}, {"regressions/t/crash-1", "bad"}},
                   {},
                   {"regressions/t/crash-1: ended by signal SIGABRT"}},
        FolderCase{"ACrashOnOneSeedOfSeveral",
                   {{"corpus/t/a", "good"}, {"corpus/t/b", "bad"}, {"corpus/t/c", "good"}},
                   {},
                   {"corpus/t/b: ended by signal SIGABRT"}},
        FolderCase{"NoSeed", {}, {"corpus/t"}, {"corpus/t: no seed"}},
        FolderCase{"NoSeedFolder", {{"regressions/t/crash-1", "good"}}, {}, {"corpus/t: the folder is missing"}},
        FolderCase{"AFolderAmongTheSeeds", {{"corpus/t/a", "good"}}, {"corpus/t/more"},
                   {"corpus/t/more: no input file"}},
        FolderCase{"RegressionsThatAreNoFolder", {{"corpus/t/a", "good"}, {"regressions/t", "bad"}}, {},
                   {"regressions/t: no folder"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Replay, FoldersAndSourcesOfNoTargetAreStrays) {
  const testing::TempDir dir;
  for (const char* folder : {"corpus/t", "corpus/gone", "regressions/t", "regressions/old"})
    fs::create_directories(dir.path() / folder);
  write(dir.path() / "targets/t.cpp", "");
  write(dir.path() / "targets/unlisted.cpp", "");
  // Is absent from the expected strays: a file in targets that is not a .cpp source is not
  // reported.
  write(dir.path() / "targets/notes.txt", "");
  // "t" is the only known target, so corpus/t, regressions/t and targets/t.cpp must not be listed.
  const std::map<std::string, TargetFunction> targets{{"t", record}};
  EXPECT_THAT(strays(dir.path(), targets),
              ElementsAre(HasSubstr("corpus/gone belongs to no fuzz target"),
                          HasSubstr("regressions/old belongs to no fuzz target"),
                          HasSubstr("targets/unlisted.cpp belongs to no fuzz target")));
}

}  // namespace
}  // namespace oxa::fuzz
