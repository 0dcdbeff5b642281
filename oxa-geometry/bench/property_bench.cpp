// Pushing into property columns of a million items, the common size.
#include <benchmark/benchmark.h>

#include "oxa/geometry/buffered_property.hpp"

namespace oxa::geometry {
namespace {

constexpr std::size_t kItems = 1'000'000;

// The argument selects the variant: 0 lets the column grow as items arrive, 1 reserves room for
// all of them first.
void BM_PushFloat64(benchmark::State& state) {
  const bool reserve = state.range(0) != 0;
  for (auto _ : state) {
    // A new property for each iteration, so every pass starts with an empty column.
    auto p = BufferedProperty::new_float64("depth");
    if (reserve && !p.reserve(kItems)) state.SkipWithError("reserve refused");
    for (std::size_t i = 0; i < kItems; ++i) {
      // Items whose index is a multiple of 11 are absent, starting with item 0, which makes 90,910
      // of the million.
      p.push_float64(i % 11 == 0 ? std::nullopt : std::optional<double>(static_cast<double>(i)));
    }
    benchmark::DoNotOptimize(p.len());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_PushFloat64)->Arg(0)->Arg(1);

// Pushes the same way as a caller that knows the type only at run time, so the tagged value and
// the push operation are part of the measured cost.
void BM_PushValueInt64(benchmark::State& state) {
  for (auto _ : state) {
    auto p = BufferedProperty::new_int64("id");
    for (std::size_t i = 0; i < kItems; ++i) {
      auto r = Property::push_value(p, PropertyValue::of<PropertyType::Int64>(static_cast<std::int64_t>(i))).wait();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_PushValueInt64);

void BM_CopyThroughValues(benchmark::State& state) {
  // Filled once outside the timed loop, so only reading and pushing are measured.
  auto source = BufferedProperty::new_float32("v");
  for (std::size_t i = 0; i < kItems; ++i) source.push_float32(static_cast<float>(i));
  for (auto _ : state) {
    // Taking the type from the source keeps the tags of get_value acceptable to push_value.
    auto target = BufferedProperty::new_of_type(source);
    for (std::size_t i = 0; i < kItems; ++i) {
      auto r = Property::push_value(target, source.get_value(i)).wait();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_CopyThroughValues);

}  // namespace
}  // namespace oxa::geometry

BENCHMARK_MAIN();
