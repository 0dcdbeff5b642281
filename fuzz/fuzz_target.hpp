#pragma once
// One fuzz target: a function of the input bytes, registered by name. The
// same target source serves a libFuzzer program (fuzz_main.cpp) and the
// replay program of the test builds (replay_main.cpp).
//
//   OXA_FUZZ_TARGET(stl) {
//     oxa::fuzz::write_file("f.stl", input);
//     oxa::fuzz::run_reader(parsers::StlParser{}, "f.stl");
//   }
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::parsers {
class SinkReader;
}

namespace oxa::fuzz {

using Input = std::span<const std::uint8_t>;
using TargetFunction = void (*)(Input);

// Every target linked into this program, by name.
std::map<std::string, TargetFunction>& targets();
bool register_target(const char* name, TargetFunction run);

// The scratch folder of this process (on tmpfs where there is one), made at
// first use and removed at exit; every input is written there.
const std::filesystem::path& scratch();
// Where the process `pid` makes its scratch folder: what to remove after a
// process that ended without its exit handlers.
std::filesystem::path scratch_of(int pid);
// Writes `bytes` to `name` inside the scratch folder, replacing what was there.
void write_file(const std::string& name, Input bytes);
void remove_file(const std::string& name);

// An input holding several files: the parts between separator lines
// "\n--next-file--\n". Missing parts are empty; a part past `count` stays
// in the last one.
inline constexpr std::string_view kFileSeparator = "\n--next-file--\n";
std::vector<Input> split_files(Input input, std::size_t count);
// Writes each part to its name; an empty part leaves its file absent.
void write_files(const std::vector<std::string>& names, Input input);

// Runs the reader's one parse routine on `name` in the scratch folder into a
// sink that keeps nothing. Errors are expected; crashes, hangs and runaway
// allocations are what the fuzzer looks for.
void run_reader(const parsers::SinkReader& reader, const std::string& name);

inline std::string_view text_of(Input input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

}  // namespace oxa::fuzz

#define OXA_FUZZ_TARGET(name)                                                                             \
  static void oxa_fuzz_run_##name(::oxa::fuzz::Input input);                                              \
  [[maybe_unused]] static const bool oxa_fuzz_registered_##name =                                         \
      ::oxa::fuzz::register_target(#name, &oxa_fuzz_run_##name);                                          \
  static void oxa_fuzz_run_##name([[maybe_unused]] ::oxa::fuzz::Input input)
