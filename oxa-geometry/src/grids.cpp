/*
 * Checks that three direction vectors can orient a grid and prints the accepted ones. create()
 * logs the input, refuses near-zero vectors, then compares unit copies pair by pair. The stored
 * vectors keep their length, because it is the step between nodes when a bounding box is computed.
 */
#include "oxa/geometry/grids.hpp"

#include <cmath>
#include <limits>

#include "oxa/helper/tracing.hpp"

namespace oxa::geometry {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kParallelTolerance = 1e-7;

bool is_zero(const Vec3& v) {
  return std::fabs(v.u) < kEpsilon && std::fabs(v.v) < kEpsilon && std::fabs(v.w) < kEpsilon;
}

// Divides by the length, so a zero vector would give NaN; create() calls is_zero() first.
Vec3 unit(const Vec3& v) {
  const double len = std::sqrt(v.u * v.u + v.v * v.v + v.w * v.w);
  return Vec3{v.u / len, v.v / len, v.w / len};
}

// Needs unit vectors, since only then is the dot product the cosine of the angle. The tolerance of
// 1e-7 treats angles up to about 0.00045 radians as equal.
bool same_direction(const Vec3& a, const Vec3& b) {
  const double dot = a.u * b.u + a.v * b.v + a.w * b.w;
  return std::fabs(dot - 1.0) < kParallelTolerance;
}

}  // namespace

Result<GridOrientation> GridOrientation::create(Vec3 u, Vec3 v, Vec3 w) {
  helper::tracing::event_with(helper::tracing::Level::Trace, "oxa_geometry::grids", [&] {
    return debug(u) + " " + debug(v) + " " + debug(w);
  });
  const geometry_error::InvalidGridOrientation refused{{u, v, w}};
  if (is_zero(u)) return fail(refused);
  if (is_zero(v)) return fail(refused);
  if (is_zero(w)) return fail(refused);
  const Vec3 nu = unit(u), nv = unit(v), nw = unit(w);
  if (same_direction(nu, nv) || same_direction(nu, nw) || same_direction(nv, nw)) return fail(refused);
  return GridOrientation{u, v, w};
}

void append_debug(std::string& out, const GridOrientation& o) {
  out += "GridOrientation { u_direction: ";
  append_debug(out, o.u_direction);
  out += ", v_direction: ";
  append_debug(out, o.v_direction);
  out += ", w_direction: ";
  append_debug(out, o.w_direction);
  out += " }";
}

}  // namespace oxa::geometry
