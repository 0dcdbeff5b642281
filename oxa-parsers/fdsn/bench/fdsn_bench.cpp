// Throughput of the FDSN event reader on a generated event list, into a
// sink that keeps nothing: events per second and bytes per second of text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>

#include "oxa/parsers/fdsn/fdsn_parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

constexpr int kEvents = 200'000;

struct Written {
  oxa::testing::TempDir dir;
  std::uintmax_t bytes = 0;
};

const Written& fixture() {
  static const Written* w = [] {
    auto* out = new Written;
    std::string text =
        "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|Magnitude|"
        "MagAuthor|EventLocationName|EventType\n";
    for (int i = 0; i < kEvents; ++i) {
      text += fmt::format(
          "ev{}|2011-03-{:02}T{:02}:{:02}:{:02}.{:03}|{:.4f}|{:.4f}|{:.1f}|us|NEIC PDE|us|id{}|ML|{:.1f}|"
          "us|Region {}|earthquake\n",
          i, 1 + i % 28, i % 24, i % 60, (i / 7) % 60, i % 1000, -60 + 0.0007 * i, -170 + 0.0017 * i,
          0.1 * (i % 700), i, 0.1 * (i % 80), i % 50);
    }
    std::ofstream(out->dir.path() / "events.txt", std::ios::binary) << text;
    out->bytes = text.size();
    return out;
  }();
  return *w;
}

void BM_FdsnEvents(benchmark::State& state) {
  const oxa::parsers::fdsn::FdsnParser reader;
  const Written& written = fixture();  // written before the clock starts
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = reader.parse(written.dir.path(), "events.txt", sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written.bytes));
}

BENCHMARK(BM_FdsnEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
