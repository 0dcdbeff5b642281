// Reading a large legacy unstructured grid from memory, in ASCII and BINARY.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <string>

#include "vav_id/parser/legacy.hpp"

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
}

void ascii_grid(benchmark::State& state) { read_grid(state, false); }
void binary_grid(benchmark::State& state) { read_grid(state, true); }

BENCHMARK(ascii_grid)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(binary_grid)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
