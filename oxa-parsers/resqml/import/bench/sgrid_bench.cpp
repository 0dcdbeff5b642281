// An IJK grid of 200 x 200 x 50 cells (2 million cells, a split pillar, a
// fault trace across the grid, one float64 cell property) imported as an
// s-grid into the discarding sink, in process and in a confined process
// forked by the reader server (timed in real time), and as the application
// builds the reader, through the parser factory (confined), in its sink form
// and its buffered form.
//
// fresh_process, printed first: the first read in a new process of each of
// them, OXA_BENCH_ROUNDS rounds (5; 0 leaves it out). The cases after it
// are the later reads of a warm process; the files are written, dropped
// from the page cache and read back in before any timing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = oxa::parsers::resqml::test;

// Cells along each axis; the nodes are one more each way, 201 x 201 x 51 = 2,060,451 of them.
constexpr int kNi = 200, kNj = 200, kNk = 50;

// Owns the benchmark's input: the constructor writes the HDF5 arrays and the package that names
// them, the destructor deletes the directory. The process id in the directory name keeps two runs
// at the same time from sharing files.
struct Files {
  fs::path dir;

  Files() {
    dir = fs::temp_directory_path() / ("oxa_resqml_sgrid_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const int NI = kNi + 1, NJ = kNj + 1, NK = kNk + 1;
    // Pillar 202 is the node at i = 1, j = 1, since 202 % 201 = 1 and 202 / 201 = 1; it lies
    // inside the grid, not on its border.
    const int split_pillar = NI + 1;
    {
      // The block ends the writer's life before the package that refers to its file is written.
      rt::Hdf5Writer h5(dir / "grid.h5");
      std::vector<double> xyz;
      // Each layer holds the 40,401 pillars plus one node of the split line, so 51 layers take 51
      // x 40,402 x 3 = 6,181,506 doubles.
      xyz.reserve(static_cast<std::size_t>(NK) * (NI * NJ + 1) * 3);
      for (int k = 0; k < NK; ++k) {
        for (int p = 0; p < NI * NJ; ++p) xyz.insert(xyz.end(), {10.0 * (p % NI), 20.0 * (p / NI), 5.0 * k});
        // The split line's node closes each layer, at index 40,401 after the regular pillars. It
        // repeats the split pillar moved by 0.5 in x, here (10.5, 20, 5k), so the two sides really
        // differ.
        xyz.insert(xyz.end(), {10.0 * (split_pillar % NI) + 0.5, 20.0 * (split_pillar / NI), 5.0 * k});
      }
      h5.f64("/xyz", xyz, {static_cast<std::uint64_t>(NK), static_cast<std::uint64_t>(NI * NJ + 1), 3});
      h5.i64("/pillars", {split_pillar});
      // With columns numbered along i first, 201 is the column at i = 1, j = 1, which has the
      // split pillar as a corner. The cumulative count of 1 below gives this single column to the
      // single split line.
      h5.i64("/columns", {kNi + 1});
      h5.i64("/cumulative", {1});
      std::vector<std::int64_t> trace;
      // The fault follows the pillar row j = 100 from border to border: pillars 20,100 to 20,300.
      for (int i = 0; i < NI; ++i) trace.push_back(100 * NI + i);
      h5.i64("/trace", trace);
      std::vector<double> v(static_cast<std::size_t>(kNi) * kNj * kNk);
      // The values run from 0 to 252 in steps of 0.25 and start again every 1009 cells, so the
      // property is not one repeated number.
      for (std::size_t n = 0; n < v.size(); ++n) v[n] = static_cast<double>(n % 1009) * 0.25;
      h5.f64("/porosity", v, {kNk, kNj, kNi});
    }
    // The number after each type is the object's own, the list at the end names the objects it
    // relates to. The grid is 2, the uuid that the cases below ask for, and it has to list 3 and 4
    // because properties are gathered from the relationships of the representation.
    rt::write_epc(
        dir / "grid.epc",
        {{"obj_LocalDepth3dCrs", 1, rt::depth_crs(true), {}},
         {"obj_IjkGridRepresentation", 2,
          rt::ijk_sgrid("grid", 1, kNi, kNj, kNk, static_cast<std::uint64_t>(NI * NJ), rt::coordinates("/xyz"),
                        rt::split_lines("/pillars", "/columns", "/cumulative")),
          {3, 4}},
         {"obj_SubRepresentation", 3,
          rt::sub_representation("fault", 2, "pillars", rt::hdf_array("resqml2:Indices", "/trace", "resqml2:IntegerHdf5Array")),
          {2}},
         {"obj_ContinuousProperty", 4, rt::property("porosity", "cells", 2, rt::hdf_array("resqml2:Values", "/porosity")),
          {2}}});
  }
  ~Files() { fs::remove_all(dir); }
};

// The first call writes the files and later calls share them; they are removed when the process
// ends.
Files& files() {
  static Files f;
  return f;
}

void sgrid(benchmark::State& state) {
  // Fetched ahead of the loop, so that writing the files never falls into the timed passes.
  Files& f = files();
  const oxa::parsers::resqml::ResqmlParser parser(oxa::parsers::GeometryType::SGrid,
                                                  *oxa::parsers::resqml::parse_uuid(rt::uuid(2)));
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = parser.parse(f.dir, "grid.epc", sink);
    if (!r) state.SkipWithError(r.error().format().c_str());
    // Uses a result of the pass, so the compiler cannot drop the work as unused.
    benchmark::DoNotOptimize(sink.counts().values);
  }
  // The items are nodes, not cells: 2,060,451 a pass.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (kNi + 1) * (kNj + 1) * (kNk + 1));
  state.SetLabel("open+parse+read the grid into a discarding sink per pass, warm cache (the files read "
                 "before), 1 thread");
}

