// Runs fuzz targets over their committed inputs: the seed corpus
// (corpus/<target>/) and the inputs of past findings (regressions/<target>/),
// each input in a process of its own (replay.hpp). A crash, a sanitizer
// finding, a hang, a runaway allocation or an early end on any of them
// fails the run, as does a target without seeds. Without target names every
// linked target runs; with --folders none runs. Both check that every input
// folder and every target source belongs to a linked target.
//
//   oxa_fuzz_replay <fuzz folder> [--time-limit <seconds>] [--folders | target ...]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "replay.hpp"

int main(int argc, char** argv) {
  const char* usage = "usage: %s <fuzz folder> [--time-limit <seconds>] [--folders | target ...]\n";
  if (argc < 2) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::vector<std::string> names(argv + 2, argv + argc);
  oxa::fuzz::ReplayLimits limits;
  if (!names.empty() && names[0] == "--time-limit") {
    const std::string_view text = names.size() > 1 ? std::string_view(names[1]) : std::string_view();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limits.seconds);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || limits.seconds <= 0) {
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    }
    names.erase(names.begin(), names.begin() + 2);
  }
  const auto& targets = oxa::fuzz::targets();
  const bool folders_only = names.size() == 1 && names[0] == "--folders";
  const bool all = names.empty() || folders_only;
  if (folders_only) names.clear();
  else if (all)
    for (const auto& [name, run] : targets) names.push_back(name);

  int failures = 0;
  for (const auto& name : names) {
    const auto found = targets.find(name);
    if (found == targets.end()) {
      std::fprintf(stderr, "no fuzz target named %s\n", name.c_str());
      ++failures;
      continue;
    }
    const auto replayed = oxa::fuzz::replay_target(root, name, found->second, limits);
    for (const auto& failure : replayed.failures) std::fprintf(stderr, "%s: %s\n", name.c_str(), failure.c_str());
    std::printf("%s: %zu seeds, %zu regression inputs, %zu failures\n", name.c_str(), replayed.seeds,
                replayed.regressions, replayed.failures.size());
    failures += static_cast<int>(replayed.failures.size());
  }
  if (all) {
    for (const auto& stray : oxa::fuzz::strays(root, targets)) {
      std::fprintf(stderr, "%s\n", stray.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
