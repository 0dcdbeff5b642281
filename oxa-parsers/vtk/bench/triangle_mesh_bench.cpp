// A 2,000,000-vertex triangle mesh read into a discarding sink, as binary
// legacy VTK, as an appended zlib .vtu and as .vtu of base64 without
// compression (appended and inline), beside VTK's own readers and meshio on
// the same files (run through /usr/bin/python3; their time is the read
// alone, without the interpreter's start). The files are written before any
// timing and read once before each case (warm page cache); every side reads
// the whole file in each of the same number of passes, the references on
// one thread, ours decoding the base64 and zlib blocks of a .vtu on up to 8
// threads (one per 4 MiB, at most the machine's cores). Our reader also as
// the parser factory builds it (the same reader, in process).
//
// fresh_process, printed first: the first read in a new process of every
// side, OXA_BENCH_ROUNDS rounds (5; 0 leaves it out). The cases after it
// are the later reads of a warm process; the files are written, dropped
// from the page cache and read back in before any timing.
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
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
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

namespace fresh = oxa::testing::bench;

// Our threads for a file.
std::string our_threads(const std::string& file) {
  return file.ends_with(".vtk") ? "1 thread" : "1 thread, the blocks decoded on up to 8 (one per 4 MiB)";
}

void read_ours(benchmark::State& state, const char* file, bool through_factory) {
  const auto* dir = files();
  if (!dir) {
    state.SkipWithError("the mesh could not be written (python3-vtk9 missing?)");
    return;
  }
  warm_page_cache(*dir / file);
  state.SetLabel(std::string(through_factory ? "the parser factory's reader (in process)" : "ours") +
                 ": open+parse into a discarding sink per pass, warm cache, " + our_threads(file));
  const oxa::parsers::vtk::VtkParser reader;
  const fresh::FactoryReader factory(oxa::parsers::FileFormat::VTK);
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto result = through_factory ? factory.read(*dir, file, sink) : reader.parse(*dir, file, sink);
    if (!result) {
      state.SkipWithError(result.error().format().c_str());
      return;
    }
    benchmark::DoNotOptimize(sink.counts().primitives);
  }
  state.counters["vertices/s"] = benchmark::Counter(double(side()) * side(), benchmark::Counter::kIsIterationInvariantRate);
}

void ours(benchmark::State& state, const char* file) { read_ours(state, file, false); }
void factory(benchmark::State& state, const char* file) { read_ours(state, file, true); }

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
  state.SetLabel(who + " in /usr/bin/python3, a new process per pass: one whole read (interpreter start excluded), warm "
                 "cache, 1 thread");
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
BENCHMARK_CAPTURE(factory, legacy_binary, "mesh.vtk")->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK_CAPTURE(factory, vtu_appended_zlib, "mesh.vtu")->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK_CAPTURE(factory, vtu_appended_base64, "mesh_appended_base64.vtu")
    ->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK_CAPTURE(factory, vtu_inline_base64, "mesh_inline_base64.vtu")->Unit(benchmark::kMillisecond)->Iterations(kPasses);

fresh::FreshSide python_side(const char* reader) {
  return {reader,
          std::string(reader) + " in a new /usr/bin/python3: one whole read (timed without the import), 1 thread",
          {},
          [reader](const fresh::FreshCase& c) {
            return std::vector<std::string>{"/usr/bin/python3", script(), "time", reader, c.file.string()};
          },
          {}};
}

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a triangle mesh of " + std::to_string(side() * side()) +
          " vertices as binary legacy VTK, appended zlib .vtu and base64 .vtu (appended, inline)",
      {fresh::ours_side("the reader into a discarding sink, 1 thread; a .vtu's blocks decoded on up to 8",
                        [](const fresh::FreshCase&) { return std::make_unique<oxa::parsers::vtk::VtkParser>(); }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, the same threads",
                           [](const fresh::FreshCase&) { return fresh::FactoryRequest{oxa::parsers::FileFormat::VTK}; }),
       python_side("vtk"), python_side("meshio")});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  if (const auto* dir = files()) {
    fresh::settle_in_page_cache(*dir);
    if (const int rounds = fresh::fresh_rounds(); rounds > 0) {
      std::vector<fresh::FreshCase> cases;
      for (const char* name : {"mesh.vtk", "mesh.vtu", "mesh_appended_base64.vtu", "mesh_inline_base64.vtu"})
        cases.push_back({name, *dir / name});
      table().print(cases, rounds);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
