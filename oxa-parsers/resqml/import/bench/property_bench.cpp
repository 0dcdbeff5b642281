// A large float64 property of a point set read into the discarding sink,
// stored contiguous and Blosc-compressed, beside h5py reading the same
// datasets into memory in the same run. OXA_RESQML_BENCH_MB sets the size
// of each array (500 by default).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = oxa::parsers::resqml::test;

struct Files {
  fs::path dir;
  std::uint64_t values = 0;

  Files() {
    const char* mb = std::getenv("OXA_RESQML_BENCH_MB");
    values = (mb ? std::strtoull(mb, nullptr, 10) : 500) * 1000 * 1000 / 8;
    dir = fs::temp_directory_path() / ("oxa_resqml_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
      rt::Hdf5Writer h5(dir / "big.h5");
      std::vector<double> v(values);
      for (std::uint64_t i = 0; i < values; ++i) v[i] = static_cast<double>(i % 100003) * 0.125;
      h5.f64("/contiguous", v);
      h5.f64("/blosc", v, {}, true);
    }
    const std::string points = "<resqml2:Points xsi:type=\"resqml2:Point3dHdf5Array\">" +
                               rt::constant_array("resqml2:Coordinates", "0", std::to_string(3 * values),
                                                  "resqml2:DoubleConstantArray") +
                               "</resqml2:Points>";
    rt::write_epc(dir / "big.epc",
                  {{"obj_PointSetRepresentation", 1, rt::point_set("contiguous", 9, points), {2}},
                   {"obj_ContinuousProperty", 2, rt::property("v", "nodes", 1, rt::hdf_array("resqml2:Values", "/contiguous")), {1}},
                   {"obj_PointSetRepresentation", 3, rt::point_set("blosc", 9, points), {4}},
                   {"obj_ContinuousProperty", 4, rt::property("v", "nodes", 3, rt::hdf_array("resqml2:Values", "/blosc")), {3}}});
  }
  ~Files() { fs::remove_all(dir); }
};

Files& files() {
  static Files f;
  return f;
}

void import(benchmark::State& state, int representation) {
  Files& f = files();
  const oxa::parsers::resqml::ResqmlParser parser(oxa::parsers::GeometryType::Undefined,
                                                  *oxa::parsers::resqml::parse_uuid(rt::uuid(representation)));
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = parser.parse(f.dir, "big.epc", sink);
    if (!r) state.SkipWithError(r.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.values * 8));
}

// The reference: h5py reads the whole dataset into memory; the time is
// what Python measures around the read alone.
void h5py(benchmark::State& state, const char* dataset) {
  Files& f = files();
  const std::string command = "/usr/bin/python3 -c \"import h5py, time; f = h5py.File('" + (f.dir / "big.h5").string() +
                              "', 'r'); t = time.perf_counter(); a = f['" + dataset +
                              "'][...]; print(time.perf_counter() - t)\"";
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("h5py did not run");
    if (p) ::pclose(p);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.values * 8));
}

BENCHMARK_CAPTURE(import, contiguous, 1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(h5py, contiguous, "/contiguous")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(import, blosc, 3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(h5py, blosc, "/blosc")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
