// A 2,000,000-vertex, ~4,000,000-triangle surface read as binary STL and as
// OBJ into a sink that drops everything, beside VTK's and meshio's readers
// on the same files in the same run (run under /usr/bin/python3, which has
// python3-vtk9 and python3-meshio). The files live in a temporary folder
// that is removed at the end. Our readers also as the parser factory builds
// them (the same readers, in process).
//
// fresh_process, printed first: the first read in a new process of each
// side, VTK and meshio in a new /usr/bin/python3 each, OXA_BENCH_ROUNDS
// rounds (5; 0 leaves it out). The cases after it are the later reads of a
// warm process; the files are written, dropped from the page cache and read
// back in before any timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "oxa/parsers/obj/obj_parser.hpp"
#include "oxa/parsers/stl/stl_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The grid gives 1000 * 2000 = 2,000,000 vertices and two triangles per cell, 2 * 999 * 1999 =
// 3,994,002 in all. Both writers and the vertex counter of our readers take their sizes from these
// two numbers.
constexpr int kColumns = 1000;
constexpr int kRows = 2000;

// The height depends on the grid position alone, so a corner shared by several triangles has the
// same coordinates each time and both files hold the same surface. The remainder keeps it between
// 0 and 0.999: i = 999, j = 1999 gives 32980 % 1000 = 980, so 0.98.
float height(int i, int j) { return 0.001f * static_cast<float>((i * 7 + j * 13) % 1000); }

struct Files {
  oxa::testing::TempDir dir{"oxa-mesh-bench-"};
  // Must stay below dir: members are initialised in declaration order, and this one is bound from
  // dir.
  const fs::path& root = dir.path();
  // Each writer's stream is local to it, so both files are flushed and closed once the constructor
  // is done.
  Files() {
    write_stl();
    write_obj();
  }

