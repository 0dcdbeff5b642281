#pragma once
// Geometry algorithms shared by the readers.
#include <span>
#include <vector>

#include "oxa/geometry/records.hpp"

namespace oxa::geometryhelper {

// Douglas-Peucker simplification of a 3D polyline: returns a subsequence of
// `points` that always holds the first and the last point. A part is split at
// its interior point farthest from the line through its end points (from the
// first point when the polyline is closed) when that distance exceeds
// `epsilon`; the first part ends just before the split point and the second
// starts with it, so the point before a split point is kept too. Polylines of
// fewer than four points come back unchanged. A negative epsilon counts as 0;
// with a NaN epsilon nothing splits, leaving the two end points. Works without
// recursion, so the length of the input is not limited by the call stack.
std::vector<geometry::Point> simplify_polyline(std::span<const geometry::Point> points, double epsilon);

}  // namespace oxa::geometryhelper
