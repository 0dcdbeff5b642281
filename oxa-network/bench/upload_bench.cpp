// Pushes per second through the upload side into consumers that discard
// (after encoding, as the call would), and, when a server is given, a large
// point set with four property columns to it with the peak memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "oxa/network/sending_geometry/collection.hpp"

namespace {

using namespace oxa::network::sending_geometry;
namespace geometry = oxa::geometry;

// Takes every item; optionally encodes it as the call's body does, then drops it.
class DiscardingTask final : public CallTask {
 public:
  // The aborter is taken before the lambda moves `items` away. The thread starts in the body, not
  // in the initialiser list, so the members it reaches through `this` already exist.
  DiscardingTask(UploadReceiver items, bool encode) : aborter_(items.aborter()) {
    thread_ = std::thread([this, items = std::move(items), encode]() mutable {
      std::string scratch;
      for (;;) {
        std::optional<UploadItem> item;
        // Any status other than Item ends the thread, whether the stream finished or was aborted.
        if (items.recv(item) != UploadChannel::Status::Item) return;
        if (encode) {
          // Clearing keeps the capacity, so encoding does not pay for a new allocation per item.
          scratch.clear();
          append_encoded(*item, scratch);
          bytes_ += scratch.size();
        }
        recycle(std::move(*item));
      }
    });
  }
  // The thread is still joinable only if wait() was not called. Aborting first releases a thread
  // blocked in recv, which would otherwise hold up the join.
  ~DiscardingTask() override {
    if (thread_.joinable()) {
      aborter_.abort();
      thread_.join();
    }
  }
  // Blocks until the stream ends and may be called once, since a second join would throw.
  oxa::helper::Result<CreateFeatureReply> wait() override {
    thread_.join();
    CreateFeatureReply r;
    r.response.mutable_description()->set_id(1);
    return r;
  }
  void cancel() override { aborter_.abort(); }
  std::uint64_t bytes_ = 0;

 private:
  UploadChannel::Aborter aborter_;
  std::thread thread_;
};

class DiscardingClient final : public FeatureStreamClient {
 public:
  explicit DiscardingClient(bool encode) : encode_(encode) {}
  // Every call gets its own task and thread, so one client serves all iterations.
  CallHandle start_create_feature2(UploadReceiver items) const override {
    return std::make_unique<DiscardingTask>(std::move(items), encode_);
  }

 private:
  bool encode_;
};

// The order here fixes the indices props[0] to props[3] used in run_point_upload, so types and
// pushes must change together.
PropertyDeclarations four_columns() {
  PropertyDeclarations d;
  d.push_back({geometry::FeaturePropertyKind::Vertex, UploadProperty::new_float64("a")});
  d.push_back({geometry::FeaturePropertyKind::Vertex, UploadProperty::new_float32("b")});
  d.push_back({geometry::FeaturePropertyKind::Vertex, UploadProperty::new_int64("c")});
  d.push_back({geometry::FeaturePropertyKind::Vertex, UploadProperty::new_bool("d")});
  return d;
}

// One point set of `points` points, with or without the four columns.
void run_point_upload(std::shared_ptr<const FeatureStreamClient> client, std::size_t points, bool properties) {
  auto result = upload_feature(std::move(client), {1, 2, 3, 4}, HeaderContext{"bench"},
                               [&](UploadSink sink) -> oxa::helper::Result<UploadCollection> {
    auto c = start_geometry_upload(sink, geometry::GeometryDescription{"bench", {}, {}},
                                   properties ? four_columns() : PropertyDeclarations{});
    if (!c) return c;
    auto p = c->create_pointset({});
    if (!p) return std::unexpected(p.error());
    PointSender& s = **p;
    for (std::size_t i = 0; i < points; ++i) {
      const double x = static_cast<double>(i);
      // The first failed push leaves the lambda with its error instead of pushing on into an ended
      // call.
      if (auto r = s.push_vertex({x, x * 0.5, -x}); !r) return std::unexpected(r.error());
      if (properties) {
        auto& props = s.properties();
        if (auto r = props[0].property.push_float64(x).wait(); !r) return std::unexpected(r.error());
        // Every seventh point, starting with 0, has no value, which exercises the missing bits: of
        // 1,000,000 points 142,858 are absent.
        if (auto r = props[1].property.push_float32(i % 7 ? std::optional<float>(float(x)) : std::nullopt).wait(); !r)
          return std::unexpected(r.error());
        if (auto r = props[2].property.push_int64(std::int64_t(i)).wait(); !r) return std::unexpected(r.error());
        if (auto r = props[3].property.push_bool(i % 2 == 0).wait(); !r) return std::unexpected(r.error());
      }
    }
    return c;
  });
  if (!result) throw std::runtime_error(result.error().format());
}

void VertexPushesDiscarded(benchmark::State& state) {
  const bool encode = state.range(0) != 0;
  auto client = std::make_shared<DiscardingClient>(encode);
  const std::size_t points = 4'000'000;
  for (auto _ : state) run_point_upload(client, points, false);
  state.SetItemsProcessed(state.iterations() * std::int64_t(points));
  // Counts raw coordinates, three doubles per point, not encoded size: 96,000,000 bytes per
  // iteration.
  state.SetBytesProcessed(state.iterations() * std::int64_t(points * 24));
}
// Wall time is needed because the consumer runs on its own thread, whose work and back-pressure
// the caller's CPU time would not show.
BENCHMARK(VertexPushesDiscarded)->Arg(0)->Arg(1)->ArgName("encode")->Unit(benchmark::kMillisecond)->UseRealTime();

void PointsWithFourColumnsDiscarded(benchmark::State& state) {
  auto client = std::make_shared<DiscardingClient>(state.range(0) != 0);
  const std::size_t points = 1'000'000;
  for (auto _ : state) run_point_upload(client, points, true);
  // One vertex push and four property pushes per point.
  state.SetItemsProcessed(state.iterations() * std::int64_t(points * 5));
  // A nominal 45 bytes per point; `b` counts as 4 bytes even where its value is absent.
  state.SetBytesProcessed(state.iterations() * std::int64_t(points * (24 + 8 + 4 + 8 + 1)));
}
BENCHMARK(PointsWithFourColumnsDiscarded)->Arg(0)->Arg(1)->ArgName("encode")->Unit(benchmark::kMillisecond)->UseRealTime();

// A push that completes no chunk: the hot path alone, no consumer involved.
void SinglePushNoChunk(benchmark::State& state) {
  auto [tx, rx] = UploadChannel::create(kUploadChannelCapacity);
  // Every 4096th push still queues a chunk, so something must keep receiving or the channel would
  // fill and block the timed loop.
  std::thread drain([rx = std::move(rx)]() mutable {
    std::optional<UploadItem> item;
    while (rx.recv(item) == UploadChannel::Status::Item) {
    }
  });
  {
    // The scope destroys the buffer and its handle before the channel is completed. Up to 4095
    // unsent points are dropped, as nothing flushes them.
    VertexBuffer buffer(tx, GeometryId{});
    double x = 0;
    for (auto _ : state) {
      auto r = buffer.push({x, x, x});
      benchmark::DoNotOptimize(r);
      x += 1;
    }
    state.SetItemsProcessed(state.iterations());
  }
  // The stream must end before the join, because the drain thread leaves its loop only when recv
  // stops yielding items.
  tx.complete();
  tx.release();
  drain.join();
}
BENCHMARK(SinglePushNoChunk);

}  // namespace

// Stays outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
