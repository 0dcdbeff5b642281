// A generated voxet of 500 x 500 x 500 nodes with one big-endian float
// property file of 500 MB read into a sink that keeps nothing, beside a
// plain read of the same property file from the page cache. The files are
// written once into a temporary folder, removed at the end. The peak
// resident memory of the process is reported: the property file is
// streamed, never held whole. The reader also as the parser factory builds
// it (the same reader, in process).
//
// fresh_process, printed first: the first read in a new process of the
// reader, of the parser factory's reader (the same, in process) and of a
// plain read of the property file, OXA_BENCH_ROUNDS rounds (5; 0 leaves it
// out). The cases after it are the later reads of a warm process; the files
// are written, dropped from the page cache and read back in before any
// timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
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

constexpr long kSide = 500;
constexpr const char* kObject = "cube.vo";
constexpr const char* kProperty = "cube_amplitude@@";

struct Fixture {
  fs::path dir;
  std::uint64_t size = 0;

  Fixture() {
    char pattern[] = "/tmp/gocad_voxet_benchXXXXXX";
    dir = mkdtemp(pattern);
    std::FILE* o = std::fopen((dir / kObject).c_str(), "wb");
    std::fprintf(o,
                 "GOCAD Voxet 1\nHEADER {\nname:cube\n}\nAXIS_O 450000 6700000 0\nAXIS_U 5000 0 0\nAXIS_V 0 5000 0\n"
                 "AXIS_W 0 0 2000\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N %ld %ld %ld\n"
                 "PROPERTY 1 amplitude\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_NO_DATA_VALUE 1 -99999\n"
                 "PROP_FILE 1 %s\nEND\n",
                 kSide, kSide, kSide, kProperty);
    std::fclose(o);
    std::FILE* p = std::fopen((dir / kProperty).c_str(), "wb");
    std::vector<std::uint32_t> chunk(1 << 18);
    const std::uint64_t total = static_cast<std::uint64_t>(kSide) * kSide * kSide;
    for (std::uint64_t at = 0; at < total; at += chunk.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - at));
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t v = at + k;
        // Every 1000th value is the no-data value.
        const float f = v % 1000 == 7 ? -99999.0f : static_cast<float>(v % 4093) * 0.25f - 300.0f;
        chunk[k] = std::byteswap(std::bit_cast<std::uint32_t>(f));
      }
      std::fwrite(chunk.data(), 4, n, p);
    }
    std::fclose(p);
    size = fs::file_size(dir / kProperty);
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

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_PageCacheRead(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int fd = ::open((f.dir / kProperty).c_str(), O_RDONLY);
    std::uint64_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(got);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.SetLabel("open+read of the property file in 1 MiB blocks per pass, warm cache, 1 thread");
}

namespace fresh = oxa::testing::bench;

void read_voxet(benchmark::State& state, bool through_factory) {
  Fixture& f = fixture();
  oxa::parsers::gocad::GocadParser reader;
  const fresh::FactoryReader factory(oxa::parsers::FileFormat::GOCAD);
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto done = through_factory ? factory.read(f.dir, kObject, sink) : reader.parse(f.dir, kObject, sink);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    state.counters["values"] = static_cast<double>(sink.counts().values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.SetLabel(std::string(through_factory ? "the parser factory's reader (in process)" : "ours") +
                 ": open+parse header and property into a discarding sink per pass, warm cache (the files read "
                 "before), 1 thread");
}

void BM_VoxetIntoDiscardingSink(benchmark::State& state) { read_voxet(state, false); }
void BM_VoxetFactory(benchmark::State& state) { read_voxet(state, true); }

BENCHMARK(BM_PageCacheRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VoxetIntoDiscardingSink)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VoxetFactory)->Unit(benchmark::kMillisecond)->Iterations(3);

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a voxet of " + std::to_string(kSide) + "^3 nodes with a big-endian float property file",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase&) { return std::make_unique<oxa::parsers::gocad::GocadParser>(); }),
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, 1 thread",
                           [](const fresh::FreshCase&) { return fresh::FactoryRequest{oxa::parsers::FileFormat::GOCAD}; }),
       {"plain_read", "open+read(2) of the property file in 4 MiB blocks, 1 thread",
        [](const fresh::FreshCase& c) {
          fresh::read_through(c.file.parent_path() / kProperty);
          return true;
        },
        {}, {}}});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  const int rc = fresh::settle_print_and_run(table(), {{kObject, fixture().dir / kObject}}, argc, argv);
  the_fixture.reset();
  return rc;
}
