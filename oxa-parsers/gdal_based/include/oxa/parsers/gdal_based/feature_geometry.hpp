#pragma once
// A GDAL feature's geometry as one part of a multi-part geometry: which kind
// of part it becomes, and its points (and, for lines, segments) pushed into
// that part.
#include <cstdint>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/parsers/gdal_based/common.hpp"

namespace oxa::parsers::gdal_based {

// The part a feature fills.
enum class FeaturePartKind : std::uint8_t { PointSet, MultiLine };

// PointSet and MultiLine feature classes force their kind; an undefined one
// follows the feature (points or lines); everything else is refused with
// "The geopackage can only be converted to Pointset, Lineset. (found: ...
// vs fc: ...)".
Result<FeaturePartKind> choose_part_kind(const FeatureClassTarget& fc, GeometryClass feature_class);

// The geometry's own points first, then those of each direct member (rings
// of a polygon, members of a multi-geometry), in order; the polygons of a
// multi-polygon give their rings. 2-D points have z 0.
std::vector<std::vector<geometry::Point>> read_point_lists(OGRGeometryH geometry);

inline constexpr const char* kShortLineMessage =
    "GDAL reader found invalid line based geometry (fewer than two points).";

// Pushes one point list into a point-set part: every point as a vertex.
// Returns the next free vertex index.
template <class PointWriter>
Result<std::uint64_t> push_points(PointWriter& part, const std::vector<geometry::Point>& points,
                                  std::uint64_t start) {
  for (const auto& p : points) {
    if (auto r = part.push_point(p); !r) return std::unexpected(std::move(r.error()));
  }
  return start + points.size();
}

// Pushes one point list into a multi-line part as a chain: every point as a
// vertex, consecutive points joined by segments. A single point is pushed
// and then refused (kShortLineMessage); an empty list adds nothing.
template <class LineWriter>
Result<std::uint64_t> push_line(LineWriter& part, const std::vector<geometry::Point>& points, std::uint64_t start) {
  for (const auto& p : points) {
    if (auto r = part.push_vertex(p); !r) return std::unexpected(std::move(r.error()));
  }
  const std::uint64_t n = points.size();
  if (n == 1) return std::unexpected(Report::msg(kShortLineMessage));
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    if (auto r = part.push_segment(start + i, start + i + 1); !r) return std::unexpected(std::move(r.error()));
  }
  return start + n;
}

// Pushes all point lists of a feature, each list after the previous one.
template <class Writer, class PushList>
Result<std::uint64_t> push_point_lists(Writer& part, const std::vector<std::vector<geometry::Point>>& lists,
                                       std::uint64_t start, PushList push_list) {
  std::uint64_t next = start;
  for (const auto& list : lists) {
    auto r = push_list(part, list, next);
    if (!r) return r;
    next = *r;
  }
  return next;
}

}  // namespace oxa::parsers::gdal_based
