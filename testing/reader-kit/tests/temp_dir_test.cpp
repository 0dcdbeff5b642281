// The tests' temporary folders: what the child of a death test puts in the
// temporary directory goes with the folder made for it, however the child
// ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "oxa/testing/temp_dir.hpp"

namespace oxa::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The files under `dir`, at any depth.
std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

std::optional<std::string> tmpdir() {
  const char* value = std::getenv("TMPDIR");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

enum class Ending { Exit, QuickExit, Signal };

// In the child: a folder with a file and a loose file, both in the temporary
// directory, then the end, which removes neither.
[[noreturn]] void make_and_end(Ending ending) {
  TempDir dir;
  std::ofstream(dir.path() / "left.txt") << "x";
  std::ofstream(fs::temp_directory_path() / ("loose-" + std::to_string(::getpid()))) << "y";
  switch (ending) {
    case Ending::Exit: std::exit(0);
    case Ending::QuickExit: std::_Exit(0);
    case Ending::Signal: ::kill(::getpid(), SIGKILL);
  }
  std::_Exit(3);
}

TEST(TempDirForChildren, WhatAThreadsafeChildLeavesGoesWithIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Ending ending;
    std::function<bool(int)> ended;
  } cases[] = {
      {"exit", Ending::Exit, ::testing::ExitedWithCode(0)},
      {"_Exit", Ending::QuickExit, ::testing::ExitedWithCode(0)},
      {"SIGKILL", Ending::Signal, ::testing::KilledBySignal(SIGKILL)},
  };
  const auto outside = tmpdir();
  {
    // The temporary directory as the test sees it, to look into.
    TempDirForChildren watched("oxa-test-watched-");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::path made;
      {
        TempDirForChildren children;
        made = children.path();
        EXPECT_EQ(tmpdir(), made.string());
        EXPECT_EXIT(make_and_end(c.ending), c.ended, "");
        EXPECT_EQ(files_under(made), 2u) << "the child's files are not where they are looked for";
      }
      EXPECT_FALSE(fs::exists(made));
      EXPECT_EQ(names_in(watched.path()), std::vector<std::string>{});
      EXPECT_EQ(tmpdir(), watched.path().string());
    }
  }
  EXPECT_EQ(tmpdir(), outside);
}

}  // namespace
}  // namespace oxa::testing
