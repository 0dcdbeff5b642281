// Throughput of the point-cloud reader against a bare GDAL walk over the same
// shapefile, in points per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "oxa/helper/gdal/gdal.hpp"
#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"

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

void BM_GdalWalk(benchmark::State& state) {
  const auto path = (fixture().path() / "cloud.shp").string();
  const char* drivers[] = {oxa::helper::gdal::kShapefileDriver};
  for (auto _ : state) {
    auto ds = oxa::helper::gdal::Dataset::open_vector(path, drivers);
    auto layer = ds->layer(0);
    double sum = 0;
    for (auto f = layer->next_feature(); f; f = layer->next_feature()) {
      double x = 0, y = 0, z = 0;
      OGR_G_GetPoint(f.geometry(), 0, &x, &y, &z);
      sum += x + OGR_F_GetFieldAsDouble(f.get(), 1);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.SetLabel("GDAL: open+walk every feature per pass, file written before timing (warm cache), 1 thread");
}
BENCHMARK(BM_GdalWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PointCloudBuffered(benchmark::State& state) {
  gb::MergeShapefileParser parser;
  parser.model_name = "cloud";
  for (auto _ : state) {
    auto geometry = parser.parse_file(fixture().path(), "cloud.shp").wait();
    if (!geometry) state.SkipWithError(geometry.error().message().c_str());
    benchmark::DoNotOptimize(geometry);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.SetLabel(
      "ours: open+read into a buffered geometry per pass (the reader's own threads), file written before timing "
      "(warm cache)");
}
BENCHMARK(BM_PointCloudBuffered)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