BENCHMARK(sgrid)->Unit(benchmark::kMillisecond)->Iterations(3);

void sgrid_confined(benchmark::State& state) {
  Files& f = files();
  const auto uuid = *oxa::parsers::resqml::parse_uuid(rt::uuid(2));
  // Built once outside the loop; the passes time parse() alone.
  const oxa::parsers::confined::ConfinedReader reader(
      {oxa::parsers::FileFormat::RESQML, {uuid.to_string(), oxa::parsers::GeometryType::SGrid}},
      oxa::parsers::confined::ConfinementSettings{});
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = reader.parse(f.dir, "grid.epc", sink);
    if (!r) state.SkipWithError(r.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (kNi + 1) * (kNj + 1) * (kNk + 1));
  state.SetLabel("the same in a confined process forked by the reader server, warm cache, 1 thread, real time");
}

// Real time is needed because the reading happens in another process, whose CPU time the
// benchmark's own CPU clock does not count.
BENCHMARK(sgrid_confined)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

namespace fresh = oxa::testing::bench;

// What the application hands the factory for the grid of an s-grid feature class.
fresh::FactoryRequest factory_request() {
  oxa::parsers::FileParsingOptions options;
  options.subfeature_id = oxa::parsers::resqml::parse_uuid(rt::uuid(2))->to_string();
  options.fc_geometry_type = oxa::network::FeatureType::SGrid;
  return {oxa::parsers::FileFormat::RESQML, options};
}

void sgrid_factory(benchmark::State& state) {
  Files& f = files();
  // The argument comes from the registration below: 0 reads into a sink, 1 builds the grid in
  // memory.
  const bool buffered = state.range(0) != 0;
  const fresh::FactoryReader reader(factory_request());
  fresh::read_each_pass(state, reader, f.dir, "grid.epc", buffered);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (kNi + 1) * (kNj + 1) * (kNk + 1));
  state.SetLabel(std::string(buffered ? "the parser factory's buffered form (confined): the grid built in memory"
                                      : "the parser factory's reader (confined) into a discarding sink") +
                 " per pass, warm cache, 1 thread in the confined process and 1 in this one, which reads the "
                 "arrays stored as they are, real time");
}

BENCHMARK(sgrid_factory)->Arg(0)->Arg(1)->ArgName("buffered")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Built on first use and kept, so main gets the same table in both of its calls. The makers ignore
// the case they are given, as every case reads the same grid.
const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "an IJK grid of " + std::to_string(kNi * kNj * kNk) + " cells with a fault, imported as an s-grid",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase&) {
                          return std::make_unique<oxa::parsers::resqml::ResqmlParser>(
                              oxa::parsers::GeometryType::SGrid, *oxa::parsers::resqml::parse_uuid(rt::uuid(2)));
                        }),
       fresh::factory_side("construct_buffered_parser's reader into a discarding sink: confined, the reader server "
                           "started before the pass as the application starts it when it opens, 1 thread there "
                           "and 1 here, which reads the arrays stored as they are",
                           [](const fresh::FreshCase&) { return factory_request(); }),
       fresh::factory_side("the same reader's buffered form: the grid built in memory",
                           [](const fresh::FreshCase&) { return factory_request(); }, true)});
  return t;
}

}  // namespace

// The request for a single pass is looked at before files() is called. A process started for one
// pass therefore returns without writing a grid of its own.
int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  return fresh::settle_print_and_run(table(), {{"grid.epc", files().dir / "grid.epc"}}, argc, argv);
}
