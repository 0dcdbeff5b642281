// A 2,000,000-vertex triangle mesh read into a discarding sink, as binary
// legacy VTK, as an appended zlib .vtu and as .vtu of base64 without
// compression (appended and inline), beside VTK's own readers and meshio on
// the same files (run through /usr/bin/python3; their time is the read
// alone, without the interpreter's start). The files are written before any
// timing and read once before each case (warm page cache); every side reads
// the whole file in each of the same number of passes on one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oxa/parsers/vtk/vtk_parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

// 1415: 2,002,225 vertices, 3,998,792 triangles; OXA_VTK_BENCH_SIDE sets another.
int side() {
  static const int n = [] {
    const char* given = std::getenv("OXA_VTK_BENCH_SIDE");
    return given ? std::max(2, std::atoi(given)) : 1415;
  }();
  return n;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe)) out += chunk.data();
  if (::pclose(pipe) != 0) out.clear();
  return out;
}

// `text` as one word of a shell command.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

const std::string& script() {
  static const std::string path = OXA_VTK_REFERENCE_READERS;
  return path;
}

// The folder of the files, written once per run by VTK's own writers;
// OXA_VTK_BENCH_FILES names a folder that holds them already (written by the
// script's "write"), so that runs can be repeated on the same files.
const std::filesystem::path* files() {
  if (const char* given = std::getenv("OXA_VTK_BENCH_FILES")) {
    static const std::filesystem::path folder(given);
    return &folder;
  }
  static const oxa::testing::TempDir dir("oxa-vtk-bench-");
  static const bool written =
      !run("/usr/bin/python3 " + quoted(script()) + " write " + quoted(dir.path().string()) + " " + std::to_string(side()) +
           " && echo ok")
           .empty();
  return written ? &dir.path() : nullptr;
}

constexpr int kPasses = 3;

void warm_page_cache(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(std::size_t{4} << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

void ours(benchmark::State& state, const char* file) {
  const auto* dir = files();
  if (!dir) {
    state.SkipWithError("the mesh could not be written (python3-vtk9 missing?)");
    return;
  }
  warm_page_cache(*dir / file);
  state.SetLabel("ours: open+parse into a discarding sink per pass, warm cache, 1 thread");
  const oxa::parsers::vtk::VtkParser reader;
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto result = reader.parse(*dir, file, sink);
    if (!result) {
      state.SkipWithError(result.error().format().c_str());
      return;
    }
    benchmark::DoNotOptimize(sink.counts().primitives);
  }
  state.counters["vertices/s"] = benchmark::Counter(double(side()) * side(), benchmark::Counter::kIsIterationInvariantRate);
}

void reference(benchmark::State& state, const char* reader, const char* file) {
  const auto* dir = files();
  if (!dir) {
    state.SkipWithError("the mesh could not be written (python3-vtk9 missing?)");
    return;
  }
  warm_page_cache(*dir / file);
  const bool legacy = std::string(file).ends_with(".vtk");
  const std::string who = std::string(reader) != "vtk" ? "meshio"
                          : legacy                     ? "vtkUnstructuredGridReader"
                                                       : "vtkXMLUnstructuredGridReader";
  state.SetLabel(who + " in /usr/bin/python3, a new process per pass: one whole read (interpreter start excluded), warm cache");
  for (auto _ : state) {
    const std::string out =
        run("/usr/bin/python3 " + quoted(script()) + " time " + reader + " " + quoted((*dir / file).string()));
    if (out.empty()) {
      state.SkipWithError("the reference reader failed");
      return;
    }
    state.SetIterationTime(std::strtod(out.c_str(), nullptr));
  }
}

BENCHMARK_CAPTURE(ours, legacy_binary, "mesh.vtk")->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK_CAPTURE(reference, vtk_legacy_binary, "vtk", "mesh.vtk")
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);
BENCHMARK_CAPTURE(reference, meshio_legacy_binary, "meshio", "mesh.vtk")
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);
BENCHMARK_CAPTURE(ours, vtu_appended_zlib, "mesh.vtu")->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK_CAPTURE(reference, vtk_vtu_appended_zlib, "vtk", "mesh.vtu")
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);
BENCHMARK_CAPTURE(reference, meshio_vtu_appended_zlib, "meshio", "mesh.vtu")
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);
BENCHMARK_CAPTURE(ours, vtu_appended_base64, "mesh_appended_base64.vtu")
    ->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK_CAPTURE(reference, vtk_vtu_appended_base64, "vtk", "mesh_appended_base64.vtu")
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);
BENCHMARK_CAPTURE(reference, meshio_vtu_appended_base64, "meshio", "mesh_appended_base64.vtu")
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);
BENCHMARK_CAPTURE(ours, vtu_inline_base64, "mesh_inline_base64.vtu")->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK_CAPTURE(reference, vtk_vtu_inline_base64, "vtk", "mesh_inline_base64.vtu")
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);
BENCHMARK_CAPTURE(reference, meshio_vtu_inline_base64, "meshio", "mesh_inline_base64.vtu")
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);

}  // namespace

BENCHMARK_MAIN();
