// Throughput of the Surpac reader on a generated string file of 500,000
// points and a DTM of about a million triangles over it, in items per
// second and bytes per second, also as the parser factory builds it (the
// same reader, in process).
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

#include "oxa/parsers/surpac/surpac_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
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

namespace fresh = oxa::testing::bench;

void run(benchmark::State& state, const char* file, std::int64_t items, std::uintmax_t bytes,
         bool through_factory = false) {
  const oxa::parsers::surpac::SurpacParser reader;
  const fresh::FactoryReader factory(oxa::parsers::FileFormat::SURPAC);
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = through_factory ? factory.read(fixture().dir.path(), file, sink)
                             : reader.parse(fixture().dir.path(), file, sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.SetLabel(std::string(through_factory ? "the parser factory's reader (in process)" : "the reader") +
                 ": open+parse into a discarding sink per pass, warm cache, 1 thread");
}

void BM_SurpacStringFile(benchmark::State& state) {
  run(state, "surface.str", std::int64_t{kSide} * kSide, fixture().str_bytes);
}
void BM_SurpacDtm(benchmark::State& state) {
  run(state, "surface.dtm", std::int64_t{kSide} * kSide + fixture().triangles, fixture().str_bytes + fixture().dtm_bytes);
}
void BM_SurpacStringFile_Factory(benchmark::State& state) {
  run(state, "surface.str", std::int64_t{kSide} * kSide, fixture().str_bytes, true);
}
void BM_SurpacDtm_Factory(benchmark::State& state) {
  run(state, "surface.dtm", std::int64_t{kSide} * kSide + fixture().triangles, fixture().str_bytes + fixture().dtm_bytes,
      true);
}
BENCHMARK(BM_SurpacStringFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurpacDtm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurpacStringFile_Factory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurpacDtm_Factory)->Unit(benchmark::kMillisecond);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a Surpac string file of " + std::to_string(kSide * kSide) + " points and a DTM over it",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase&) { return std::make_unique<oxa::parsers::surpac::SurpacParser>(); }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, 1 thread",
                           [](const fresh::FreshCase&) {
                             return fresh::FactoryRequest{oxa::parsers::FileFormat::SURPAC};
                           })});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  const int rc = fresh::settle_print_and_run(table(),
                                             {{"surface.str", fixture().dir.path() / "surface.str"},
                                              {"surface.dtm", fixture().dir.path() / "surface.dtm"}}, argc, argv);
  // The fixture lives to the end and is never destroyed: its folder goes here.
  std::filesystem::remove_all(fixture().dir.path());
  return rc;
}
