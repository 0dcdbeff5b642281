/*
 * Decides whether a feature becomes a point set or a line set, and flattens its geometry into
 * lists of points. The lists follow the order of the geometry's members and reach down to the
 * rings of polygons inside a multi-polygon.
 */
#include "oxa/parsers/gdal_based/feature_geometry.hpp"

#include <fmt/format.h>

namespace oxa::parsers::gdal_based {
namespace {

// Reads only points held directly; a polygon or collection has none and gives an empty list. Flat
// geometries get z = 0.
std::vector<geometry::Point> own_points(OGRGeometryH g) {
  const int n = OGR_G_GetPointCount(g);
  std::vector<geometry::Point> points;
  points.reserve(static_cast<std::size_t>(n < 0 ? 0 : n));
  for (int i = 0; i < n; ++i) {
    double x = 0, y = 0, z = 0;
    OGR_G_GetPoint(g, i, &x, &y, &z);
    points.push_back(geometry::Point{x, y, z});
  }
  return points;
}

}  // namespace

Result<FeaturePartKind> choose_part_kind(const FeatureClassTarget& fc, GeometryClass feature_class) {
  switch (fc.filter) {
    case ClassFilter::PointSet: return FeaturePartKind::PointSet;
    case ClassFilter::MultiLine: return FeaturePartKind::MultiLine;
    case ClassFilter::Any:
      // Only Any looks at the feature's class; an explicit PointSet or MultiLine target decides
      // alone.
      if (feature_class == GeometryClass::PointSet) return FeaturePartKind::PointSet;
      if (feature_class == GeometryClass::MultiLine) return FeaturePartKind::MultiLine;
      break;
    default: break;
  }
  return std::unexpected(Report::msg(fmt::format(
      "The geopackage can only be converted to Pointset, Lineset. (found: {} vs fc: {})", class_name(feature_class),
      fc.name)));
}

std::vector<std::vector<geometry::Point>> read_point_lists(OGRGeometryH geometry) {
  std::vector<std::vector<geometry::Point>> lists;
  const int members = OGR_G_GetGeometryCount(geometry);
  lists.reserve(1 + static_cast<std::size_t>(members < 0 ? 0 : members));
  // The geometry's own points come first, even when that list is empty, so callers must expect
  // empty lists.
  lists.push_back(own_points(geometry));
  for (int i = 0; i < members; ++i) {
    OGRGeometryH member = OGR_G_GetGeometryRef(geometry, i);
    if (!member) continue;
    // The polygons of a multi-polygon hold their points in their rings.
    const int rings = OGR_G_GetGeometryCount(member);
    // Flattening the type lets polygons with Z or M match too.
    if (rings > 0 && wkbFlatten(OGR_G_GetGeometryType(member)) == wkbPolygon) {
      for (int r = 0; r < rings; ++r) {
        if (OGRGeometryH ring = OGR_G_GetGeometryRef(member, r)) lists.push_back(own_points(ring));
      }
    } else {
      lists.push_back(own_points(member));
    }
  }
  return lists;
}

}  // namespace oxa::parsers::gdal_based