  void write_stl() const {
    std::ofstream out(root / "surface.stl", std::ios::binary);
    std::string header(80, ' ');
    out.write(header.data(), 80);
    // Binary STL states its facet count up front, so this must equal the number of records the
    // loops below write. It goes out as the host's raw bytes, and the format expects
    // little-endian.
    const auto count = static_cast<std::uint32_t>(2 * (kColumns - 1) * (kRows - 1));
    out.write(reinterpret_cast<const char*>(&count), 4);
    // One 50-byte record, reused for all facets: 12 bytes of normal, 36 of corners, 2 of
    // attribute. Only the corners are ever overwritten, so the normal and the attribute stay zero.
    std::vector<char> facet(50, 0);
    auto corner = [&](int slot, int i, int j) {
      const float xyz[3] = {static_cast<float>(i), static_cast<float>(j), height(i, j)};
      // Skips the normal, then 12 bytes per corner: slots 0, 1 and 2 start at bytes 12, 24 and 36,
      // and the last ends at 48, just before the attribute.
      std::memcpy(facet.data() + 12 + 12 * slot, xyz, 12);
    };
    for (int j = 0; j + 1 < kRows; ++j) {
      for (int i = 0; i + 1 < kColumns; ++i) {
        // Each cell is split along the diagonal from (i, j) to (i + 1, j + 1), and both halves run
        // counterclockwise seen from above. write_obj splits the same way, so the two must change
        // together.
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
      // Text is gathered for one row and written in one go; clearing the string afterwards keeps
      // memory use to about a row.
      for (int i = 0; i < kColumns; ++i) fmt::format_to(std::back_inserter(text), "v {} {} {}\n", i, j, height(i, j));
      out << text;
      text.clear();
    }
    for (int j = 0; j + 1 < kRows; ++j) {
      for (int i = 0; i + 1 < kColumns; ++i) {
        // OBJ counts vertices from 1 in the order they were written, row by row. The first cell
        // has a = 1 and gives "f 1 2 1002" and "f 1 1002 1001"; the last has a = 1,998,999 and
        // reaches vertex 2,000,000, the final one.
        const int a = j * kColumns + i + 1;
        fmt::format_to(std::back_inserter(text), "f {} {} {}\nf {} {} {}\n", a, a + 1, a + 1 + kColumns, a,
                       a + 1 + kColumns, a + kColumns);
      }
      out << text;
      text.clear();
    }
  }
};

// The first call writes both large files, and later calls return the same object. It lives until
// the process exits, so the paths stay usable throughout the run.
const Files& files() {
  static const Files f;
  return f;
}

namespace fresh = oxa::testing::bench;

template <class Reader>
void read_ours(benchmark::State& state, const char* name,
               std::optional<oxa::parsers::FileFormat> factory = std::nullopt) {
  const Files& f = files();
  Reader reader;
  // Built even when no format was asked for, with OBJ as a filler that is then never read through.
  // Like the direct reader, it is constructed outside the timed loop.
  const fresh::FactoryReader through(factory.value_or(oxa::parsers::FileFormat::OBJ));
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = factory ? through.read(f.root, name, sink) : reader.parse(f.root, name, sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  // The grid's size, not a count of what the reader delivered.
  state.counters["vertices"] = kColumns * kRows;
  state.SetLabel(std::string(factory ? "the parser factory's reader (in process)" : "ours") +
                 ": open+parse into a discarding sink per pass, warm cache (the file read before), 1 thread");
}

void BM_StlBinary_Oxa(benchmark::State& state) { read_ours<oxa::parsers::StlParser>(state, "surface.stl"); }
void BM_Obj_Oxa(benchmark::State& state) { read_ours<oxa::parsers::ObjParser>(state, "surface.obj"); }
void BM_StlBinary_Factory(benchmark::State& state) {
  read_ours<oxa::parsers::StlParser>(state, "surface.stl", oxa::parsers::FileFormat::STL);
}
void BM_Obj_Factory(benchmark::State& state) {
  read_ours<oxa::parsers::ObjParser>(state, "surface.obj", oxa::parsers::FileFormat::OBJ);
}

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

// The script beside the files, where every Python side runs it from.
fs::path script() { return files().root / "read.py"; }

// Each pass starts the script through a shell, hence the quotes around the paths, and reports the
// seconds the script measured itself.
void read_python(benchmark::State& state, const char* lib, const char* kind, const char* name) {
  const Files& f = files();
  const std::string command =
      fmt::format("/usr/bin/python3 '{}' {} {} '{}'", script().string(), lib, kind, (f.root / name).string());
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = -1;
    long points = 0;
    // The script prints its time and point count as its last step. If an import or the read fails
    // first, two values don't arrive and the time becomes -1, the mark of failure tested below.
    if (pipe == nullptr || std::fscanf(pipe, "%lf %ld", &seconds, &points) != 2) seconds = -1;
    // Waits for the interpreter to end, so passes never overlap.
    if (pipe != nullptr) ::pclose(pipe);
    if (seconds < 0) {
      state.SkipWithError("the Python reader did not run");
      break;
    }
    // Counts only for cases registered with UseManualTime; without it the process start would be
    // timed too.
    state.SetIterationTime(seconds);
    // The library's own point count from the latest pass.
    state.counters["vertices"] = static_cast<double>(points);
  }
  state.SetLabel(std::string(lib) +
                 " in /usr/bin/python3, a new process per pass: one whole read (interpreter start excluded), warm "
                 "cache, 1 thread");
}

void BM_StlBinary_Vtk(benchmark::State& s) { read_python(s, "vtk", "stl", "surface.stl"); }
void BM_StlBinary_Meshio(benchmark::State& s) { read_python(s, "meshio", "stl", "surface.stl"); }
void BM_Obj_Vtk(benchmark::State& s) { read_python(s, "vtk", "obj", "surface.obj"); }
void BM_Obj_Meshio(benchmark::State& s) { read_python(s, "meshio", "obj", "surface.obj"); }

// The same passes on every side.
constexpr int kPasses = 2;
// A fixed iteration count stops the benchmark library from choosing a different one for each side.
BENCHMARK(BM_StlBinary_Oxa)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK(BM_StlBinary_Vtk)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseManualTime();
BENCHMARK(BM_StlBinary_Meshio)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseManualTime();
BENCHMARK(BM_Obj_Oxa)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK(BM_Obj_Vtk)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseManualTime();
BENCHMARK(BM_Obj_Meshio)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseManualTime();
BENCHMARK(BM_StlBinary_Factory)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK(BM_Obj_Factory)->Unit(benchmark::kMillisecond)->Iterations(kPasses);

// Compares the extension exactly, dot and case included; whatever isn't ".stl" is treated as OBJ
// by the callers.
bool is_stl(const fresh::FreshCase& c) { return c.file.extension() == ".stl"; }

// The lambda keeps the pointer, not the text, so lib must outlive the table; the string literals
// passed in do.
fresh::FreshSide python_side(const char* lib) {
  return {lib, std::string(lib) + " in a new /usr/bin/python3: one whole read (timed without the imports), 1 thread",
          {},
          [lib](const fresh::FreshCase& c) {
            // The order matches what the script takes from sys.argv: library, kind, path. script()
            // is called only when the command is asked for, so building the table writes no mesh
            // files.
            return std::vector<std::string>{"/usr/bin/python3", script().string(), lib, is_stl(c) ? "stl" : "obj",
                                            c.file.string()};
          },
          {}};
}

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a surface of " + std::to_string(kColumns * kRows) + " vertices as binary STL and as OBJ",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase& c) -> std::unique_ptr<oxa::parsers::SinkReader> {
                          // The two branches return different types, which is why the lambda
                          // spells out its return type.
                          if (is_stl(c)) return std::make_unique<oxa::parsers::StlParser>();
                          return std::make_unique<oxa::parsers::ObjParser>();
                        }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, 1 thread",
                           [](const fresh::FreshCase& c) {
                             return fresh::FactoryRequest{is_stl(c) ? oxa::parsers::FileFormat::STL
                                                                    : oxa::parsers::FileFormat::OBJ};
                           }),
       python_side("vtk"), python_side("meshio")});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first: a process started for a single pass returns here, before the call to
  // script() below would make it write its own copy of the meshes.
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  // script() creates the folder and the meshes if they don't exist yet. The temporary stream
  // closes at the end of this statement, so the script is complete on disk before any Python
  // process opens it.
  std::ofstream(script()) << kScript;
  return fresh::settle_print_and_run(table(),
                                     {{"surface.stl", files().root / "surface.stl"},
                                      {"surface.obj", files().root / "surface.obj"}}, argc, argv);
}
