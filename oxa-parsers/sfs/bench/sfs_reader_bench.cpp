// Throughput of the SFS reader on a generated file: a line set and a
// triangle net with a property file, in vertices per second and bytes per
// second of geometry text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>

#include "oxa/parsers/sfs/sfs_parser.hpp"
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

template <class Reader>
void run(benchmark::State& state, const char* file, std::uintmax_t bytes) {
  const Reader reader;
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = reader.parse(fixture().dir.path(), file, sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.SetItemsProcessed(state.iterations() * kVertices);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_SfsLines(benchmark::State& state) { run<sfs::SfsParser>(state, "lines.sfs", fixture().lines_bytes); }
void BM_SfsplusTriangleNet(benchmark::State& state) {
  run<sfs::SfsPlusParser>(state, "net.sfsp", fixture().net_bytes);
}

BENCHMARK(BM_SfsLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SfsplusTriangleNet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
