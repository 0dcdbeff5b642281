/*
 * Makes profiles, elevation grids and 3D SEG-Y parts by creating a plain multi-line or voxet part
 * and then changing its kind. The retagging acts on the last part, so it has to follow the
 * creation directly, before another part is added. A failed creation is returned as it is.
 */
#include "oxa/geometry/collection.hpp"

namespace oxa::geometry {

Result<LineMeshWriter*> GeometryCollection::create_profile(FeatureAttributeList attributes,
                                                           std::optional<GeometryProperties> properties) {
  auto part = create_multi_line(std::move(attributes), std::move(properties));
  // Without this test a failure would retag whatever part came before.
  if (part) retag_last_part(PartKind::MultiLine, PartKind::Profile);
  return part;
}

Result<VoxetWriter*> GeometryCollection::create_elevation_grid(GridBound bound, GridOrientation orientation,
                                                               std::optional<RegionFlags> region_flags,
                                                               std::optional<NullableColumn<double>> elevation,
                                                               FeatureAttributeList attributes,
                                                               std::optional<GeometryProperties> properties) {
  // The elevation travels with the voxet as an optional column, and may be missing here too.
  auto part = create_voxet(bound, orientation, std::move(region_flags), std::move(elevation), std::move(attributes),
                           std::move(properties));
  if (part) retag_last_part(PartKind::Voxet, PartKind::ElevationGrid);
  return part;
}

Result<VoxetWriter*> GeometryCollection::create_segy3d(GridBound bound, GridOrientation orientation,
                                                       std::optional<RegionFlags> region_flags,
                                                       FeatureAttributeList attributes,
                                                       std::optional<GeometryProperties> properties) {
  // Passes no elevation; otherwise the steps match create_elevation_grid.
  auto part = create_voxet(bound, orientation, std::move(region_flags), std::nullopt, std::move(attributes),
                           std::move(properties));
  if (part) retag_last_part(PartKind::Voxet, PartKind::Segy3D);
  return part;
}

}  // namespace oxa::geometry
