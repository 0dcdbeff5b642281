// The libFuzzer entry of a program built from one target source.
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const oxa::fuzz::TargetFunction run = [] {
    if (oxa::fuzz::targets().size() != 1) {
      std::fprintf(stderr, "a fuzz program holds exactly one target\n");
      std::abort();
    }
    return oxa::fuzz::targets().begin()->second;
  }();
  run(oxa::fuzz::Input(data, size));
  return 0;
}
