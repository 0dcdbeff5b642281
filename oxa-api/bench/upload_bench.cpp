// A large point set with four property columns uploaded to the OXA test
// server on loopback over TLS, through the upload side, the feature client
// and the engine: payload MB/s and this process's memory during the upload,
// sampled every 5 ms. The servers run in processes of their own, so the
// memory is the client's alone: resident set (VmRSS) and anonymous memory
// (RssAnon, what the upload allocates), at the start and at the peak.
// "sink:0" is the server that decodes and checks every item;
// "sink:1" only counts the bytes, so the client's own pace shows.
// "zstd:1" has the server ask for zstd compression (to the byte sink only:
// the decoding server, on gRPC C++, knows no zstd), so the compressed rate
// and peak show beside the uncompressed ones of the same run.
//
// "field:0" uploads synthetic values that compress unusually well (counters,
// small integers); "field:1" uploads values of the field's own kind: full-
// mantissa coordinates around a UTM origin, noisy depths, band-limited random
// float32 amplitudes, so that the zstd rate beside the uncompressed one of
// the same values shows what compression gives on real data.
//
// OXA_BENCH_POINTS sets the number of points (default 22,000,000: about 1 GB
// of coordinates and values).
//
// VoxetToTestServer pushes float values into a voxet through the readers'
// upload sink in runs of one trace (1000 values), as the grid readers do, to
// the byte sink: "scale:1" sends 1 GB of values (OXA_BENCH_VOXET_MB),
// "scale:2" twice that and "scale:4" four times, so that a peak that does not
// grow with the size shows; "field:1" sends band-limited random amplitudes
// in place of the smooth ramp.
//
// Every case: one upload per iteration, the values made while uploading
// (the same way with and without zstd), the client in this process and the
// server in its own, TLS on loopback.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <optional>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/feature_api/upload.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/upload_sink.hpp"
#include "oxa/api/bench/memory.hpp"
#include "oxa/api/bench/test_server.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"

namespace {

namespace api = oxa::api;
namespace sg = oxa::network::sending_geometry;
namespace geo = oxa::geometry;

constexpr std::size_t kPayloadPerPoint = 24 + 8 + 4 + 8 + 1;

using oxa::api::bench::Memory;

std::size_t point_count() {
  if (const char* v = std::getenv("OXA_BENCH_POINTS")) return std::strtoull(v, nullptr, 10);
  return 22'000'000;
}

// Made in main before any thread starts.
enum ServerKind { kDecoding = 0, kSink = 1, kSinkZstd = 2 };
std::unique_ptr<oxa::api::bench::ServerProcess> g_servers[3];

// Values of the field's own kind, cheap to make so that making them does
// not hide the upload: a small fast generator and a resonant filter over its
// noise, which gives the band-limited look of seismic amplitudes.
class FieldValues {
 public:
  explicit FieldValues(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Uniform in [0, 1), all 53 bits random.
  double uniform() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }
  float amplitude() {
    const double y = 1.6 * y1_ - 0.8 * y2_ + (uniform() - 0.5) * 200.0;
    y2_ = y1_;
    y1_ = y;
    return static_cast<float>(y);
  }

