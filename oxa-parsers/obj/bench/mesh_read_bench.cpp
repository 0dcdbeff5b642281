// A 2,000,000-vertex, ~4,000,000-triangle surface read as binary STL and as
// OBJ into a sink that drops everything, beside VTK's and meshio's readers
// on the same files in the same run (run under /usr/bin/python3, which has
// python3-vtk9 and python3-meshio). The files live in a temporary folder
// that is removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "oxa/parsers/obj/obj_parser.hpp"
#include "oxa/parsers/stl/stl_parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kColumns = 1000;
constexpr int kRows = 2000;

float height(int i, int j) { return 0.001f * static_cast<float>((i * 7 + j * 13) % 1000); }

struct Files {
  oxa::testing::TempDir dir{"oxa-mesh-bench-"};
  const fs::path& root = dir.path();
  Files() {
    write_stl();
    write_obj();
  }

  void write_stl() const {
    std::ofstream out(root / "surface.stl", std::ios::binary);
    std::string header(80, ' ');
    out.write(header.data(), 80);
    const auto count = static_cast<std::uint32_t>(2 * (kColumns - 1) * (kRows - 1));
    out.write(reinterpret_cast<const char*>(&count), 4);
    std::vector<char> facet(50, 0);
    auto corner = [&](int slot, int i, int j) {
      const float xyz[3] = {static_cast<float>(i), static_cast<float>(j), height(i, j)};
      std::memcpy(facet.data() + 12 + 12 * slot, xyz, 12);
    };
    for (int j = 0; j + 1 < kRows; ++j) {
      for (int i = 0; i + 1 < kColumns; ++i) {
        corner(0, i, j), corner(1, i + 1, j), corner(2, i + 1, j + 1);
        out.write(facet.data(), 50);
        corner(0, i, j), corner(1, i + 1, j + 1), corner(2, i, j + 1);
        out.write(facet.data(), 50);
      }
    }
  }

  void write_obj() const {
    std::ofstream out(root / "surface.obj", std::ios::binary);
    std::string text;
    for (int j = 0; j < kRows; ++j) {
      for (int i = 0; i < kColumns; ++i) fmt::format_to(std::back_inserter(text), "v {} {} {}\n", i, j, height(i, j));
      out << text;
      text.clear();
    }
    for (int j = 0; j + 1 < kRows; ++j) {
      for (int i = 0; i + 1 < kColumns; ++i) {
        const int a = j * kColumns + i + 1;
        fmt::format_to(std::back_inserter(text), "f {} {} {}\nf {} {} {}\n", a, a + 1, a + 1 + kColumns, a,
                       a + 1 + kColumns, a + kColumns);
      }
      out << text;
      text.clear();
    }
  }
};

const Files& files() {
  static const Files f;
  return f;
}

template <class Reader>
void read_ours(benchmark::State& state, const char* name) {
  const Files& f = files();
  Reader reader;
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = reader.parse(f.root, name, sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["vertices"] = kColumns * kRows;
  state.SetLabel("ours: open+parse into a discarding sink per pass, file written before timing (warm cache), 1 thread");
}

void BM_StlBinary_Oxa(benchmark::State& state) { read_ours<oxa::parsers::StlParser>(state, "surface.stl"); }
void BM_Obj_Oxa(benchmark::State& state) { read_ours<oxa::parsers::ObjParser>(state, "surface.obj"); }

// Times only the read inside Python, so interpreter start-up is not counted.
constexpr const char* kScript = R"(
import sys, time
lib, kind, path = sys.argv[1], sys.argv[2], sys.argv[3]
if lib == 'vtk':
    import vtk
    r = vtk.vtkSTLReader() if kind == 'stl' else vtk.vtkOBJReader()
    r.SetFileName(path)
    t = time.perf_counter(); r.Update(); dt = time.perf_counter() - t
    n = r.GetOutput().GetNumberOfPoints()
else:
    import meshio
    t = time.perf_counter(); m = meshio.read(path); dt = time.perf_counter() - t
    n = len(m.points)
print(dt, n)
)";

void read_python(benchmark::State& state, const char* lib, const char* kind, const char* name) {
  const Files& f = files();
  const fs::path script = f.root / "read.py";
  std::ofstream(script) << kScript;
  const std::string command =
      fmt::format("/usr/bin/python3 '{}' {} {} '{}'", script.string(), lib, kind, (f.root / name).string());
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = -1;
    long points = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf %ld", &seconds, &points) != 2) seconds = -1;
    if (pipe != nullptr) ::pclose(pipe);
    if (seconds < 0) {
      state.SkipWithError("the Python reader did not run");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["vertices"] = static_cast<double>(points);
  }
  state.SetLabel(std::string(lib) +
                 " in /usr/bin/python3, a new process per pass: one whole read (interpreter start excluded), warm cache");
}

void BM_StlBinary_Vtk(benchmark::State& s) { read_python(s, "vtk", "stl", "surface.stl"); }
void BM_StlBinary_Meshio(benchmark::State& s) { read_python(s, "meshio", "stl", "surface.stl"); }
void BM_Obj_Vtk(benchmark::State& s) { read_python(s, "vtk", "obj", "surface.obj"); }
void BM_Obj_Meshio(benchmark::State& s) { read_python(s, "meshio", "obj", "surface.obj"); }

// The same passes on every side.
constexpr int kPasses = 2;
BENCHMARK(BM_StlBinary_Oxa)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK(BM_StlBinary_Vtk)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseManualTime();
BENCHMARK(BM_StlBinary_Meshio)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseManualTime();
BENCHMARK(BM_Obj_Oxa)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK(BM_Obj_Vtk)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseManualTime();
BENCHMARK(BM_Obj_Meshio)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
