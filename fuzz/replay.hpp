#pragma once
// The replay of fuzz targets over their committed inputs (replay_main.cpp):
// each input in a process of its own, which fails wherever the fuzzer would
// stop on it, and the checks of the input folders.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace oxa::fuzz {

// Those of scripts/fuzz.sh, with more time: the test builds run their
// tests all at once.
struct ReplayLimits {
  int seconds = 30;      // per input, three times the fuzzer's -timeout
  long memory_mib = 2048;  // the most a process may have held, -rss_limit_mb
};

// What went wrong when `run` read `input` in a child process, or nothing: a
// crash, an exit status other than 0 (a sanitizer finding, a leak), more
// time or memory than `limits`, or an end of the process before `run` came
// back from the input.
std::optional<std::string> run_in_child(TargetFunction run, Input input, const ReplayLimits& limits);

struct Replayed {
  std::size_t seeds = 0;
  std::size_t regressions = 0;
  std::vector<std::string> failures;  // a line each
};

// Runs `run` over every seed (<root>/corpus/<name>/, which must hold one at
// least) and every input of a past finding (<root>/regressions/<name>/).
// Anything in those folders that is no file fails, as does a missing seed
// folder.
Replayed replay_target(const std::filesystem::path& root, const std::string& name, TargetFunction run,
                       const ReplayLimits& limits);

// What under <root>/corpus/, <root>/regressions/ and <root>/targets/ names
// none of `targets`, a line each.
std::vector<std::string> strays(const std::filesystem::path& root,
                                const std::map<std::string, TargetFunction>& targets);

}  // namespace oxa::fuzz
