// Throughput of the Surpac reader on a generated string file of 500,000
// points and a DTM of about a million triangles over it, in items per
// second and bytes per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>

#include "oxa/parsers/surpac/surpac_parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

constexpr int kSide = 700;  // points per row and rows

struct Written {
  oxa::testing::TempDir dir;
  std::uintmax_t str_bytes = 0;
  std::uintmax_t dtm_bytes = 0;
  std::int64_t triangles = 0;
};

const Written& fixture() {
  static const Written* w = [] {
    auto* out = new Written;
    std::string str = "surface,16-Dec-26,,generated\n0, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000\n";
    for (int row = 0; row < kSide; ++row) {
      for (int col = 0; col < kSide; ++col)
        str += fmt::format("{}, {:.3f}, {:.3f}, {:.3f}, pt{}\n", row % 32000 + 1, 7000.0 + row * 2.5,
                           2000.0 + col * 2.5, 100.0 + 0.01 * ((row * col) % 997), col);
      str += "0, 0.000, 0.000, 0.000,\n";
    }
    str += "0, 0.000, 0.000, 0.000, END\n";
    std::string dtm = "surface.str,16-Dec-26,,\n0, 0.000, 0.000, 0.000, END\nOBJECT, 1,\nTRISOLATION, 1, neighbours=no\n";
    std::int64_t n = 0;
    for (int row = 0; row + 1 < kSide; ++row) {
      for (int col = 0; col + 1 < kSide; ++col) {
        const int a = row * kSide + col + 1, b = a + 1, c = a + kSide, d = c + 1;
        dtm += fmt::format("{}, {}, {}, {}, 0, 0, 0\n{}, {}, {}, {}, 0, 0, 0\n", n + 1, a, b, c, n + 2, b, d, c);
        n += 2;
      }
    }
    dtm += "END\n";
    std::ofstream(out->dir.path() / "surface.str", std::ios::binary) << str;
    std::ofstream(out->dir.path() / "surface.dtm", std::ios::binary) << dtm;
    out->str_bytes = str.size();
    out->dtm_bytes = dtm.size();
    out->triangles = n;
    return out;
  }();
  return *w;
}

void run(benchmark::State& state, const char* file, std::int64_t items, std::uintmax_t bytes) {
  const oxa::parsers::surpac::SurpacParser reader;
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = reader.parse(fixture().dir.path(), file, sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_SurpacStringFile(benchmark::State& state) {
  run(state, "surface.str", std::int64_t{kSide} * kSide, fixture().str_bytes);
}
void BM_SurpacDtm(benchmark::State& state) {
  run(state, "surface.dtm", std::int64_t{kSide} * kSide + fixture().triangles, fixture().str_bytes + fixture().dtm_bytes);
}
BENCHMARK(BM_SurpacStringFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurpacDtm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
