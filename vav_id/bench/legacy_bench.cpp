// Reading a large legacy unstructured grid from memory, in ASCII and BINARY,
// on one thread; and the same grids as files through the parser factory's
// VTK reader.
//
// fresh_process, printed first: the first read in a new process of the
// same grids written to files, by the library (from the file) and by the
// parser factory's VTK reader (in process), OXA_BENCH_ROUNDS rounds (5; 0
// leaves it out). The cases after it are the later reads of a warm
// process; the files are written, dropped from the page cache and read back
// in before any timing.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "vav_id/parser/legacy.hpp"
#include "vav_id/vtk_file.hpp"
#include "factory_reads.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

template <class T>
void put_big_endian(std::string& out, T value) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  const U bits = std::bit_cast<U>(value);
  for (int i = sizeof(T) - 1; i >= 0; --i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

template <class T>
void put(std::string& out, bool binary, T value) {
  if (binary) {
    put_big_endian(out, value);
    return;
  }
  char text[32];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
  out.push_back(' ');
}

// A grid of `points` points and a tetrahedron per four of them, version 5.1.
std::string grid_file(std::int64_t points, bool binary) {
  const std::int64_t cells = points / 4;
  std::string out = "# vtk DataFile Version 5.1\nbench\n";
  out += binary ? "BINARY\n" : "ASCII\n";
  out += "DATASET UNSTRUCTURED_GRID\nPOINTS " + std::to_string(points) + " float\n";
  for (std::int64_t i = 0; i < 3 * points; ++i) put(out, binary, static_cast<float>(i) * 0.001f);
  out += "\nCELLS " + std::to_string(cells + 1) + " " + std::to_string(4 * cells) + "\nOFFSETS vtktypeint64\n";
  for (std::int64_t i = 0; i <= cells; ++i) put(out, binary, 4 * i);
  out += "\nCONNECTIVITY vtktypeint64\n";
  for (std::int64_t i = 0; i < 4 * cells; ++i) put(out, binary, i);
  out += "\nCELL_TYPES " + std::to_string(cells) + "\n";
  for (std::int64_t i = 0; i < cells; ++i) put(out, binary, std::int32_t{10});
  out += "\nPOINT_DATA " + std::to_string(points) + "\nSCALARS depth double\nLOOKUP_TABLE default\n";
  for (std::int64_t i = 0; i < points; ++i) put(out, binary, static_cast<double>(i) * 0.5);
  out += "\n";
  return out;
}

void read_grid(benchmark::State& state, bool binary) {
  const std::string file = grid_file(state.range(0), binary);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  for (auto _ : state) {
    auto document = vav_id::parser::parse_legacy_bytes(bytes);
    if (!document) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
  state.SetLabel("from memory (no file), warm process, 1 thread");
}

void ascii_grid(benchmark::State& state) { read_grid(state, false); }
void binary_grid(benchmark::State& state) { read_grid(state, true); }

BENCHMARK(ascii_grid)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(binary_grid)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

namespace fresh = oxa::testing::bench;

constexpr std::int64_t kPoints = 1 << 20;

struct Files {
  oxa::testing::TempDir dir{"vav-id-bench-"};
  Files() {
    for (const bool binary : {false, true})
      std::ofstream(dir.path() / (binary ? "grid_binary.vtk" : "grid_ascii.vtk"), std::ios::binary)
          << grid_file(kPoints, binary);
    fresh::settle_in_page_cache(dir.path());
  }
};

const Files& files() {
  static const Files f;
  return f;
}

void read_with_factory(benchmark::State& state, const char* name) {
  vav_id::bench::read_with_factory(state, files().dir.path() / name, "1 thread");
}

void ascii_grid_factory(benchmark::State& state) { read_with_factory(state, "grid_ascii.vtk"); }
void binary_grid_factory(benchmark::State& state) { read_with_factory(state, "grid_binary.vtk"); }

BENCHMARK(ascii_grid_factory)->Unit(benchmark::kMillisecond);
BENCHMARK(binary_grid_factory)->Unit(benchmark::kMillisecond);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a legacy VTK unstructured grid of 2^20 points and 2^18 tetrahedra, ASCII and BINARY",
      vav_id::bench::fresh_sides("vav_id::import_vtk_file of the file, 1 thread"));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  if (const int rounds = fresh::fresh_rounds(); rounds > 0)
    table().print({{"grid_ascii.vtk", files().dir.path() / "grid_ascii.vtk"},
                   {"grid_binary.vtk", files().dir.path() / "grid_binary.vtk"}}, rounds);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
