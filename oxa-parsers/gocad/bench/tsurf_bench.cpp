// A generated TSurf of about 200 MB (1.5 million vertices with two
// properties, 3 million triangles) read into a sink that keeps nothing,
// beside a plain read of the same bytes from the page cache. The file is
// written once into a temporary folder, removed at the end. The reader also
// as the parser factory builds it (the same reader, in process).
//
// fresh_process, printed first: the first read in a new process of the
// reader, of the parser factory's reader (the same, in process) and of a
// plain read of the file, OXA_BENCH_ROUNDS rounds (5; 0 leaves it out). The
// cases after it are the later reads of a warm process; the files are
// written, dropped from the page cache and read back in before any timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "oxa/parsers/gocad/gocad_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace {

namespace fs = std::filesystem;

// 1225 x 1225 vertices, about 1.5 million; OXA_BENCH_GOCAD_SIDE sets a
// smaller side for instruction counts under callgrind.
long side() {
  static const long value = [] {
    const char* text = std::getenv("OXA_BENCH_GOCAD_SIDE");
    const long n = text ? std::atol(text) : 0;
    return n > 1 ? n : 1225L;
  }();
  return value;
}
constexpr long kFirst = 10'000'000;  // vertex numbers of eight digits
constexpr const char* kName = "surface.ts";

struct Fixture {
  fs::path dir;
  std::uint64_t size = 0;

  Fixture() {
    char pattern[] = "/tmp/gocad_benchXXXXXX";
    dir = mkdtemp(pattern);
    std::FILE* f = std::fopen((dir / kName).c_str(), "wb");
    std::vector<char> io(1 << 20);
    std::setvbuf(f, io.data(), _IOFBF, io.size());
    std::fputs("GOCAD TSurf 1\nHEADER {\nname:bench\n}\nZPOSITIVE Depth\n"
               "PROPERTIES porosity facies\nESIZES 1 1\nNO_DATA_VALUES -99999 -99999\nTFACE\n",
               f);
    const long width = side();
    for (long j = 0; j < width; ++j)
      for (long i = 0; i < width; ++i) {
        const long n = kFirst + j * width + i;
        std::fprintf(f, "PVRTX %ld %.8f %.8f %.8f %.6f %ld\n", n, 450000.0 + i * 12.5, 6700000.0 + j * 12.5,
                     1500.0 + 0.01 * static_cast<double>((i * 7 + j * 13) % 1000), 0.001 * static_cast<double>(n % 397),
                     n % 11);
      }
    for (long j = 0; j + 1 < width; ++j)
      for (long i = 0; i + 1 < width; ++i) {
        const long a = kFirst + j * width + i;
        std::fprintf(f, "TRGL %ld %ld %ld\nTRGL %ld %ld %ld\n", a, a + 1, a + width, a + 1, a + width + 1, a + width);
      }
    std::fputs("END\n", f);
    std::fclose(f);
    size = fs::file_size(dir / kName);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::unique_ptr<Fixture> the_fixture;

Fixture& fixture() {
  if (!the_fixture) the_fixture = std::make_unique<Fixture>();
  return *the_fixture;
}

void BM_PageCacheRead(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int fd = ::open((f.dir / kName).c_str(), O_RDONLY);
    std::uint64_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(got);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.SetLabel("open+read of the file in 1 MiB blocks per pass, warm cache, 1 thread");
}

namespace fresh = oxa::testing::bench;

void read_tsurf(benchmark::State& state, bool through_factory) {
  Fixture& f = fixture();
  oxa::parsers::gocad::GocadParser reader;
  const fresh::FactoryReader factory(oxa::parsers::FileFormat::GOCAD);
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto done = through_factory ? factory.read(f.dir, kName, sink) : reader.parse(f.dir, kName, sink);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    state.counters["vertices"] = static_cast<double>(sink.counts().vertices);
    state.counters["triangles"] = static_cast<double>(sink.counts().primitives);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.SetLabel(std::string(through_factory ? "the parser factory's reader (in process)" : "ours") +
                 ": open+parse into a discarding sink per pass, warm cache (the file read before), 1 thread");
}

void BM_TsurfIntoDiscardingSink(benchmark::State& state) { read_tsurf(state, false); }
void BM_TsurfFactory(benchmark::State& state) { read_tsurf(state, true); }

BENCHMARK(BM_PageCacheRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TsurfIntoDiscardingSink)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TsurfFactory)->Unit(benchmark::kMillisecond)->Iterations(2);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a TSurf of " + std::to_string(side() * side()) + " vertices with two properties",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase&) { return std::make_unique<oxa::parsers::gocad::GocadParser>(); }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, 1 thread",
                           [](const fresh::FreshCase&) { return fresh::FactoryRequest{oxa::parsers::FileFormat::GOCAD}; }),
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
  const int rc = fresh::settle_print_and_run(table(), {{kName, fixture().dir / kName}}, argc, argv);
  the_fixture.reset();
  return rc;
}
