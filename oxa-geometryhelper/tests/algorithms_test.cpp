#include <pthread.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/geometryhelper/algorithms.hpp"

namespace oxa::geometryhelper {
namespace {

using geometry::Point;
using Points = std::vector<Point>;

std::string text(const Points& points) {
  std::string out;
  for (const Point& p : points) {
    geometry::append_debug(out, p);
    out += '\n';
  }
  return out;
}

TEST(SimplifyPolyline, Cases) {
  struct Case {
    const char* what;
    Points input;
    double epsilon;
    Points expected;
  };
  const Points three{{0, 0, 0}, {0.5, 0, 0}, {1, 0, 0}};
  const Points square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}};
  const Case cases[] = {
      {"empty", {}, 1.0, {}},
      {"one point", {{1, 2, 3}}, 1.0, {{1, 2, 3}}},
      {"two points", {{1, 2, 3}, {4, 5, 6}}, 1.0, {{1, 2, 3}, {4, 5, 6}}},
      {"three points keep the middle", three, 100.0, three},
      {"collinear", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 0.1, {{0, 0, 0}, {3, 0, 0}}},
      {"distance equal to epsilon does not split",
       {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 0}},
       1.0,
       {{0, 0, 0}, {3, 0, 0}}},
      {"distance just above epsilon splits",
       {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 0}},
       0.999,
       {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 0}}},
      {"the point before a split point stays",
       {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 5, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0}, {8, 0, 0}},
       0.5,
       {{0, 0, 0}, {3, 0, 0}, {4, 5, 0}, {5, 0, 0}, {8, 0, 0}}},
      {"closed square is kept", square, 0.1, square},
      {"closed square collapses", square, 5.0, {{0, 0, 0}, {0, 0, 0}}},
      // (1,1) and (2,1) both lie 1 off the line; a split at (2,1) would keep
      // every point.
      {"ties split at the first",
       {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 0}, {4, 0, 0}},
       0.5,
       {{0, 0, 0}, {1, 1, 0}, {4, 0, 0}}},
      // Distances measured from the line through the ends, in 3D.
      {"out of plane",
       {{0, 0, 0}, {1, 0, 0.2}, {2, 0, 3}, {3, 0, 0.1}, {4, 0, 0}, {5, 0, 0}},
       0.5,
       {{0, 0, 0}, {1, 0, 0.2}, {2, 0, 3}, {3, 0, 0.1}, {4, 0, 0}, {5, 0, 0}}},
      // A NaN distance never wins.
      {"NaN point is dropped",
       {{0, 0, 0}, {1, std::numeric_limits<double>::quiet_NaN(), 0}, {2, 0, 0}, {3, 0, 0}},
       0.0,
       {{0, 0, 0}, {3, 0, 0}}},
      // Ends 1e-200 apart are not closed; the chord must still give a direction.
      {"tiny chord",
       {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1e-200, 0, 0}},
       0.5,
       {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1e-200, 0, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(simplify_polyline(c.input, c.epsilon), c.expected) << c.what << "\n"
                                                                  << text(simplify_polyline(c.input, c.epsilon));
  }
}

// A negative epsilon once split at the first point and repeated the same
// part without end; every epsilon below zero now acts as zero. No distance
// exceeds a NaN epsilon, so nothing splits and only the end points stay.
TEST(SimplifyPolyline, NegativeEpsilonActsAsZeroNaNNeverSplits) {
  const Points collinear{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
  const Points closed{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  const Points bent{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 1, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}};
  const double inf = std::numeric_limits<double>::infinity();
  for (const Points* input : {&collinear, &closed, &bent}) {
    const Points at_zero = simplify_polyline(*input, 0.0);
    for (const double epsilon : {-1.0, -1e-300, -inf}) {
      EXPECT_EQ(simplify_polyline(*input, epsilon), at_zero) << epsilon << "\n" << text(*input);
    }
    EXPECT_EQ(simplify_polyline(*input, std::numeric_limits<double>::quiet_NaN()),
              (Points{input->front(), input->back()}))
        << text(*input);
  }
  EXPECT_EQ(simplify_polyline(collinear, -1.0), (Points{{0, 0, 0}, {4, 0, 0}}));
  EXPECT_EQ(simplify_polyline(closed, -1.0), (Points{{0, 0, 0}, {0, 0, 0}}));
}

Points helix(std::size_t n) {
  Points points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * 1e-5;
    points[i] = {std::cos(t), std::sin(t), 0.01 * t};
  }
  return points;
}

// Every dropped point lies within epsilon of the line through the kept points
// around it, and the result is a subsequence with both ends.
void expect_within_tolerance(const Points& input, const Points& output, double epsilon) {
  ASSERT_GE(output.size(), 2u);
  EXPECT_EQ(output.front(), input.front());
  EXPECT_EQ(output.back(), input.back());
  std::size_t in = 0;
  double worst = 0.0;
  for (std::size_t k = 0; k + 1 < output.size(); ++k) {
    ASSERT_EQ(input[in], output[k]) << "not a subsequence at output " << k;
    const Point& a = output[k];
    const Point& b = output[k + 1];
    const double len = std::hypot(b.x - a.x, b.y - a.y, b.z - a.z);
    const double ux = (b.x - a.x) / len, uy = (b.y - a.y) / len, uz = (b.z - a.z) / len;
    for (++in; input[in] != b; ++in) {
      ASSERT_LT(in + 1, input.size()) << "not a subsequence at output " << k + 1;
      const double px = input[in].x - a.x, py = input[in].y - a.y, pz = input[in].z - a.z;
      const double along = px * ux + py * uy + pz * uz;
      worst = std::max(worst, std::hypot(px - along * ux, py - along * uy, pz - along * uz));
    }
  }
  EXPECT_LE(worst, epsilon);
}

TEST(SimplifyPolyline, MillionPointCurve) {
  const Points curve = helix(1'000'000);
  // No three points of a helix are collinear: at epsilon 0 everything stays.
  EXPECT_EQ(simplify_polyline(curve, 0.0), curve);

  const Points simplified = simplify_polyline(curve, 1e-6);
  EXPECT_LT(simplified.size(), curve.size() / 20);
  expect_within_tolerance(curve, simplified, 1e-6);
}

// Each part splits at its first interior point, so parts nest as deep as the
// polyline is long. Run on a thread with a small stack: a recursive
// simplification would overflow it.
TEST(SimplifyPolyline, DeepNestingOnSmallStack) {
  constexpr std::size_t kCount = 12'000;
  // Turning by a right angle around the last point at a shrinking radius puts
  // the next point farthest from the line through the current one and the last.
  Points spiral(kCount);
  for (std::size_t i = 0; i + 1 < kCount; ++i) {
    const double r = static_cast<double>(kCount - i);
    const double angle = static_cast<double>(i % 4) * std::numbers::pi / 2;
    spiral[i] = {r * std::cos(angle), r * std::sin(angle), 0};
  }
  spiral.back() = {0, 0, 0};

  struct Job {
    const Points* input;
    Points output;
  } job{&spiral, {}};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  j->output = simplify_polyline(*j->input, 0.5);
                  return nullptr;
                },
                &job),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.output, spiral);
}

}  // namespace
}  // namespace oxa::geometryhelper
