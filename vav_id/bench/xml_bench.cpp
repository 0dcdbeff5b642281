// Reading a large VTK XML unstructured grid from memory: ascii numbers, and
// appended Base64 blocks compressed with zlib (inflated on up to 8 threads,
// one per 4 MiB, at most the machine's cores); and the same grids as files
// through the parser factory's VTK reader.
//
// fresh_process, printed first: the first read in a new process of the
// same grids written to files, by the library (from the file) and by the
// parser factory's VTK reader (in process), OXA_BENCH_ROUNDS rounds (5; 0
// leaves it out). The cases after it are the later reads of a warm
// process; the files are written, dropped from the page cache and read back
// in before any timing.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/xml_writer.hpp"
#include "vav_id/vtk_file.hpp"
#include "factory_reads.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

using vav_id::testing::ArrayText;
using vav_id::testing::Layout;
using vav_id::testing::XmlStyle;
using vav_id::xml::XmlScalarType;

// Each value arrives as a double and is cast to its own kind before printing: a Float32 1.5 gives
// "1.5", and a UInt8 10.0 goes through int64 to "10" rather than to one raw character.
// std::to_chars picks the shortest text that reads back to the same float, and 32 characters hold
// that or an int64. A space follows the last value too.
std::string ascii(const ArrayText& a) {
  std::string out;
  char text[32];
  for (double v : a.values) {
    out.append(text, a.type == XmlScalarType::Float32 ? std::to_chars(text, text + sizeof text, static_cast<float>(v)).ptr
                                                      : std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(v)).ptr);
    out.push_back(' ');
  }
  return out;
}

// `points` points and a tetrahedron per four of them.
std::string grid_file(std::int64_t points, const XmlStyle& style) {
  // Integer division: 10 points give 2 cells over points 0 to 7, and the last two belong to no
  // cell. Cells share no points, since cell k takes points 4k to 4k + 3.
  const std::int64_t cells = points / 4;
  ArrayText coordinates{"Points", XmlScalarType::Float32, 3, {}};
  for (std::int64_t i = 0; i < 3 * points; ++i) coordinates.values.push_back(static_cast<double>(i) * 0.001);
  ArrayText connectivity{"connectivity", XmlScalarType::Int64, 1, {}};
  for (std::int64_t i = 0; i < 4 * cells; ++i) connectivity.values.push_back(static_cast<double>(i));
  ArrayText offsets{"offsets", XmlScalarType::Int64, 1, {}};
  // An offset here is the end of its cell, so the list starts at 4 with no leading 0, unlike the
  // OFFSETS of the legacy grid. With 2^18 cells the last one is 2^20, the length of the
  // connectivity.
  for (std::int64_t i = 1; i <= cells; ++i) offsets.values.push_back(static_cast<double>(4 * i));
  ArrayText types{"types", XmlScalarType::UInt8, 1, std::vector<double>(static_cast<std::size_t>(cells), 10.0)};

  // Filled by the calls of `array` while the Piece is put together, so it is complete only after
  // that statement.
  std::string appended;
  auto array = [&](const ArrayText& a) {
    std::string out = "<DataArray type=\"" + std::string(a.type == XmlScalarType::Float32 ? "Float32"
                                                          : a.type == XmlScalarType::Int64 ? "Int64"
                                                                                            : "UInt8") +
                      "\" Name=\"" + a.name + "\" NumberOfComponents=\"" + std::to_string(a.components) + "\"";
    if (style.layout == Layout::Ascii) return out + " format=\"ascii\">" + ascii(a) + "</DataArray>\n";
    // The offset is the size before this array's own text is added: the first call gets 0, and
    // after a text of 100 characters the next gets 100. Taking the size and appending in one call
    // keeps the offsets right in whatever order the operands of the long + chain below are
    // evaluated.
    out += " format=\"appended\" offset=\"" + std::to_string(appended.size()) + "\"/>\n";
    appended += vav_id::testing::binary_text(a, style);
    return out;
  };
  // Byte order and header type are fixed text, not taken from `style`; a style for appended data
  // has to agree with them, as kZlib does.
  std::string out = "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\"";
  if (style.compressor == vav_id::model::Compressor::ZLib) out += " compressor=\"vtkZLibDataCompressor\"";
  out += "><UnstructuredGrid><Piece NumberOfPoints=\"" + std::to_string(points) + "\" NumberOfCells=\"" +
         std::to_string(cells) + "\"><Points>" + array(coordinates) + "</Points><Cells>" + array(connectivity) +
         array(offsets) + array(types) + "</Cells></Piece></UnstructuredGrid>";
  // The underscore opens the data and is not counted: offset 0 is the character after it.
  if (style.layout == Layout::Appended) out += "<AppendedData encoding=\"base64\">_" + appended + "</AppendedData>";
  return out + "</VTKFile>\n";
}

