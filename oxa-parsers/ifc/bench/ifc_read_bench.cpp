// A generated IFC 4 file of about 200 MB, building element proxies each with
// a placed triangulated face set, read into a sink that drops everything,
// beside a plain read of the same file from the page cache in the same run.
// Both report MB/s. The file lives in a temporary folder removed at the end.
// The reader also as the parser factory builds it (the same reader, in
// process, asked for a TIN as a TIN feature class asks).
//
// fresh_process, printed first: the first read in a new process of the
// reader, of the factory's reader and of a plain read of the file,
// OXA_BENCH_ROUNDS rounds (5; 0 leaves it out). The cases after it are the
// later reads of a warm process; the file is written, dropped from the page
// cache and read back in before any timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "oxa/parsers/ifc/ifc_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kTargetBytes = 200ull * 1000 * 1000;
constexpr int kGrid = 8;  // points per side of each proxy's surface

struct File {
  oxa::testing::TempDir dir{"oxa-ifc-bench-"};
  fs::path path = dir.path() / "proxies.ifc";
  std::uintmax_t bytes = 0;

  File() {
    std::ofstream out(path, std::ios::binary);
    out << "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [Any]'),'2;1');\n"
           "FILE_NAME('proxies.ifc','2024-01-01T00:00:00',(''),(''),'bench','bench','');\n"
           "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
           "#1=IFCPROJECT('0001',#5,'Bench',$,$,'Proxies',$,(#2),#3);\n"
           "#3=IFCUNITASSIGNMENT((#4));\n#4=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n";
    std::string buffer;
    std::int64_t id = 10;
    for (int proxy = 0; static_cast<std::uintmax_t>(out.tellp()) < kTargetBytes; ++proxy) {
      buffer.clear();
      const std::int64_t point = id, axes = id + 1, placement = id + 2, element = id + 3, shape = id + 4,
                         rep = id + 5, faces = id + 6, coords = id + 7;
      id += 8;
      fmt::format_to(std::back_inserter(buffer), "#{}=IFCCARTESIANPOINT(({}.,{}.,0.));\n", point, proxy % 1000,
                     proxy / 1000);
      fmt::format_to(std::back_inserter(buffer), "#{}=IFCAXIS2PLACEMENT3D(#{},$,$);\n", axes, point);
      fmt::format_to(std::back_inserter(buffer), "#{}=IFCLOCALPLACEMENT($,#{});\n", placement, axes);
      fmt::format_to(std::back_inserter(buffer), "#{}=IFCBUILDINGELEMENTPROXY('g{}',#5,'Block',$,$,#{},#{},$,$);\n",
                     element, proxy, placement, shape);
      fmt::format_to(std::back_inserter(buffer), "#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n", shape, rep);
      fmt::format_to(std::back_inserter(buffer), "#{}=IFCSHAPEREPRESENTATION(#2,'Body','Tessellation',(#{}));\n", rep,
                     faces);
      fmt::format_to(std::back_inserter(buffer), "#{}=IFCTRIANGULATEDFACESET(#{},$,.T.,(", faces, coords);
      for (int j = 0; j + 1 < kGrid; ++j) {
        for (int i = 0; i + 1 < kGrid; ++i) {
          const int a = j * kGrid + i + 1;
          fmt::format_to(std::back_inserter(buffer), "{}({},{},{}),({},{},{})", (i || j) ? "," : "", a, a + 1,
                         a + kGrid, a + 1, a + kGrid + 1, a + kGrid);
        }
      }
      buffer += "),$);\n";
      fmt::format_to(std::back_inserter(buffer), "#{}=IFCCARTESIANPOINTLIST3D((", coords);
      for (int j = 0; j < kGrid; ++j) {
        for (int i = 0; i < kGrid; ++i) {
          fmt::format_to(std::back_inserter(buffer), "{}({:.3f},{:.3f},{:.3f})", (i || j) ? "," : "", i * 0.125,
                         j * 0.125, 0.001 * ((i * 7 + j * 13 + proxy) % 1000));
        }
      }
      buffer += "));\n";
      out << buffer;
    }
    out << "ENDSEC;\nEND-ISO-10303-21;\n";
    out.close();
    bytes = fs::file_size(path);
  }
};

const File& file() {
  static const File f;
  return f;
}

void BM_PageCacheRead(benchmark::State& state) {
  const File& f = file();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    std::FILE* in = std::fopen(f.path.c_str(), "rb");
    std::size_t total = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) total += n;
    std::fclose(in);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.SetLabel("fopen+fread of the file in 1 MiB blocks per pass, warm cache, 1 thread");
}

namespace fresh = oxa::testing::bench;

fresh::FactoryRequest factory_request() {
  oxa::parsers::FileParsingOptions options;
  options.fc_geometry_type = oxa::network::FeatureType::Tin;
  return {oxa::parsers::FileFormat::IFC, options};
}

void read_proxies(benchmark::State& state, bool through_factory) {
  const File& f = file();
  const oxa::parsers::ifc::IfcParser parser({}, oxa::parsers::GeometryType::Tin);
  const fresh::FactoryReader factory(factory_request());
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = through_factory ? factory.read(f.dir.path(), "proxies.ifc", sink)
                             : parser.parse(f.dir.path(), "proxies.ifc", sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.SetLabel(std::string(through_factory ? "the parser factory's reader (in process)" : "ours") +
                 ": open+parse into a discarding sink per pass, warm cache (the file read before), 1 thread");
}

void BM_IfcProxies(benchmark::State& state) { read_proxies(state, false); }
void BM_IfcProxiesFactory(benchmark::State& state) { read_proxies(state, true); }

BENCHMARK(BM_PageCacheRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IfcProxies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_IfcProxiesFactory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "an IFC 4 file of about 200 MB of building element proxies with triangulated face sets",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase&) {
                          return std::make_unique<oxa::parsers::ifc::IfcParser>(oxa::parsers::IfcPeuckerParams{},
                                                                                oxa::parsers::GeometryType::Tin);
                        }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, 1 thread",
                           [](const fresh::FreshCase&) { return factory_request(); }),
       {"plain_read", "open+read(2) of the file in 4 MiB blocks, 1 thread",
        [](const fresh::FreshCase& c) {
          fresh::read_through(c.file);
          return true;
        },
        {}, {}}});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  fresh::settle_in_page_cache(file().dir.path());
  if (const int rounds = fresh::fresh_rounds(); rounds > 0) table().print({{"proxies.ifc", file().path}}, rounds);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
