// Throughput of the point-cloud reader against a bare GDAL walk over the same
// shapefile, in points per second; the reader also as the parser factory
// builds it (the same reader, in process).
//
// fresh_process, printed first: the first read in a new process of each
// side, OXA_BENCH_ROUNDS rounds (5; 0 leaves it out). The cases after it
// are the later reads of a warm process; the files are written, dropped
// from the page cache and read back in before any timing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "oxa/helper/gdal/gdal.hpp"
#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"

namespace {

namespace fx = oxa::helper::gdal::testing;
namespace gb = oxa::parsers::gdal_based;

constexpr int kPoints = 200'000;

// One shapefile for the whole run.
const fx::TempDir& fixture() {
  static const fx::TempDir dir;
  static const bool written = [] {
    fx::LayerSpec spec;
    spec.geometry_type = wkbPoint25D;
    spec.fields = {{"id", OFTInteger}, {"depth", OFTReal}, {"label", OFTString}};
    spec.features.reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      spec.features.push_back({fmt::format("POINT ({} {} {})", i, -i, i % 100), {i, 0.25 * i, std::string("w")}});
    }
    fx::write_shapefile(dir.path() / "cloud.shp", spec);
    return true;
  }();
  (void)written;
  return dir;
}

// Every feature's point and depth through GDAL: false when it could not open the file.
bool gdal_walk(const std::string& path) {
  const char* drivers[] = {oxa::helper::gdal::kShapefileDriver};
  auto ds = oxa::helper::gdal::Dataset::open_vector(path, drivers);
  if (!ds) return false;
  auto layer = ds->layer(0);
  if (!layer) return false;
  double sum = 0;
  for (auto f = layer->next_feature(); f; f = layer->next_feature()) {
    double x = 0, y = 0, z = 0;
    OGR_G_GetPoint(f.geometry(), 0, &x, &y, &z);
    sum += x + OGR_F_GetFieldAsDouble(f.get(), 1);
  }
  benchmark::DoNotOptimize(sum);
  return true;
}

void BM_GdalWalk(benchmark::State& state) {
  const auto path = (fixture().path() / "cloud.shp").string();
  for (auto _ : state) {
    if (!gdal_walk(path)) state.SkipWithError("GDAL could not open the file");
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.SetLabel("GDAL: open+walk every feature per pass, warm cache (the file read before), 1 thread");
}
BENCHMARK(BM_GdalWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

namespace fresh = oxa::testing::bench;

fresh::FactoryRequest factory_request() {
  oxa::parsers::FileParsingOptions options;
  options.model_name = "cloud";
  return {oxa::parsers::FileFormat::SHPPOINTCLOUD, options};
}

void read_buffered(benchmark::State& state, bool through_factory) {
  gb::MergeShapefileParser parser;
  parser.model_name = "cloud";
  const fresh::FactoryReader factory(factory_request());
  for (auto _ : state) {
    if (through_factory) {
      auto done = factory.read_buffered(fixture().path(), "cloud.shp");
      if (!done) state.SkipWithError(done.error().message().c_str());
      continue;
    }
    auto geometry = parser.parse_file(fixture().path(), "cloud.shp").wait();
    if (!geometry) state.SkipWithError(geometry.error().message().c_str());
    benchmark::DoNotOptimize(geometry);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.SetLabel(std::string(through_factory ? "the parser factory's reader (in process)" : "ours") +
                 ": open+read into a buffered geometry per pass, warm cache (the file read before), GDAL's reads on "
                 "a thread of their own beside the caller's");
}

void BM_PointCloudBuffered(benchmark::State& state) { read_buffered(state, false); }
void BM_PointCloudBufferedFactory(benchmark::State& state) { read_buffered(state, true); }
BENCHMARK(BM_PointCloudBuffered)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PointCloudBufferedFactory)->Unit(benchmark::kMillisecond)->Iterations(5);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a point shapefile of " + std::to_string(kPoints) + " points with three fields",
      {{"ours", "the point-cloud reader's buffered form, GDAL's reads on a thread of their own",
        [](const fresh::FreshCase& c) {
          gb::MergeShapefileParser parser;
          parser.model_name = "cloud";
          return parser.parse_file(c.file.parent_path(), c.file.filename().string()).wait().has_value();
        },
        {}, {}},
       fresh::factory_side("construct_buffered_parser's reader (in process), its buffered form, the same threads",
                           [](const fresh::FreshCase&) { return factory_request(); }, true),
       {"gdal", "GDAL: open+walk every feature's point and depth, 1 thread",
        [](const fresh::FreshCase& c) { return gdal_walk(c.file.string()); }, {}, {}}});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  return fresh::settle_print_and_run(table(), {{"cloud.shp", fixture().path() / "cloud.shp"}}, argc, argv);
}