// The grid is built before the loop, so only reading is timed. The document dies at the end of
// each pass, so freeing it is part of the time.
void read_grid(benchmark::State& state, const XmlStyle& style) {
  const std::string file = grid_file(state.range(0), style);
  // The source only borrows these bytes, so `file` has to stay alive and unchanged until the loop
  // is over.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  for (auto _ : state) {
    auto document = vav_id::import_vtk_source("bench.vtu", vav_id::ByteSource::borrow(bytes));
    if (!document) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(document);
  }
  // The rate counts the bytes of the file text, for the zlib case the compressed Base64 and not
  // the inflated numbers, so the MB/s of the two cases do not compare the same grid.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
  state.SetLabel(style.compressor == vav_id::model::Compressor::ZLib
                     ? "from memory (no file), warm process, blocks inflated on up to 8 threads"
                     : "from memory (no file), warm process, 1 thread");
}

const XmlStyle kZlib{Layout::Appended, vav_id::model::Compressor::ZLib, XmlScalarType::UInt64,
                     vav_id::model::ByteOrder::LittleEndian, 32768};

// The empty braces take XmlStyle's defaults; this is the ascii case only while these mean
// Layout::Ascii without zlib.
void ascii_grid(benchmark::State& state) { read_grid(state, {}); }
void appended_zlib_grid(benchmark::State& state) { read_grid(state, kZlib); }

BENCHMARK(ascii_grid)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(appended_zlib_grid)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

namespace fresh = oxa::testing::bench;

// The title in table() spells this size out as 2^20 points and 2^18 tetrahedra, and the in-memory
// cases pass the same number to Arg; change them together.
constexpr std::int64_t kPoints = 1 << 20;

struct Files {
  oxa::testing::TempDir dir{"vav-id-bench-"};
  Files() {
    std::ofstream(dir.path() / "grid_ascii.vtu", std::ios::binary) << grid_file(kPoints, {});
    std::ofstream(dir.path() / "grid_zlib.vtu", std::ios::binary) << grid_file(kPoints, kZlib);
    // Each ofstream above is a temporary that closes at the end of its statement, so both files
    // are complete by now.
    fresh::settle_in_page_cache(dir.path());
  }
};

// The files are made on the first call and shared afterwards, so a run that needs no files does
// not write them.
const Files& files() {
  static const Files f;
  return f;
}

// The label follows from the file name: "grid_zlib.vtu" contains "zlib" and gets the thread note.
// files() is evaluated before the call, so a first write of the grids falls outside the timed
// passes.
void read_with_factory(benchmark::State& state, const char* name) {
  vav_id::bench::read_with_factory(state, files().dir.path() / name,
                                   std::string(name).find("zlib") != std::string::npos
                                       ? "blocks inflated on up to 8 threads"
                                       : "1 thread");
}

void ascii_grid_factory(benchmark::State& state) { read_with_factory(state, "grid_ascii.vtu"); }
void appended_zlib_grid_factory(benchmark::State& state) { read_with_factory(state, "grid_zlib.vtu"); }

BENCHMARK(ascii_grid_factory)->Unit(benchmark::kMillisecond);
BENCHMARK(appended_zlib_grid_factory)->Unit(benchmark::kMillisecond);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a VTK XML unstructured grid of 2^20 points and 2^18 tetrahedra, ascii and appended zlib",
      vav_id::bench::fresh_sides("vav_id::import_vtk_file of the file, zlib blocks inflated on up to 8 threads"));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first, so that a process asked for a single pass returns its code without writing the
  // grids and before the benchmark library sees the arguments.
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  // With 0 rounds the table is skipped, and files() waits for the first factory case.
  if (const int rounds = fresh::fresh_rounds(); rounds > 0)
    table().print({{"grid_ascii.vtu", files().dir.path() / "grid_ascii.vtu"},
                   {"grid_zlib.vtu", files().dir.path() / "grid_zlib.vtu"}}, rounds);
  // Initialize takes the flags it knows out of argc and argv; what is left over is reported on the
  // next line and ends the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
