#include "oxa/geometryhelper/algorithms.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace oxa::geometryhelper {
namespace {

using geometry::Point;

struct Farthest {
  std::size_t index = 0;  // within the part; 0 when no interior point is above 0
  double distance = 0.0;
};

Farthest find_farthest(std::span<const Point> part) {
  const Point& f = part.front();
  const Point& l = part.back();
  const double dx = l.x - f.x;
  const double dy = l.y - f.y;
  const double dz = l.z - f.z;
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  const bool closed = std::fabs(dx) < kEps && std::fabs(dy) < kEps && std::fabs(dz) < kEps;

  // hypot keeps the chord length from underflowing for very short chords.
  const double length = closed ? 1.0 : std::hypot(dx, dy, dz);
  const double ux = dx / length;
  const double uy = dy / length;
  const double uz = dz / length;

  Farthest best;
  for (std::size_t i = 1; i + 1 < part.size(); ++i) {
    const double px = part[i].x - f.x;
    const double py = part[i].y - f.y;
    const double pz = part[i].z - f.z;
    double distance;
    if (closed) {
      distance = std::sqrt(px * px + py * py + pz * pz);
    } else {
      const double along = px * ux + py * uy + pz * uz;
      const double rx = px - along * ux;
      const double ry = py - along * uy;
      const double rz = pz - along * uz;
      distance = std::sqrt(rx * rx + ry * ry + rz * rz);
    }
    // Strictly greater: the first of equal distances wins and NaN never does.
    if (distance > best.distance) {
      best.distance = distance;
      best.index = i;
    }
  }
  return best;
}

}  // namespace

std::vector<Point> simplify_polyline(std::span<const Point> points, double epsilon) {
  // A negative epsilon would split at the first point and repeat the same
  // part forever. NaN needs nothing: no distance exceeds it, so no part splits.
  if (epsilon < 0.0) epsilon = 0.0;

  std::vector<Point> out;
  if (points.size() < 4) {
    out.assign(points.begin(), points.end());
    return out;
  }

  // Parts still to do, as [begin, end) ranges; the top is the leftmost, so
  // results come out in polyline order.
  struct Range {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Range> pending;
  pending.reserve(64);
  pending.push_back({0, points.size()});
  while (!pending.empty()) {
    const Range range = pending.back();
    pending.pop_back();
    const auto part = points.subspan(range.begin, range.end - range.begin);
    if (part.size() < 4) {
      out.insert(out.end(), part.begin(), part.end());
      continue;
    }
    const Farthest farthest = find_farthest(part);
    if (epsilon < farthest.distance) {
      // With epsilon >= 0 a split needs a distance above 0, so an interior
      // point won (index >= 1) and both parts are shorter than this one.
      const std::size_t split = range.begin + farthest.index;
      pending.push_back({split, range.end});
      pending.push_back({range.begin, split});
    } else {
      out.push_back(part.front());
      out.push_back(part.back());
    }
  }
  return out;
}

}  // namespace oxa::geometryhelper
