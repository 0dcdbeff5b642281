// Throughput of the SFS reader on a generated file: a line set and a
// triangle net with a property file, in vertices per second and bytes per
// second of geometry text, also as the parser factory builds them (the same
// readers, in process).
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
#include <optional>

#include "oxa/parsers/sfs/sfs_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

namespace sfs = oxa::parsers::sfs;
constexpr int kVertices = 200'000;

struct Written {
  oxa::testing::TempDir dir;
  std::uintmax_t lines_bytes = 0;
  std::uintmax_t net_bytes = 0;
};

const Written& fixture() {
  static const Written* w = [] {
    auto* out = new Written;
    std::string lines = "multilinestring z (";
    std::string net = "trianglenet z ((";
    std::string values = "depth;id\nfloat;int\n(";
    for (int i = 0; i < kVertices; ++i) {
      if (i % 100 == 0) lines += i == 0 ? "(" : "), (";
      else lines += ", ";
      lines += fmt::format("{} {} {}", 1000.25 + i, -0.5 * i, i % 97);
      net += fmt::format("{}{} {} {}", i == 0 ? "" : ", ", i % 1000, i / 1000, 0.125 * (i % 13));
      values += fmt::format("{}{};{}", i == 0 ? "" : ";\n", 0.75 * i, i);
    }
    lines += "))";
    net += ")";
    for (int i = 0; i + 1001 < kVertices; i += 1)
      if (i % 1000 != 999) net += fmt::format(", {} {} {}", i, i + 1, i + 1000);
    net += ")";
    values += ")";
    std::ofstream(out->dir.path() / "lines.sfs") << lines;
    std::ofstream(out->dir.path() / "lines_property.sfs") << values;
    std::ofstream(out->dir.path() / "net.sfsp") << net;
    std::ofstream(out->dir.path() / "net_property.sfsp") << values;
    out->lines_bytes = lines.size();
    out->net_bytes = net.size();
    return out;
  }();
  return *w;
}

namespace fresh = oxa::testing::bench;

template <class Reader>
void run(benchmark::State& state, const char* file, std::uintmax_t bytes,
         std::optional<oxa::parsers::FileFormat> factory = std::nullopt) {
  const Reader reader;
  const fresh::FactoryReader through(factory.value_or(oxa::parsers::FileFormat::SFS));
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = factory ? through.read(fixture().dir.path(), file, sink) : reader.parse(fixture().dir.path(), file, sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.SetItemsProcessed(state.iterations() * kVertices);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(std::string(factory ? "the parser factory's reader (in process)" : "the reader") +
                 ": open+parse with the property file into a discarding sink per pass, warm cache, 1 thread");
}

void BM_SfsLines(benchmark::State& state) { run<sfs::SfsParser>(state, "lines.sfs", fixture().lines_bytes); }
void BM_SfsplusTriangleNet(benchmark::State& state) {
  run<sfs::SfsPlusParser>(state, "net.sfsp", fixture().net_bytes);
}

void BM_SfsLines_Factory(benchmark::State& state) {
  run<sfs::SfsParser>(state, "lines.sfs", fixture().lines_bytes, oxa::parsers::FileFormat::SFS);
}
void BM_SfsplusTriangleNet_Factory(benchmark::State& state) {
  run<sfs::SfsPlusParser>(state, "net.sfsp", fixture().net_bytes, oxa::parsers::FileFormat::SFSPLUS);
}

BENCHMARK(BM_SfsLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SfsplusTriangleNet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SfsLines_Factory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SfsplusTriangleNet_Factory)->Unit(benchmark::kMillisecond);

bool is_net(const fresh::FreshCase& c) { return c.file.extension() == ".sfsp"; }

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "an SFS line set and an SFS+ triangle net of " + std::to_string(kVertices) + " vertices, each with a property file",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase& c) -> std::unique_ptr<oxa::parsers::SinkReader> {
                          if (is_net(c)) return std::make_unique<sfs::SfsPlusParser>();
                          return std::make_unique<sfs::SfsParser>();
                        }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, 1 thread",
                           [](const fresh::FreshCase& c) {
                             return fresh::FactoryRequest{is_net(c) ? oxa::parsers::FileFormat::SFSPLUS
                                                                    : oxa::parsers::FileFormat::SFS};
                           })});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  const int rc = fresh::settle_print_and_run(table(),
                                             {{"lines.sfs", fixture().dir.path() / "lines.sfs"},
                                              {"net.sfsp", fixture().dir.path() / "net.sfsp"}}, argc, argv);
  // The fixture lives to the end and is never destroyed: its folder goes here.
  std::filesystem::remove_all(fixture().dir.path());
  return rc;
}
