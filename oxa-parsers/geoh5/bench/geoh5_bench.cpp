// A geoh5 surface of one million vertices and two million triangles with a
// float vertex property and an integer cell property, read into a sink that
// keeps nothing, beside HDF5 reading the same datasets alone. The project
// is written once into a temporary folder, removed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "fixtures.hpp"
#include "oxa/helper/hdf5.hpp"
#include "oxa/parsers/geoh5/geoh5.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace gt = oxa::parsers::geoh5::test;

constexpr long kSide = 1000;  // vertices per row and column
const std::string kObject = "/GEOSCIENCE/Groups/{ws}/Objects/{surface}";

struct Fixture {
  oxa::testing::TempDir dir{"geoh5_bench"};
  std::uint64_t vertices = kSide * kSide;
  std::uint64_t triangles = 2 * (kSide - 1) * (kSide - 1);

  Fixture() {
    std::vector<std::array<double, 3>> xyz;
    xyz.reserve(vertices);
    for (long j = 0; j < kSide; ++j)
      for (long i = 0; i < kSide; ++i) xyz.push_back({i * 10.0, j * 10.0, static_cast<double>((i * j) % 97)});
    std::vector<std::int64_t> cells;
    cells.reserve(triangles * 3);
    for (long j = 0; j + 1 < kSide; ++j) {
      for (long i = 0; i + 1 < kSide; ++i) {
        const std::int64_t a = j * kSide + i, b = a + 1, c = a + kSide, d = c + 1;
        cells.insert(cells.end(), {a, b, c, b, d, c});
      }
    }
    std::vector<float> depth(vertices);
    for (std::uint64_t k = 0; k < vertices; ++k) depth[k] = static_cast<float>(k % 1000) * 0.5f;
    std::vector<std::int32_t> zone(triangles);
    for (std::uint64_t k = 0; k < triangles; ++k) zone[k] = static_cast<std::int32_t>(k % 7);
    gt::ProjectWriter w(dir.path() / "big.geoh5");
    const hid_t objects = w.workspace("{ws}", "{ws}");
    const hid_t o = w.object(objects, "{surface}", "surface");
    w.vertices(o, xyz);
    w.cells(o, cells, 3, H5T_STD_I32LE);
    w.dataset(w.entry(o, "{depth}", "depth", "Vertex"), "Data", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {vertices}, depth.data());
    w.dataset(w.entry(o, "{zone}", "zone", "Cell"), "Data", H5T_STD_I32LE, H5T_NATIVE_INT32, {triangles}, zone.data());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void Geoh5Reader(benchmark::State& state) {
  Fixture& f = fixture();
  const oxa::parsers::geoh5::Geoh5Parser reader(kObject);
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto ok = reader.parse(f.dir.path(), "big.geoh5", sink);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(f.vertices * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// HDF5 alone: the same four datasets read whole, converted as the reader
// converts them.
void Hdf5DatasetsAlone(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::lock_guard guard(oxa::helper::hdf5::library_lock());
    const hid_t file = H5Fopen((f.dir.path() / "big.geoh5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t point = H5Tcreate(H5T_COMPOUND, 24);
    H5Tinsert(point, "x", 0, H5T_NATIVE_DOUBLE);
    H5Tinsert(point, "y", 8, H5T_NATIVE_DOUBLE);
    H5Tinsert(point, "z", 16, H5T_NATIVE_DOUBLE);
    std::vector<double> xyz(3 * f.vertices);
    std::vector<std::int64_t> cells(3 * f.triangles), zone(f.triangles);
    std::vector<float> depth(f.vertices);
    auto read = [&](const std::string& path, hid_t type, void* out) {
      const hid_t d = H5Dopen2(file, (kObject + path).c_str(), H5P_DEFAULT);
      H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out);
      H5Dclose(d);
    };
    read("/Vertices", point, xyz.data());
    read("/Cells", H5T_NATIVE_INT64, cells.data());
    read("/Data/{depth}/Data", H5T_NATIVE_FLOAT, depth.data());
    read("/Data/{zone}/Data", H5T_NATIVE_INT64, zone.data());
    H5Tclose(point);
    H5Fclose(file);
    benchmark::DoNotOptimize(xyz.data());
  }
  state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(f.vertices * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(Geoh5Reader)->Unit(benchmark::kMillisecond);
BENCHMARK(Hdf5DatasetsAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
