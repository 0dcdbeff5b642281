/*
 * Turns an integer grid range into sizes, a node count, linear node indices and a box in space.
 * The lower corner belongs to the range and the upper does not, and the other methods all start
 * from extents(). Counting and indexing refuse a result that leaves 64 bits instead of wrapping.
 */
#include <limits>

#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/geometry/s_grid_records.hpp"

namespace oxa::geometry {
namespace {

// |b - a| without signed overflow: the unsigned difference wraps to the
// exact distance because it is below 2^64.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return b >= a ? ub - ua : ua - ub;
}

}  // namespace

std::array<std::uint64_t, 3> GridBound::extents() const {
  return {distance(lower.x, upper.x), distance(lower.y, upper.y), distance(lower.z, upper.z)};
}

// An axis of extent 0 gives 0, unless the product of the first two extents has already overflowed,
// which gives nullopt.
std::optional<std::uint64_t> GridBound::node_count() const {
  const auto [ni, nj, nk] = extents();
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(ni, nj, &count) || __builtin_mul_overflow(count, nk, &count)) return std::nullopt;
  return count;
}

// The i axis varies fastest, then j, then k. With lower (0, 0, 0), upper (4, 3, 2) and node (1, 2,
// 1) the steps are 3 * 1 = 3, + 2 = 5, * 4 = 20, + 1 = 21, out of 24 nodes.
std::optional<SplitNode> GridBound::linear_index(const IjkSplitNode& node, const GridBound& bound) {
  const IntPoint& lo = bound.lower;
  const IntPoint& up = bound.upper;
  // Passing this test also proves that lower is below upper on each axis, so the extents used next
  // are true sizes.
  if (!(lo.x <= node.i && node.i < up.x && lo.y <= node.j && node.j < up.y && lo.z <= node.k && node.k < up.z)) {
    return std::nullopt;
  }
  const auto [ni, nj, nk] = bound.extents();
  const std::uint64_t di = distance(lo.x, node.i);
  const std::uint64_t dj = distance(lo.y, node.j);
  const std::uint64_t dk = distance(lo.z, node.k);
  // di + ni * (dj + nj * dk), refused as soon as a step leaves 64 bits; the
  // result is then below ni * nj * nk by construction.
  std::uint64_t index = 0;
  if (__builtin_mul_overflow(nj, dk, &index) || __builtin_add_overflow(index, dj, &index) ||
      __builtin_mul_overflow(index, ni, &index) || __builtin_add_overflow(index, di, &index)) {
    return std::nullopt;
  }
  // Refuses a grid whose total cannot be counted even when this one index would fit, in line with
  // node_count().
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(ni, nj, &count) || __builtin_mul_overflow(count, nk, &count) || index >= count) {
    return std::nullopt;
  }
  return SplitNode{node.cells, index, node.position};
}

// The corner is the origin moved by the lower bound, and each edge is a direction times its
// extent. With origin.x 10, u (2, 0, 0), v and w without an x part, lower.x 3 and ni 4, the corner
// has x 16 and the first edge is (8, 0, 0).
BoundingBox BoundingBox::from_grid(const GridBound& bound, const Point& origin, const GridOrientation& orientation) {
  const Vec3& u = orientation.u_direction;
  const Vec3& v = orientation.v_direction;
  const Vec3& w = orientation.w_direction;
  const auto li = static_cast<double>(bound.lower.x);
  const auto lj = static_cast<double>(bound.lower.y);
  const auto lk = static_cast<double>(bound.lower.z);
  const auto [ni, nj, nk] = bound.extents();
  const auto fi = static_cast<double>(ni);
  const auto fj = static_cast<double>(nj);
  const auto fk = static_cast<double>(nk);
  return BoundingBox{
      Point{((origin.x + li * u.u) + lj * v.u) + lk * w.u, ((origin.y + li * u.v) + lj * v.v) + lk * w.v,
            ((origin.z + li * u.w) + lj * v.w) + lk * w.w},
      Vec3{u.u * fi, u.v * fi, u.w * fi},
      Vec3{v.u * fj, v.v * fj, v.w * fj},
      Vec3{w.u * fk, w.v * fk, w.w * fk},
  };
}

}  // namespace oxa::geometry
