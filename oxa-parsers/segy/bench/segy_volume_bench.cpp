// A SEG-Y volume of about 1 GB (OXA_BENCH_SEGY_MB, 1000 IEEE samples per
// trace) read four ways in one run: the file read through the page cache into
// a reused buffer, the file library's raw decode of every trace, the grid
// reader into a sink that keeps nothing, and the grid reader uploading to the
// OXA test server on loopback over TLS ("sink:1" counts bytes only, "sink:0"
// decodes and checks every item; the server runs in a process of its own;
// "zstd:1" has the counting server ask for zstd compression). "field:0"
// holds small-integer amplitudes that compress unusually well, "field:1"
// band-limited random float amplitudes of the kind a survey records, so that
// the upload rate and the zstd rate beside the uncompressed one show on real
// values. Every case starts from a warm page cache (the files are written
// and synced before timing) and runs the same passes; its label says what it
// does. MB/s of file bytes; peak memory as
// resident set (VmRSS, which includes the mapped file's pages) and as
// anonymous memory (RssAnon: what the reader and the upload allocate).
// The grid reader also as the parser factory builds it (the same reader, in
// process, for a time axis).
//
// fresh_process, printed first: the first read of the small-integer volume
// in a new process by the grid reader, the factory's reader, the raw decode
// and a plain read, OXA_BENCH_ROUNDS rounds (5; 0 leaves it out). The cases
// after it are the later reads of a warm process; the files are written,
// dropped from the page cache and read back in before they are timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "nubo/segy/read_data.hpp"
#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/feature_api/upload.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/segy/segy_parser.hpp"
#include "oxa/api/bench/memory.hpp"
#include "oxa/api/bench/test_server.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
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

// Band-limited random amplitudes: a resonant filter over a fast generator's noise.
class FieldAmplitudes {
 public:
  explicit FieldAmplitudes(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  float next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const double noise = static_cast<double>(state_ >> 11) * 0x1.0p-53 - 0.5;
    const double y = 1.6 * y1_ - 0.8 * y2_ + 200.0 * noise;
    y2_ = y1_;
    y1_ = y;
    return static_cast<float>(y);
  }

 private:
  std::uint64_t state_;
  double y1_ = 0, y2_ = 0;
};

struct Volume {
  oxa::testing::TempDir dir;
  std::size_t bytes = 0;
  int crosslines = 0;
  int inlines = 0;
  explicit Volume(bool field) {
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
    FieldAmplitudes amplitudes(42);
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
          const float v =
              field ? amplitudes.next() : static_cast<float>((il + xl + static_cast<int>(s)) % 251) - 125.0f;
          std::uint32_t bits;
          std::memcpy(&bits, &v, 4);
          put(&trace[240 + 4 * s], bits, 4);
        }
        out.write(trace.data(), static_cast<std::streamsize>(trace.size()));
      }
    }
    bytes = 3600 + static_cast<std::size_t>(inlines) * static_cast<std::size_t>(crosslines) * kTraceBytes;
    out.close();
    // The benchmarks read a file at rest, in the page cache because it was
    // read, not one the system is still writing back.
    oxa::testing::bench::settle_in_page_cache(path());
  }
  std::filesystem::path path() const { return dir.path() / "volume.sgy"; }
};

Volume& volume(bool field = false) {
  static Volume synthetic(false);
  if (!field) return synthetic;
  static Volume recorded(true);
  return recorded;
}

