// The netCDF reader into a sink that keeps nothing, beside netCDF-C reading
// the same variable with nc_get_vara in one call, for a classic and a
// netCDF-4 file of 200 x 200 x 100 float values (plus the int and double
// columns of the fixture grid, which the reader reads as well).
#include <benchmark/benchmark.h>
#include <netcdf.h>

#include <memory>
#include <vector>

#include "grid_files.hpp"
#include "oxa/helper/netcdf.hpp"
#include "oxa/parsers/netcdf/netcdf_parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

namespace fx = oxa::parsers::netcdf::fixtures;
namespace kit = oxa::testing::reader_kit;

constexpr std::size_t kNx = 200, kNy = 200, kNz = 100;

struct Files {
  oxa::testing::TempDir dir{"oxa-netcdf-bench-"};
  Files() {
    for (const fx::Form form : {fx::Form::Classic, fx::Form::Netcdf4}) {
      fx::GridLayout g = fx::regular_grid(form, kNx, kNy, kNz);
      // One float column, so that both sides read the same values.
      std::erase_if(g.vars, [](const fx::Var& v) { return v.name == "count" || v.name == "depth"; });
      if (auto failed = fx::write_netcdf(dir.path() / name(form), g)) throw std::runtime_error(*failed);
    }
  }
  static const char* name(fx::Form form) { return form == fx::Form::Classic ? "classic.nc" : "netcdf4.nc"; }
};

const Files& files() {
  static const Files f;
  return f;
}

void BM_ReaderIntoDiscardingSink(benchmark::State& state) {
  const auto form = static_cast<fx::Form>(state.range(0));
  const oxa::parsers::NetcdfParser reader;
  for (auto _ : state) {
    kit::DiscardingSink sink;
    auto done = reader.parse(files().dir.path(), Files::name(form), sink);
    if (!done) state.SkipWithError(done.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNx * kNy * kNz));
}

void BM_NcGetVaraWholeVariable(benchmark::State& state) {
  const auto form = static_cast<fx::Form>(state.range(0));
  const std::string path = (files().dir.path() / Files::name(form)).string();
  std::vector<float> values(kNx * kNy * kNz);
  for (auto _ : state) {
    oxa::helper::netcdf::Lock lock;
    int nc = 0, var = 0;
    if (nc_open(path.c_str(), NC_NOWRITE, &nc) != NC_NOERR || nc_inq_varid(nc, "amp", &var) != NC_NOERR) {
      state.SkipWithError("open failed");
      break;
    }
    const std::size_t start[] = {0, 0, 0};
    const std::size_t count[] = {kNx, kNy, kNz};
    if (nc_get_vara_float(nc, var, start, count, values.data()) != NC_NOERR) state.SkipWithError("read failed");
    nc_close(nc);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNx * kNy * kNz));
}

BENCHMARK(BM_ReaderIntoDiscardingSink)->Arg(0)->Arg(1)->ArgName("netcdf4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NcGetVaraWholeVariable)->Arg(0)->Arg(1)->ArgName("netcdf4")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
