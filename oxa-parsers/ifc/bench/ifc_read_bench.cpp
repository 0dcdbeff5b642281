// A generated IFC 4 file of about 200 MB, building element proxies each with
// a placed triangulated face set, read into a sink that drops everything,
// beside a plain read of the same file from the page cache in the same run.
// Both report MB/s. The file lives in a temporary folder removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "oxa/parsers/ifc/ifc_parser.hpp"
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

void BM_IfcProxies(benchmark::State& state) {
  const File& f = file();
  const oxa::parsers::ifc::IfcParser parser({}, oxa::parsers::GeometryType::Tin);
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = parser.parse(f.dir.path(), "proxies.ifc", sink);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.SetLabel("ours: open+parse into a discarding sink per pass, file written before timing (warm cache)");
}

BENCHMARK(BM_PageCacheRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IfcProxies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