// Samples VmRSS and RssAnon while `run` works.
template <class F>
void measured(benchmark::State& state, F&& run, bool field = false) {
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
      benchmark::Counter(double(volume(field).bytes) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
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
  state.SetLabel("open+read(2) of the file in 8 MiB blocks, warm cache, 1 thread");
}

// The file library alone: open, index and decode every trace; why it could
// not, in `why`.
bool raw_decode(const std::filesystem::path& path, std::string& why) {
  auto file = nubo::segy::SegyFile::open_path(path, nubo::segy::SegySettings{});
  if (!file) {
    why = nubo::segy::display(file.error());
    return false;
  }
  std::vector<float> samples;
  double sum = 0;
  for (const auto& t : file->traces) {
    if (!nubo::segy::read_trace_data_into(*file, t, samples)) {
      why = "a trace could not be read";
      return false;
    }
    sum += samples[0];
  }
  benchmark::DoNotOptimize(sum);
  return true;
}

void RawDecode(benchmark::State& state) {
  const auto path = volume().path();
  measured(state, [&] {
    std::string why;
    if (raw_decode(path, why)) return true;
    state.SkipWithError(why.c_str());
    return false;
  });
  state.SetLabel("open+index+decode every trace, warm cache, open on the library's threads, decode on 1 thread");
}

namespace fresh = oxa::testing::bench;

fresh::FactoryRequest factory_request() {
  return {oxa::parsers::FileFormat::SEGY, {}, oxa::parsers::ZAxisKind::Temporal};
}

void grid_reader(benchmark::State& state, bool through_factory) {
  const auto path = volume().path();
  segy::SEGYParser reader;
  reader.segy_settings.z_axis_type = oxa::parsers::ZAxisKind::Temporal;
  const fresh::FactoryReader factory(factory_request());
  measured(state, [&] {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto read = through_factory ? factory.read(path.parent_path(), "volume.sgy", sink)
                                : reader.parse(path.parent_path(), "volume.sgy", sink);
    if (!read) {
      state.SkipWithError(read.error().format().c_str());
      return false;
    }
    benchmark::DoNotOptimize(sink.counts().values);
    return true;
  });
  state.SetLabel(std::string(through_factory ? "the parser factory's grid reader (in process)" : "grid reader") +
                 " into a discarding sink, warm cache, the reader's own threads (a decoding thread, up to 4 workers)");
}

void GridReaderDiscarding(benchmark::State& state) { grid_reader(state, false); }
void GridReaderFactory(benchmark::State& state) { grid_reader(state, true); }

// Made in main before any thread starts.
std::unique_ptr<oxa::api::bench::ServerProcess> g_servers[3];  // decoding, counting, counting with zstd

void GridReaderToTestServer(benchmark::State& state) {
  const int kind = state.range(1) ? 2 : state.range(0) ? 1 : 0;
  oxa::api::bench::ServerProcess& server = *g_servers[kind];
  const bool field = state.range(2) != 0;
  const auto path = volume(field).path();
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
  }, field);
  state.SetLabel(std::string(field ? "band-limited random amplitudes" : "small-integer amplitudes") +
                 (kind == 0 ? ", server decodes every item" : ", server counts bytes") +
                 (kind == 2 ? ", zstd" : ", uncompressed") +
                 ", warm cache, one upload per iteration, the reader's own threads and the upload's");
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
BENCHMARK(GridReaderFactory)
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kSecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(GridReaderToTestServer)
    ->ArgNames({"sink", "zstd", "field"})
    ->Args({1, 0, 0})
    ->Args({0, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

bool raw_decode_pass(const fresh::FreshCase& c) {
  std::string why;
  return raw_decode(c.file, why);
}

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a SEG-Y volume of small-integer IEEE amplitudes, 1000 samples per trace",
      {fresh::ours_side("the grid reader into a discarding sink, its own threads (a decoding thread, up to 4 workers)",
                        [](const fresh::FreshCase&) {
                          auto reader = std::make_unique<segy::SEGYParser>();
                          reader->segy_settings.z_axis_type = oxa::parsers::ZAxisKind::Temporal;
                          return reader;
                        }),
       fresh::factory_side("construct_buffered_parser's grid reader (in process) into a discarding sink, the same threads",
                           [](const fresh::FreshCase&) { return factory_request(); }),
       {"raw_decode", "the file library: open+index+decode every trace, open on its threads, decode on 1",
        raw_decode_pass, {}, {}},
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
  if (const int rounds = fresh::fresh_rounds(); rounds > 0) table().print({{"volume.sgy", volume().path()}}, rounds);
  g_servers[0] = std::make_unique<oxa::api::bench::ServerProcess>(false);
  g_servers[1] = std::make_unique<oxa::api::bench::ServerProcess>(true);
  g_servers[2] = std::make_unique<oxa::api::bench::ServerProcess>(true, true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
