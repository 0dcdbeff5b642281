/*
 * Turns the horizontal and vertical segments of an alignment into one 3D polyline. Both sets are
 * first sampled into points, the plan in x and y and the profile as station and height, with arcs
 * thinned by a tolerance. build_alignment_polyline then walks the plan edge by edge, measures the
 * distance covered, and inserts each profile point it meets at its station. A final pass
 * interpolates heights for the vertices that met no profile point. Segments must come in order
 * along the line, since the walk only moves forward through both lists.
 */
#include <cmath>
#include <limits>

#include "oxa/geometryhelper/algorithms.hpp"
#include "oxa/parsers/ifc/ifc_parser.hpp"

namespace oxa::parsers::ifc {
namespace {

using geometry::Point;

constexpr double kHalfPi = 1.5707963267948966;
// An absolute tolerance, not scaled to the size of the values compared.
constexpr double kTolerance = 2.220446049250313e-12;

bool nearly_equal(double a, double b) { return (a - b) + kTolerance > 0 && (b - a) + kTolerance > 0; }

// The samples after the first: the whole part of n, saturated to 32 bits,
// and capped.
std::int64_t sample_count(double n) {
  // NaN also takes the non-finite branch and gives 0. A negative result is possible and harmless,
  // as the sampling loops start at 1 and then do not run.
  std::int64_t whole = 0;
  // An infinite count (a radius of 0) wraps to no sample at all.
  if (!std::isfinite(n)) whole = 0;
  else if (n >= 2147483647.0) whole = 2147483647;
  else if (n <= -2147483648.0) whole = -2147483648LL;
  else whole = static_cast<std::int64_t>(n);
  return std::min<std::int64_t>(whole, kMaxArcSamples);
}

// The height above the start of a vertical arc at distance b from its start.
struct ArcShape {
  // q must stay declared before u and m, because members are initialised in declaration order and
  // both divide by q. u and m are the horizontal and vertical offsets between the arc's start and
  // the circle's centre.
  double q, u, m;
  explicit ArcShape(const VerticalSegment& s)
      : q(std::sqrt(s.start_gradient * s.start_gradient + 1.0)),
        u((s.start_gradient * s.radius) / q),
        m(s.radius / q) {}
  double rise(const VerticalSegment& s, double b) const {
    // Both forms give 0 at b = 0. With gradient 0, radius 1000 and b = 10, the convex form gives
    // about +0.05 and the other about -0.05. Once b leaves the circle the root is of a negative
    // number and the result is NaN.
    return s.is_convex ? m - std::sqrt(s.radius * s.radius - (u + b) * (u + b))
                       : std::sqrt(s.radius * s.radius - (b - u) * (b - u)) - m;
  }
};

// A vertex of the merged line. The z of p counts only once has_height is set; distance is measured
// along the plan and drives the interpolation.
struct Walked {
  Point p;
  bool has_height = false;
  double distance = 0.0;
};

}  // namespace

std::vector<Point> discretise_horizontal_segments(const std::vector<HorizontalSegment>& segments, double step,
                                                  double total_length, const IfcPeuckerParams& params) {
  // The stricter of the two limits applies, so the relative one matters only on short alignments.
  const double eps = std::min(params.h_absolute_deviation, params.h_relative_deviation * total_length);
  std::vector<Point> out;
  std::vector<Point> points;
  for (const HorizontalSegment& s : segments) {
    // The sample count works out to one sample per 1/step radian. With step 100, length 50 and
    // radius 100, n is 50 and each sample turns by 0.01. Below one sample the arc is drawn as a
    // straight edge.
    const double n = s.arc ? step * s.segment_length / s.radius : 0.0;
    points.clear();
    points.push_back(s.start);
    if (n < 1.0) {
      points.push_back({s.start.x + s.segment_length * std::cos(s.start_direction),
                        s.start.y + s.segment_length * std::sin(s.start_direction), s.start.z});
    } else {
      // The start angle is mirrored for clockwise arcs, so t can grow in both cases and only the
      // sign of y differs. Direction 0, radius 100 and a turn of 0.5 to the left end near (47.9,
      // 12.2) from the start.
      const double a0 = s.is_ccw ? s.start_direction + kHalfPi : kHalfPi - s.start_direction;
      const std::int64_t count = sample_count(n);
      for (std::int64_t j = 1; j <= count; ++j) {
        const double t = a0 + ((static_cast<double>(j) * s.segment_length) / s.radius) / n;
        const double y = s.is_ccw ? s.radius * (std::sin(a0) - std::sin(t)) : s.radius * (std::sin(t) - std::sin(a0));
        points.push_back({s.start.x + s.radius * (std::cos(a0) - std::cos(t)), s.start.y + y, s.start.z});
      }
    }
    // Thinning runs per segment, so points are never merged across a joint. A joint may therefore
    // appear twice in the output; the walk drops the repeat.
    if (s.arc) {
      const auto thinned = geometryhelper::simplify_polyline(points, eps);
      out.insert(out.end(), thinned.begin(), thinned.end());
    } else {
      out.insert(out.end(), points.begin(), points.end());
    }
  }
  return out;
}

bool vertical_arc_stays_on_circle(const VerticalSegment& s) {
  // The count and spacing must match discretise_vertical_segments, since this check vouches only
  // for the exact stations sampled there. Lines and arcs of less than one sample take no root and
  // pass at once.
  const double n = 100.0 * s.horizontal_length / s.radius;
  if (!s.arc || n < 1.0) return true;
  const double delta = s.horizontal_length / n;
  const ArcShape shape(s);
  const std::int64_t count = sample_count(n);
  for (std::int64_t j = 1; j <= count; ++j) {
    if (!std::isfinite(shape.rise(s, delta * static_cast<double>(j)))) return false;
  }
  return true;
}

std::vector<Point> discretise_vertical_segments(const std::vector<VerticalSegment>& segments, double total_length,
                                                const IfcPeuckerParams& params) {
  const double eps = std::min(params.v_absolute_deviation, params.v_relative_deviation * total_length);
  std::vector<Point> out;
  std::vector<Point> samples;
  for (const VerticalSegment& s : segments) {
    // Samples lie radius / 100 apart, whatever step the plan uses: radius 1000 and length 250 give
    // 25 samples, 10 apart.
    const double n = s.arc ? 100.0 * s.horizontal_length / s.radius : 0.0;
    samples.clear();
    samples.push_back({s.start_dist_along, 0.0, s.start_height});
    if (n < 1.0) {
      samples.push_back(
          {s.start_dist_along + s.horizontal_length, 0.0, s.start_height + s.start_gradient * s.horizontal_length});
    } else {
      const double delta = s.horizontal_length / n;
      const ArcShape shape(s);
      const std::int64_t count = sample_count(n);
      for (std::int64_t j = 1; j <= count; ++j) {
        const double b = delta * static_cast<double>(j);
        samples.push_back({s.start_dist_along + b, 0.0, s.start_height + shape.rise(s, b)});
      }
    }
    if (s.arc) {
      const auto thinned = geometryhelper::simplify_polyline(samples, eps);
      out.insert(out.end(), thinned.begin(), thinned.end());
    } else {
      out.insert(out.end(), samples.begin(), samples.end());
    }
  }
  return out;
}

AlignmentPolyline build_alignment_polyline(const std::vector<HorizontalSegment>& horizontal,
                                           const std::vector<VerticalSegment>& vertical,
                                           const IfcPeuckerParams& params) {
  AlignmentPolyline result;
  const double step = params.ifc_step_constant.value_or(100.0);
  double total = 0.0;
  for (const auto& s : horizontal) total += s.segment_length;
  const std::vector<Point> plan = discretise_horizontal_segments(horizontal, step, total, params);
  const std::vector<Point> profile = discretise_vertical_segments(vertical, total, params);
  if (plan.empty() || profile.empty()) return result;

  std::vector<Walked> out;
  // Skips a plan point that coincides in x and y with the last vertex, which keeps any height that
  // vertex already has.
  auto append_plan_point = [&](const Point& p, double g) {
    if (!out.empty() && nearly_equal(out.back().p.x, p.x) && nearly_equal(out.back().p.y, p.y)) return;
    out.push_back({p, false, g});
  };
  std::size_t k = 0;
  bool exhausted = false;
  Point a = plan.front();
  double g = 0.0;
  for (const Point& p : plan) {
    const double g_prev = g;
    g = g_prev + std::sqrt((p.x - a.x) * (p.x - a.x) + (p.y - a.y) * (p.y - a.y));
    for (;;) {
      if (exhausted) {
        append_plan_point(p, g);
        break;
      }
      const Point& v = profile[k];
      // The range is half open: a station exactly on the edge's end is left to the next edge,
      // where t is 0. On an edge from 10 to 20, station 14 gives t = 0.4.
      if (g_prev <= v.x && v.x < g) {
        const double t = (v.x == 0.0 || g == g_prev) ? 0.0 : (v.x - g_prev) / (g - g_prev);
        const Walked placed{{a.x + t * (p.x - a.x), a.y + t * (p.y - a.y), v.z}, true, v.x};
        // A profile point on an existing vertex replaces it, which is how the first plan point
        // gets its height. Of two profile points at one station, the later wins.
        if (!out.empty() && nearly_equal(out.back().p.x, placed.p.x) && nearly_equal(out.back().p.y, placed.p.y)) {
          out.back() = placed;
        } else {
          out.push_back(placed);
        }
        if (k + 1 < profile.size()) {
          ++k;
          // The same edge is tried again, as it may hold several profile points.
          continue;
        }
        // The point that ends this edge still belongs to the line.
        exhausted = true;
        append_plan_point(p, g);
        break;
      }
      append_plan_point(p, g);
      break;
    }
    a = p;
  }

  // out cannot be empty here, because the first plan point has no length behind it and is
  // appended. Giving the last vertex a height also ensures that each vertex has a valid index in
  // after.
  Walked& last = out.back();
  last.p.z = profile.back().z;
  last.distance = profile.back().x;
  last.has_height = true;

  const std::size_t n = out.size();
  // For each vertex, the nearest one with a height at or before it and at or after it, -1 if none.
  // seen holds the index plus one, so that 0 can mean none.
  std::vector<std::ptrdiff_t> before(n, -1), after(n, -1);
  for (std::size_t i = 0, seen = 0; i < n; ++i) {
    if (out[i].has_height) seen = i + 1;
    before[i] = static_cast<std::ptrdiff_t>(seen) - 1;
  }
  for (std::size_t i = n, seen = 0; i-- > 0;) {
    if (out[i].has_height) seen = i + 1;
    after[i] = static_cast<std::ptrdiff_t>(seen) - 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i].has_height) continue;
    const Walked& f = out[static_cast<std::size_t>(after[i])];
    // Before the first known height the line is level.
    if (before[i] < 0) {
      out[i].p.z = f.p.z;
      continue;
    }
    const Walked& e = out[static_cast<std::size_t>(before[i])];
    if (nearly_equal(e.distance, f.distance)) {
      out[i].p.z = e.p.z;
    } else {
      // Between height 5 at distance 10 and height 9 at distance 30, a vertex at 15 gets 6. The
      // branch above avoids a division by nearly zero.
      out[i].p.z = e.p.z + (f.p.z - e.p.z) * (out[i].distance - e.distance) / (f.distance - e.distance);
    }
  }
  result.vertices.reserve(n);
  for (const auto& w : out) result.vertices.push_back(w.p);
  for (std::size_t i = 0; i + 1 < n; ++i) result.segments.emplace_back(i, i + 1);
  return result;
}

}  // namespace oxa::parsers::ifc
