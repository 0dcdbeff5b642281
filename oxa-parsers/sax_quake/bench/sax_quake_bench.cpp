// Throughput of the earthquake catalogue reader on a generated catalogue (a
// JSON array of events), into a sink that keeps nothing: events per second
// and bytes per second of text, also as the parser factory builds it (the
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

#include "oxa/parsers/sax_quake/sax_quake_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

constexpr int kEvents = 100'000;

struct Written {
  oxa::testing::TempDir dir;
  std::uintmax_t bytes = 0;
};

const Written& fixture() {
  static const Written* w = [] {
    auto* out = new Written;
    std::string text = "[\n";
    for (int i = 0; i < kEvents; ++i) {
      text += fmt::format(
          R"({}{{"erg_id": {}, "ergtime_utc": "2017-04-{:02}T{:02}:{:02}:{:02}Z", )"
          R"("ergtime_mez": "2017-04-{:02} {:02}:{:02}:{:02}+02:00", "koordx": {:.4f}, "koordy": {:.4f}, )"
          R"("tiefe_in_m": {}, "name": "Ort {}", "ursache": "tektonisch", "meldetyp": "", "rechts4": "", )"
          R"("hoch4": "", "utm_east": {:.1f}, "utm_north": {:.1f}, "mag_ml": "{:.1f}", "fehler_mag": 0.2, )"
          R"("fehler_hw": 1.5, "fehler_rw": "1.5", "fehler_tiefe_in_m": 500}})",
          i == 0 ? "" : ",\n", i, 1 + i % 28, i % 22, i % 60, (i / 7) % 60, 1 + i % 28, 2 + i % 22, i % 60,
          (i / 7) % 60, 12.0 + 0.00003 * i, 50.5 + 0.00001 * i, 100 * (i % 150), i % 400, 300000.0 + i,
          5600000.0 + i, 0.1 * (i % 40));
    }
    text += "\n]\n";
    std::ofstream(out->dir.path() / "quakes.json", std::ios::binary) << text;
    out->bytes = text.size();
    return out;
  }();
  return *w;
}

namespace fresh = oxa::testing::bench;

void read_catalogue(benchmark::State& state, bool through_factory) {
  const oxa::parsers::sax_quake::SaxQuakeParser reader;
  const fresh::FactoryReader factory(oxa::parsers::FileFormat::SAXQUAKE);
  const Written& written = fixture();  // written before the clock starts
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = through_factory ? factory.read(written.dir.path(), "quakes.json", sink)
                             : reader.parse(written.dir.path(), "quakes.json", sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written.bytes));
  state.SetLabel(std::string(through_factory ? "the parser factory's reader (in process)" : "the reader") +
                 ": open+parse into a discarding sink per pass, warm cache, 1 thread");
}

void BM_EarthquakeCatalogue(benchmark::State& state) { read_catalogue(state, false); }
void BM_EarthquakeCatalogue_Factory(benchmark::State& state) { read_catalogue(state, true); }

BENCHMARK(BM_EarthquakeCatalogue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EarthquakeCatalogue_Factory)->Unit(benchmark::kMillisecond);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "an earthquake catalogue of " + std::to_string(kEvents) + " events",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase&) {
                          return std::make_unique<oxa::parsers::sax_quake::SaxQuakeParser>();
                        }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, 1 thread",
                           [](const fresh::FreshCase&) {
                             return fresh::FactoryRequest{oxa::parsers::FileFormat::SAXQUAKE};
                           })});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  const int rc = fresh::settle_print_and_run(table(),
                                             {{"quakes.json", fixture().dir.path() / "quakes.json"}}, argc, argv);
  // The fixture lives to the end and is never destroyed: its folder goes here.
  std::filesystem::remove_all(fixture().dir.path());
  return rc;
}
