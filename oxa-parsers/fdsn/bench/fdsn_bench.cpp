// Throughput of the FDSN event reader on a generated event list, into a
// sink that keeps nothing: events per second and bytes per second of text,
// also as the parser factory builds it (the same reader, in process).
//
// fresh_process, printed first: the first read in a new process of both,
// OXA_BENCH_ROUNDS rounds (5; 0 leaves it out). The cases after it are the
// later reads of a warm process; the file is written, dropped from the page
// cache and read back in before any timing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "oxa/parsers/fdsn/fdsn_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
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

namespace fresh = oxa::testing::bench;

void read_events(benchmark::State& state, bool through_factory) {
  const oxa::parsers::fdsn::FdsnParser reader;
  const fresh::FactoryReader factory(oxa::parsers::FileFormat::FDSN);
  const Written& written = fixture();  // written before the clock starts
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = through_factory ? factory.read(written.dir.path(), "events.txt", sink)
                             : reader.parse(written.dir.path(), "events.txt", sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written.bytes));
  state.SetLabel(std::string(through_factory ? "the parser factory's reader (in process)" : "the reader") +
                 ": open+parse into a discarding sink per pass, warm cache, 1 thread");
}

void BM_FdsnEvents(benchmark::State& state) { read_events(state, false); }
void BM_FdsnEvents_Factory(benchmark::State& state) { read_events(state, true); }

BENCHMARK(BM_FdsnEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FdsnEvents_Factory)->Unit(benchmark::kMillisecond);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "an FDSN event list of " + std::to_string(kEvents) + " events",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase&) { return std::make_unique<oxa::parsers::fdsn::FdsnParser>(); }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, 1 thread",
                           [](const fresh::FreshCase&) { return fresh::FactoryRequest{oxa::parsers::FileFormat::FDSN}; })});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  const int rc = fresh::settle_print_and_run(table(),
                                             {{"events.txt", fixture().dir.path() / "events.txt"}}, argc, argv);
  // The fixture lives to the end and is never destroyed: its folder goes here.
  std::filesystem::remove_all(fixture().dir.path());
  return rc;
}
