// A SEG-Y volume of about 1 GB (OXA_BENCH_SEGY_MB, 1000 IEEE samples per
// trace) read four ways in one run: the file read through the page cache into
// a reused buffer, the file library's raw decode of every trace, the grid
// reader into a sink that keeps nothing, and the grid reader uploading to the
// OXA test server on loopback over TLS ("sink:1" counts bytes only, "sink:0"
// decodes and checks every item; the server runs in a process of its own).
// MB/s of file bytes; peak memory as
// resident set (VmRSS, which includes the mapped file's pages) and as
// anonymous memory (RssAnon: what the reader and the upload allocate).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "nubo/segy/read_data.hpp"
#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/feature_api/upload.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/segy/readers.hpp"
#include "oxa/api/bench/memory.hpp"
#include "oxa/api/bench/test_server.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace {

namespace api = oxa::api;
namespace sg = oxa::network::sending_geometry;
namespace segy = oxa::parsers::segy;

constexpr std::size_t kSamples = 1000;
constexpr std::size_t kTraceBytes = 240 + 4 * kSamples;

void put(char* p, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<char>((v >> (8 * (width - 1 - i))) & 0xFF);
}

struct Volume {
  oxa::testing::TempDir dir;
  std::size_t bytes = 0;
  int crosslines = 0;
  int inlines = 0;
  Volume() {
    std::size_t mb = 1024;
    if (const char* v = std::getenv("OXA_BENCH_SEGY_MB")) mb = std::strtoull(v, nullptr, 10);
    const std::size_t traces = (mb << 20) / kTraceBytes;
    crosslines = 500;
    inlines = static_cast<int>((traces + 499) / 500);
    std::ofstream out(dir.path() / "volume.sgy", std::ios::binary);
    std::vector<char> head(3600, ' ');
    std::fill(head.begin() + 3200, head.end(), 0);
    put(&head[3216], 4000, 2);
    put(&head[3220], kSamples, 2);
    put(&head[3224], 5, 2);
    put(&head[3254], 1, 2);
    head[3500] = 1;
    put(&head[3502], 1, 2);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    std::vector<char> trace(kTraceBytes, 0);
    for (int il = 0; il < inlines; ++il) {
      for (int xl = 0; xl < crosslines; ++xl) {
        std::fill(trace.begin(), trace.begin() + 240, 0);
        put(&trace[70], static_cast<std::uint16_t>(-10), 2);
        put(&trace[114], kSamples, 2);
        put(&trace[116], 4000, 2);
        put(&trace[180], static_cast<std::uint32_t>(10 * (1000 + 25 * xl)), 4);
        put(&trace[184], static_cast<std::uint32_t>(10 * (2000 + 25 * il)), 4);
        put(&trace[188], static_cast<std::uint32_t>(il + 1), 4);
        put(&trace[192], static_cast<std::uint32_t>(xl + 1), 4);
        for (std::size_t s = 0; s < kSamples; ++s) {
          const float v = static_cast<float>((il + xl + static_cast<int>(s)) % 251) - 125.0f;
          std::uint32_t bits;
          std::memcpy(&bits, &v, 4);
          put(&trace[240 + 4 * s], bits, 4);
        }
        out.write(trace.data(), static_cast<std::streamsize>(trace.size()));
      }
    }
    bytes = 3600 + static_cast<std::size_t>(inlines) * static_cast<std::size_t>(crosslines) * kTraceBytes;
    out.close();
    // The benchmarks read a file at rest, not one the system is still writing back.
    if (const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  std::filesystem::path path() const { return dir.path() / "volume.sgy"; }
};

Volume& volume() {
  static Volume v;
  return v;
}

// Samples VmRSS and RssAnon while `run` works.
template <class F>
void measured(benchmark::State& state, F&& run) {
  std::size_t peak_rss = 0, peak_anon = 0;
  for (auto _ : state) {
    oxa::api::bench::MemoryPeak memory;
    const bool ok = run();
    const oxa::api::bench::Memory high = memory.peak();
    if (!ok) return;
    peak_rss = std::max(peak_rss, high.rss_kib);
    peak_anon = std::max(peak_anon, high.anon_kib);
  }
  state.counters["file_MB_per_s"] =
      benchmark::Counter(double(volume().bytes) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = double(peak_rss) / 1024.0;
  state.counters["peak_anon_MiB"] = double(peak_anon) / 1024.0;
}

void PageCacheRead(benchmark::State& state) {
  const auto path = volume().path();
  std::vector<char> buffer(8 << 20);
  measured(state, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t sum = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) sum += static_cast<unsigned char>(buffer[0]);
    ::close(fd);
    benchmark::DoNotOptimize(sum);
    return true;
  });
}

void RawDecode(benchmark::State& state) {
  const auto path = volume().path();
  measured(state, [&] {
    auto file = nubo::segy::SegyFile::open_path(path, nubo::segy::SegySettings{});
    if (!file) {
      state.SkipWithError(nubo::segy::display(file.error()).c_str());
      return false;
    }
    std::vector<float> samples;
    double sum = 0;
    for (const auto& t : file->traces) {
      if (!nubo::segy::read_trace_data_into(*file, t, samples)) return false;
      sum += samples[0];
    }
    benchmark::DoNotOptimize(sum);
    return true;
  });
}

void GridReaderDiscarding(benchmark::State& state) {
  const auto path = volume().path();
  segy::SEGYParser reader;
  reader.segy_settings.z_axis_type = oxa::parsers::ZAxisKind::Temporal;
  measured(state, [&] {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto read = reader.parse(path.parent_path(), "volume.sgy", sink);
    if (!read) {
      state.SkipWithError(read.error().format().c_str());
      return false;
    }
    benchmark::DoNotOptimize(sink.counts().values);
    return true;
  });
}

// Made in main before any thread starts.
std::unique_ptr<oxa::api::bench::ServerProcess> g_servers[2];  // decoding, counting

void GridReaderToTestServer(benchmark::State& state) {
  oxa::api::bench::ServerProcess& server = *g_servers[state.range(0) ? 1 : 0];
  const auto path = volume().path();
  auto clients = api::connect(server.settings);
  if (!clients) {
    state.SkipWithError(clients.error().format().c_str());
    return;
  }
  auto client = std::make_shared<api::FeatureUploadClient>(clients->internal.feature);
  segy::SEGYParser reader;
  reader.segy_settings.z_axis_type = oxa::parsers::ZAxisKind::Temporal;
  const oxa::parsers::UploadParser& upload_form = reader;
  measured(state, [&] {
    sg::HeaderContext header;
    header.name = "volume.sgy";
    header.feature_class_id = 3;
    auto result = sg::upload_feature(client, {1}, header, [&](sg::UploadSink sink) {
      return upload_form.parse_file(path.parent_path(), "volume.sgy", std::move(sink)).wait();
    });
    if (!result) {
      state.SkipWithError(result.error().format().c_str());
      return false;
    }
    return true;
  });
}

// CPU time is the whole process's, so that the grid reader's decoding threads
// count: on a busy machine it shows the work done when wall time cannot.
BENCHMARK(PageCacheRead)->Iterations(1)->Repetitions(2)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(RawDecode)->Iterations(1)->Repetitions(2)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(GridReaderDiscarding)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kSecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(GridReaderToTestServer)
    ->ArgName("sink")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_servers[0] = std::make_unique<oxa::api::bench::ServerProcess>(false);
  g_servers[1] = std::make_unique<oxa::api::bench::ServerProcess>(true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
