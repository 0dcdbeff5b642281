// Runs fuzz targets over their committed inputs: the seed corpus
// (corpus/<target>/) and the inputs of past findings (regressions/<target>/).
// A crash, a sanitizer finding or a hang fails the run, as it would fail
// the fuzzer. Without target names every linked target runs; with
// --folders none runs. Both check that every input folder belongs to a
// target.
//
//   oxa_fuzz_replay <fuzz folder> [--folders | target ...]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <fuzz folder> [--folders | target ...]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::string> names(argv + 2, argv + argc);
  const bool folders_only = names.size() == 1 && names[0] == "--folders";
  const bool all = names.empty() || folders_only;
  if (folders_only) names.clear();
  else if (all)
    for (const auto& [name, run] : oxa::fuzz::targets()) names.push_back(name);

  int failures = 0;
  for (const auto& name : names) {
    auto found = oxa::fuzz::targets().find(name);
    if (found == oxa::fuzz::targets().end()) {
      std::fprintf(stderr, "no fuzz target named %s\n", name.c_str());
      ++failures;
      continue;
    }
    const auto seeds = inputs_in(root / "corpus" / name);
    const auto regressions = inputs_in(root / "regressions" / name);
    if (seeds.empty()) {
      std::fprintf(stderr, "%s: no seed in %s\n", name.c_str(), (root / "corpus" / name).c_str());
      ++failures;
    }
    for (const auto* list : {&seeds, &regressions}) {
      for (const auto& file : *list) {
        const auto bytes = read_all(file);
        found->second(oxa::fuzz::Input(bytes.data(), bytes.size()));
      }
    }
    std::printf("%s: %zu seeds, %zu regression inputs\n", name.c_str(), seeds.size(), regressions.size());
  }
  if (all) {
    for (const char* kind : {"corpus", "regressions"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(root / kind, ec)) {
        if (entry.is_directory() && !oxa::fuzz::targets().contains(entry.path().filename().string())) {
          std::fprintf(stderr, "%s belongs to no fuzz target\n", entry.path().c_str());
          ++failures;
        }
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
