/*
 * Keeps the table of registered targets and the per-process scratch folder through which they hand
 * input to file-based readers. A target that reads files writes the input, whole or split into
 * parts, then calls run_reader on the main file's name. The folder is made on the first call of
 * scratch(), so a forked child that makes that first call gets a folder under its own pid.
 */
#include "fuzz_target.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "oxa/parsers/parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace oxa::fuzz {

// A function-local static is built when the first registration asks for it, whatever order the
// static initialisers of the target sources run in.
std::map<std::string, TargetFunction>& targets() {
  static std::map<std::string, TargetFunction> all;
  return all;
}

bool register_target(const char* name, TargetFunction run) {
  targets().emplace(name, run);
  return true;
}

namespace {

std::filesystem::path make_scratch() {
  auto dir = scratch_of(::getpid());
  std::filesystem::create_directories(dir);
  std::atexit([] { std::error_code ignored; std::filesystem::remove_all(scratch(), ignored); });
  return dir;
}

}  // namespace

std::filesystem::path scratch_of(int pid) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                              : std::filesystem::temp_directory_path();
  return base / ("oxa-fuzz-" + std::to_string(pid));
}

const std::filesystem::path& scratch() {
  // Never destroyed: the exit handler that removes the folder runs after
  // the destructors of statics made later than itself.
  static const auto* dir = new std::filesystem::path(make_scratch());
  return *dir;
}

void write_file(const std::string& name, Input bytes) {
  std::ofstream out(scratch() / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // A reader would only see a missing file, input after input.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (scratch() / name).c_str());
    std::abort();
  }
}

void remove_file(const std::string& name) {
  std::error_code ignored;
  std::filesystem::remove(scratch() / name, ignored);
}

std::vector<Input> split_files(Input input, std::size_t count) {
  std::vector<Input> parts;
  const std::string_view text = text_of(input);
  std::size_t at = 0;
  // Stops one short of count so that the remainder fills the last part: with count 2, a second
  // separator stays inside part two.
  while (parts.size() + 1 < count) {
    const auto next = text.find(kFileSeparator, at);
    if (next == std::string_view::npos) break;
    parts.push_back(input.subspan(at, next - at));
    at = next + kFileSeparator.size();
  }
  parts.push_back(input.subspan(at));
  // Pads with empty spans, so a caller may index every part below count.
  parts.resize(count);
  return parts;
}

void write_files(const std::vector<std::string>& names, Input input) {
  const auto parts = split_files(input, names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The folder outlives a single input, so a file left by the previous one would otherwise still
    // be found.
    if (parts[i].empty()) remove_file(names[i]);
    else write_file(names[i], parts[i]);
  }
}

void run_reader(const parsers::SinkReader& reader, const std::string& name) {
  testing::reader_kit::DiscardingSink sink;
  (void)reader.parse(scratch(), name, sink);
}

}  // namespace oxa::fuzz
