// One 4096-vertex batch and one 4096-triangle batch, encoded through the
// messages and written directly; the buffer is reused as the upload does.
#include <benchmark/benchmark.h>

#include "oxa/network/codec.hpp"
#include "oxa/network/convert_helper.hpp"

namespace {

using namespace oxa;

constexpr std::array<std::uint8_t, 16> kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Coordinates run in steps from (400000.5, 5600000.25, -1200) to (404095.5, 5595905.25, 847.5) at
// i = 4095.
std::vector<geometry::Point> points() {
  std::vector<geometry::Point> out;
  for (int i = 0; i < 4096; ++i) out.push_back({400000.5 + i, 5600000.25 - i, -1200.0 + 0.5 * i});
  return out;
}

// No index is shared between triangles: the first is 0, 1, 2 and the last 12285, 12286, 12287.
std::vector<std::array<std::uint64_t, 3>> triangles() {
  std::vector<std::array<std::uint64_t, 3>> out;
  for (std::uint64_t i = 0; i < 4096; ++i) out.push_back({i * 3, i * 3 + 1, i * 3 + 2});
  return out;
}

// The points are built outside the timed loop, but each round pays for both building the message
// and encoding it.
void VertexBatchThroughMessages(benchmark::State& state) {
  const auto p = points();
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    network::encode(network::vertex_batch_to_message(p, kId), buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  // The buffer still holds the last round's output, and equal input gives equal size, so rounds
  // times size is the total. The rate counts encoded bytes, not input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(VertexBatchThroughMessages);

// Takes the same points and id as the message variant, so the difference in time is the cost of
// going through messages.
void VertexBatchDirect(benchmark::State& state) {
  const auto p = points();
  std::string buffer;
  for (auto _ : state) {
    // The call below appends, so without this the buffer would grow each round and spoil the byte
    // count.
    buffer.clear();
    network::append_vertex_item(p, kId, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(VertexBatchDirect);

void TriangleBatchThroughMessages(benchmark::State& state) {
  const auto t = triangles();
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    network::encode(network::triangle_batch_to_message(t, kId), buffer);
    // Makes the compiler treat the result as used.
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(TriangleBatchThroughMessages);

void TriangleBatchDirect(benchmark::State& state) {
  const auto t = triangles();
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    network::append_primitive_item(std::span<const std::array<std::uint64_t, 3>>(t), kId, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(TriangleBatchDirect);

}  // namespace

BENCHMARK_MAIN();