 private:
  std::uint64_t state_;
  double y1_ = 0, y2_ = 0;
};

oxa::helper::Result<sg::UploadCollection> fill(sg::UploadSink sink, std::size_t points, bool field) {
  sg::PropertyDeclarations d;
  d.push_back({geo::FeaturePropertyKind::Vertex, sg::UploadProperty::new_float64("depth")});
  d.push_back({geo::FeaturePropertyKind::Vertex, sg::UploadProperty::new_float32("amplitude")});
  d.push_back({geo::FeaturePropertyKind::Vertex, sg::UploadProperty::new_int64("trace")});
  d.push_back({geo::FeaturePropertyKind::Vertex, sg::UploadProperty::new_bool("picked")});
  auto c = sg::start_geometry_upload(sink, geo::GeometryDescription{"bench", {}, {}}, std::move(d));
  if (!c) return c;
  auto s = c->create_pointset({});
  if (!s) return std::unexpected(s.error());
  auto& props = (*s)->properties();
  FieldValues random(points);
  for (std::size_t i = 0; i < points; ++i) {
    const double x = static_cast<double>(i);
    geo::Point at{x, x * 0.5, -x};
    double depth = x;
    std::optional<float> amplitude = i % 7 ? std::optional<float>(float(x)) : std::nullopt;
    std::int64_t trace = std::int64_t(i);
    bool picked = i % 2 == 0;
    if (field) {
      at = {512000.0 + 20000.0 * random.uniform(), 6843000.0 + 20000.0 * random.uniform(),
            -1500.0 - 800.0 * random.uniform()};
      depth = -at.z + random.uniform();
      amplitude = i % 97 ? std::optional<float>(random.amplitude()) : std::nullopt;
      trace = std::int64_t(i / 1000);
      picked = random.uniform() < 0.1;
    }
    if (auto r = (*s)->push_vertex(at); !r) return std::unexpected(r.error());
    if (auto r = props[0].property.push_float64(depth).wait(); !r) return std::unexpected(r.error());
    if (auto r = props[1].property.push_float32(amplitude).wait(); !r) return std::unexpected(r.error());
    if (auto r = props[2].property.push_int64(trace).wait(); !r) return std::unexpected(r.error());
    if (auto r = props[3].property.push_bool(picked).wait(); !r) return std::unexpected(r.error());
  }
  return c;
}

// Runs the upload once per iteration while sampling the memory every 5 ms;
// the memory at the start and its peak, or nothing after an error.
std::optional<std::pair<Memory, Memory>> measured_uploads(benchmark::State& state, ServerKind kind,
                                                          std::vector<std::optional<std::int64_t>> ids,
                                                          const sg::ParseIntoSink& fill_sink) {
  auto clients = api::connect(g_servers[kind]->settings);
  if (!clients) {
    state.SkipWithError(clients.error().format().c_str());
    return std::nullopt;
  }
  auto client = std::make_shared<api::FeatureUploadClient>(clients->internal.feature);
  Memory before, peak;
  for (auto _ : state) {
    oxa::api::bench::MemoryPeak memory;
    before = memory.start();
    sg::HeaderContext header;
    header.name = "bench";
    header.feature_class_id = 3;
    auto result = sg::upload_feature(client, ids, header, fill_sink);
    const Memory high = memory.peak();
    if (!result) {
      state.SkipWithError(result.error().format().c_str());
      return std::nullopt;
    }
    peak.rss_kib = std::max(peak.rss_kib, high.rss_kib);
    peak.anon_kib = std::max(peak.anon_kib, high.anon_kib);
  }
  return std::pair(before, peak);
}

void report_memory(benchmark::State& state, const Memory& before, const Memory& peak) {
  state.counters["rss_before_MiB"] = double(before.rss_kib) / 1024.0;
  state.counters["rss_peak_MiB"] = double(peak.rss_kib) / 1024.0;
  state.counters["anon_before_MiB"] = double(before.anon_kib) / 1024.0;
  state.counters["anon_peak_MiB"] = double(peak.anon_kib) / 1024.0;
}

void PointSetToTestServer(benchmark::State& state) {
  const ServerKind server = state.range(1) ? kSinkZstd : state.range(0) ? kSink : kDecoding;
  const bool field = state.range(2) != 0;
  const std::size_t points = point_count();
  const auto memory = measured_uploads(state, server, {1, 2, 3, 4},
                                       [&](sg::UploadSink sink) { return fill(std::move(sink), points, field); });
  if (!memory) return;
  const auto [before, peak] = *memory;
  const double payload = double(points * kPayloadPerPoint) * double(state.iterations());
  state.counters["payload_MB_per_s"] = benchmark::Counter(payload / 1e6, benchmark::Counter::kIsRate);
  state.counters["points_per_s"] = benchmark::Counter(double(points) * double(state.iterations()), benchmark::Counter::kIsRate);
  report_memory(state, before, peak);
  state.SetLabel(std::string(field ? "field values" : "synthetic values") +
                 (server == kDecoding ? ", server decodes every item" : ", server counts bytes") +
                 (server == kSinkZstd ? ", zstd" : ", uncompressed") + ", one upload per iteration");
}
BENCHMARK(PointSetToTestServer)
    ->ArgNames({"sink", "zstd", "field"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

std::size_t voxet_bytes() {
  if (const char* v = std::getenv("OXA_BENCH_VOXET_MB")) return std::strtoull(v, nullptr, 10) << 20;
  return std::size_t{1} << 30;
}

// A voxet of ni x nj traces of 1000 samples holding `bytes` of float values.
oxa::helper::Result<sg::UploadCollection> fill_voxet(sg::UploadSink sink, std::size_t bytes, bool field) {
  constexpr std::int64_t kSamples = 1000;
  const auto traces = static_cast<std::int64_t>(bytes / sizeof(float) / kSamples);
  const std::int64_t ni = 1000;
  const std::int64_t nj = std::max<std::int64_t>(1, traces / ni);
  oxa::parsers::UploadGeometrySink out(std::move(sink));
  geo::GeometryProperties properties;
  properties.push_back({geo::FeaturePropertyKind::Vertex, geo::BufferedProperty::new_float32("amplitude")});
  auto collection = out.start_geometry(geo::SegyDescription{"bench", {}, {}, 1}, std::move(properties));
  if (!collection) return std::unexpected(collection.error());
  auto axes = geo::GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  auto voxet = (*collection)->create_segy3d({{0, 0, 0}, {ni, nj, kSamples}}, *axes, std::nullopt, {}, std::nullopt);
  if (!voxet) return std::unexpected(voxet.error());
  std::vector<float> trace(kSamples);
  FieldValues random(static_cast<std::uint64_t>(ni * nj));
  for (std::int64_t t = 0; t < ni * nj; ++t) {
    for (std::int64_t k = 0; k < kSamples; ++k)
      trace[static_cast<std::size_t>(k)] = field ? random.amplitude() : static_cast<float>(t + k);
    auto pushed = (*voxet)->push_property_values(0, geo::ValueRun(std::span<const float>(trace)));
    if (!pushed) return std::unexpected(pushed.error());
  }
  return std::move(out).take();
}

void VoxetToTestServer(benchmark::State& state) {
  const std::size_t bytes = voxet_bytes() * static_cast<std::size_t>(state.range(0));
  const bool field = state.range(2) != 0;
  const auto memory = measured_uploads(state, state.range(1) ? kSinkZstd : kSink, {1},
                                       [&](sg::UploadSink s) { return fill_voxet(std::move(s), bytes, field); });
  if (!memory) return;
  const auto [before, peak] = *memory;
  state.counters["payload_GB_per_s"] =
      benchmark::Counter(double(bytes) * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
  report_memory(state, before, peak);
  state.SetLabel(std::string(field ? "band-limited random amplitudes" : "smooth ramp") + ", server counts bytes" +
                 (state.range(1) ? ", zstd" : ", uncompressed") + ", one upload per iteration");
}
BENCHMARK(VoxetToTestServer)
    ->ArgNames({"scale", "zstd", "field"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}, {0}})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_servers[kDecoding] = std::make_unique<oxa::api::bench::ServerProcess>(false);
  g_servers[kSink] = std::make_unique<oxa::api::bench::ServerProcess>(true);
  g_servers[kSinkZstd] = std::make_unique<oxa::api::bench::ServerProcess>(true, true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
