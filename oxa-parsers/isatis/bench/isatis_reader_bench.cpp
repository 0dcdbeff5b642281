// Throughput of the Isatis reader on a generated voxet export of 500,000
// nodes with an integer, a decimal and a text field, in nodes per second
// and bytes per second, also as the parser factory builds it (the same
// reader, in process).
//
// fresh_process, printed first: the first read in a new process of the
// reader and of the parser factory's reader (the same, in process),
// OXA_BENCH_ROUNDS rounds (5; 0 leaves it out). The cases after it are the
// later reads of a warm process; the files are written, dropped from the
// page cache and read back in before any timing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "oxa/parsers/isatis/isatis_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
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

namespace fresh = oxa::testing::bench;

void read_voxet(benchmark::State& state, bool through_factory) {
  const oxa::parsers::isatis::IsatisParser reader;
  const fresh::FactoryReader factory(oxa::parsers::FileFormat::ISATIS);
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = through_factory ? factory.read(fixture().dir.path(), "voxet.csv", sink)
                             : reader.parse(fixture().dir.path(), "voxet.csv", sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetItemsProcessed(state.iterations() * kNx * kNy * kNz);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture().bytes));
  state.SetLabel(std::string(through_factory ? "the parser factory's reader (in process)" : "the reader") +
                 ": open+parse into a discarding sink per pass, warm cache, 1 thread");
}
void BM_IsatisVoxet(benchmark::State& state) { read_voxet(state, false); }
void BM_IsatisVoxet_Factory(benchmark::State& state) { read_voxet(state, true); }
BENCHMARK(BM_IsatisVoxet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsatisVoxet_Factory)->Unit(benchmark::kMillisecond);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "an Isatis voxet export of " + std::to_string(kNx * kNy * kNz) + " nodes with three fields",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase&) { return std::make_unique<oxa::parsers::isatis::IsatisParser>(); }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, 1 thread",
                           [](const fresh::FreshCase&) {
                             return fresh::FactoryRequest{oxa::parsers::FileFormat::ISATIS};
                           })});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  const int rc = fresh::settle_print_and_run(table(), {{"voxet.csv", fixture().dir.path() / "voxet.csv"}}, argc, argv);
  // The fixture lives to the end and is never destroyed: its folder goes here.
  std::filesystem::remove_all(fixture().dir.path());
  return rc;
}
