// Throughput of the Isatis reader on a generated voxet export of 500,000
// nodes with an integer, a decimal and a text field, in nodes per second
// and bytes per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>

#include "oxa/parsers/isatis/isatis_parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

constexpr int kNx = 100, kNy = 100, kNz = 50;

struct Written {
  oxa::testing::TempDir dir;
  std::uintmax_t bytes = 0;
};

const Written& fixture() {
  static const Written* w = [] {
    auto* out = new Written;
    std::string text =
        "# csv_file=Y\n# csv_separator=\",\"\n#\n"
        "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n#   sorting=+X +Y +Z;\n"
        "#   x0=1000, y0=2000, z0=-500;\n#   dx=10, dy=10, dz=2;\n";
    text += fmt::format("#   nx={}, ny={}, nz={} ;\n#   theta=15, phi=0, psi=0\n", kNx, kNy, kNz);
    text +=
        "# field=1, type=numeric, name=\"facies\", f_type=Integer, ffff=\"-99\"\n"
        "# field=2, type=numeric, name=\"porosity\", f_type=Decimal, ffff=\"-9999.000\"\n"
        "# field=3, type=alpha, name=\"zone\", f_type=Decimal\n";
    for (int i = 0; i < kNx * kNy * kNz; ++i) {
      text += fmt::format("{},{:.3f},{}\n", i % 11 == 0 ? -99 : i % 7, i % 13 == 0 ? -9999.0 : 0.001 * (i % 350),
                          i % 2 ? "upper" : "lower");
    }
    std::ofstream(out->dir.path() / "voxet.csv", std::ios::binary) << text;
    out->bytes = text.size();
    return out;
  }();
  return *w;
}

void BM_IsatisVoxet(benchmark::State& state) {
  const oxa::parsers::isatis::IsatisParser reader;
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = reader.parse(fixture().dir.path(), "voxet.csv", sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetItemsProcessed(state.iterations() * kNx * kNy * kNz);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture().bytes));
}
BENCHMARK(BM_IsatisVoxet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
