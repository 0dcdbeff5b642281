/*
 * Times simplify_polyline on one synthetic curve at three input sizes, with the points built
 * before the timed loop.
 */
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "oxa/geometryhelper/algorithms.hpp"

namespace {

using oxa::geometry::Point;

// A discretised arc of an alignment: 1.6 turns of a rising helix.
std::vector<Point> arc(std::size_t n) {
  std::vector<Point> points(n);
  // The parameter stops just short of 10 radians whatever n is, so a larger n samples the same
  // curve more densely: n = 1000 steps by 0.01.
  const double step = 10.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * step;
    points[i] = {100.0 * std::cos(t), 100.0 * std::sin(t), t};
  }
  return points;
}

void BM_SimplifyArc(benchmark::State& state) {
  const auto points = arc(static_cast<std::size_t>(state.range(0)));
  const double epsilon = 1e-3;
  for (auto _ : state) {
    auto out = oxa::geometryhelper::simplify_polyline(points, epsilon);
    // Without this use of the result the optimiser could drop the work being timed.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SimplifyArc)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
