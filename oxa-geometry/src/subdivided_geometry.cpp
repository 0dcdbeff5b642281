/*
 * Assembles a geometry from typed parts that take their defaults from one parent header. Each
 * create method derives a part header, appends the part and returns a pointer to it through which
 * the caller writes. Some kinds have no storage class of their own: they are built as a multi-line
 * or voxet and then retagged, so the kind and not the payload type tells them apart. The start
 * functions make the parent header, whose z-axis flag and origin pass on to the parts.
 */
#include "oxa/geometry/subdivided_geometry.hpp"

#include <stdexcept>

namespace oxa::geometry {

// A nested geometry is held through a pointer and the other payloads by value, so the branch must
// be decided at compile time for both to compile. The spelled-out return type makes the visitor
// hand back a reference and not a copy. The nested pointer must not be null.
const GeometryHeader& GeometryPart::header() const {
  return std::visit(
      [](const auto& p) -> const GeometryHeader& {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::unique_ptr<SubdividedGeometry>>) {
          return p->header;
        } else {
          return p.header;
        }
      },
      payload);
}

// Name, origin and z-axis flag come from the parent. A given property list replaces the parent's,
// even if it is empty; only nullopt clones the parent's. The parent itself stays unchanged, so
// parts can be added in any number from the same defaults.
GeometryHeader SubdividedGeometry::part_header(FeatureAttributeList attributes,
                                               std::optional<GeometryProperties> properties) const {
  return GeometryHeader{
      header.name,
      properties ? std::move(*properties) : clone_properties(header.properties),
      merge_attribute_maps(header.attributes, std::move(attributes)),
      header.origin,
      header.temporal_z_axis,
  };
}

template <class T>
T* SubdividedGeometry::append(PartKind kind, T payload, const char* expectation) {
  parts.push_back(GeometryPart{kind, std::move(payload)});
  // Looks the payload up again in its final place, because the local one has been moved from. A
  // null pointer would mean that the stored payload is not a T, which is a programming error and
  // so throws instead of returning a failure.
  T* added = parts.back().get<T>();
  if (added == nullptr || parts.back().kind != kind) throw std::logic_error(expectation);
  return added;
}

Result<PointSetWriter*> SubdividedGeometry::create_pointset(FeatureAttributeList attributes,
                                                            std::optional<GeometryProperties> properties) {
  return append(PartKind::PointSet, BufferedPointSet(part_header(std::move(attributes), std::move(properties))),
                "We pushed a pointset above");
}

// create_profile() and create_segy2d() build on this and depend on the MultiLine tag set here.
Result<LineMeshWriter*> SubdividedGeometry::create_multi_line(FeatureAttributeList attributes,
                                                              std::optional<GeometryProperties> properties) {
  return append(PartKind::MultiLine,
                BufferedMesh<Segment>(part_header(std::move(attributes), std::move(properties))),
                "We pushed a multiline above");
}

// Uses the same mesh buffer as the multi-line, with triangles in place of segments as cells.
Result<TinWriter*> SubdividedGeometry::create_tin(FeatureAttributeList attributes,
                                                  std::optional<GeometryProperties> properties) {
  return append(PartKind::Tin, BufferedMesh<Triangle>(part_header(std::move(attributes), std::move(properties))),
                "We pushed a tin above");
}

Result<TetrahedralWriter*> SubdividedGeometry::create_tetrahedral(FeatureAttributeList attributes,
                                                                  std::optional<GeometryProperties> properties) {
  return append(PartKind::Tetrahedral,
                BufferedMesh<Tetrahedron>(part_header(std::move(attributes), std::move(properties))),
                "We pushed a tetrahedral above");
}

// Also the first step of create_elevation_grid() and create_segy3d(), which expect the Voxet tag.
// The bound is passed on without a check here, so no error is returned from this function itself.
Result<VoxetWriter*> SubdividedGeometry::create_voxet(GridBound bound, GridOrientation orientation,
                                                      std::optional<RegionFlags> region_flags,
                                                      std::optional<NullableColumn<double>> elevation,
                                                      FeatureAttributeList attributes,
                                                      std::optional<GeometryProperties> properties) {
  return append(PartKind::Voxet,
                BufferedVoxet(part_header(std::move(attributes), std::move(properties)), bound, orientation,
                              std::move(region_flags), std::move(elevation)),
                "We pushed a voxet above");
}

// Unlike the point-set, mesh and voxet makers it can return an error, because
// BufferedSGrid::create() may refuse the alignment, the node count or a reservation.
Result<SGridWriter*> SubdividedGeometry::create_sgrid(GridBound bound, std::optional<RegionFlags> region_flags,
                                                      bool node_flags, std::vector<SplitFaceDeclaration> split_faces,
                                                      bool point_aligned, FeatureAttributeList attributes,
                                                      std::optional<GeometryProperties> properties) {
  // The number of declarations is passed as the capacity, so the loop that adds the sets works
  // within room already reserved.
  auto grid = BufferedSGrid::create(part_header(std::move(attributes), std::move(properties)), bound,
                                    std::move(region_flags), node_flags, split_faces.size(), point_aligned);
  // Returns before anything is appended, so a refused grid leaves the list of parts as it was.
  if (!grid) return std::unexpected(std::move(grid.error()));
  // The declared sets exist at once, at their declaration index as in the
  // upload form, so that two sets of one name stay apart.
  for (SplitFaceDeclaration& f : split_faces) grid->split_face_sets.push_back({std::move(f.face_name), {}, {}, f.sided});
  // The grid goes in with its sets already present, so the writer can use a declaration's index as
  // the set argument of push_split_face() at once.
  return append(PartKind::SGrid, std::move(*grid), "We pushed an sgrid above");
}

Result<LineMeshWriter*> SubdividedGeometry::create_profile(FeatureAttributeList attributes,
                                                          std::optional<GeometryProperties> properties) {
  auto part = create_multi_line(std::move(attributes), std::move(properties));
  // Retags only after success; otherwise the last part could be an earlier multi-line, which would
  // be renamed by mistake.
  if (part) retag_last_part(PartKind::MultiLine, PartKind::Profile);
  return part;
}

// Differs from create_profile() only in the final tag. The stored mesh has the same type, so code
// that must tell the two apart has to look at the kind.
Result<LineMeshWriter*> SubdividedGeometry::create_segy2d(FeatureAttributeList attributes,
                                                         std::optional<GeometryProperties> properties) {
  auto part = create_multi_line(std::move(attributes), std::move(properties));
  if (part) retag_last_part(PartKind::MultiLine, PartKind::Segy2D);
  return part;
}

// The elevation column is optional here too; without one the part still gets the ElevationGrid
// tag.
Result<VoxetWriter*> SubdividedGeometry::create_elevation_grid(GridBound bound, GridOrientation orientation,
                                                              std::optional<RegionFlags> region_flags,
                                                              std::optional<NullableColumn<double>> elevation,
                                                              FeatureAttributeList attributes,
                                                              std::optional<GeometryProperties> properties) {
  auto part = create_voxet(bound, orientation, std::move(region_flags), std::move(elevation), std::move(attributes),
                           std::move(properties));
  if (part) retag_last_part(PartKind::Voxet, PartKind::ElevationGrid);
  return part;
}

Result<VoxetWriter*> SubdividedGeometry::create_segy3d(GridBound bound, GridOrientation orientation,
                                                      std::optional<RegionFlags> region_flags,
                                                      FeatureAttributeList attributes,
                                                      std::optional<GeometryProperties> properties) {
  // Takes no elevation from the caller and passes nullopt, so the voxet is built without that
  // column.
  auto part = create_voxet(bound, orientation, std::move(region_flags), std::nullopt, std::move(attributes),
                           std::move(properties));
  if (part) retag_last_part(PartKind::Voxet, PartKind::Segy3D);
  return part;
}

// Touches only the last part, and only if it has the expected kind. Asked to turn MultiLine into
// Profile while a Tin is last, it leaves the Tin alone and throws.
void SubdividedGeometry::retag_last_part(PartKind from, PartKind to) {
  if (!parts.empty() && parts.back().kind == from) parts.back().kind = to;
  // Tests the result and not the change, so a part that already has the target kind is accepted.
  if (parts.empty() || parts.back().kind != to) {
    // Picks the message by target kind; the default covers kinds that no create method passes
    // here.
    switch (to) {
      case PartKind::Profile: throw std::logic_error("We pushed a profile above");
      case PartKind::ElevationGrid: throw std::logic_error("We pushed an elevation grid above");
      case PartKind::Segy3D: throw std::logic_error("We pushed a segy3d above");
      case PartKind::Segy2D: throw std::logic_error("We pushed a segy2d above");
      default: throw std::logic_error("We pushed the part to mark above");
    }
  }
}

// The overload is chosen by the type of the description. This one starts with the z-axis flag off,
// and parts added later inherit that through part_header().
SubdividedGeometry start_buffered_geometry(GeometryDescription description, GeometryProperties properties) {
  return SubdividedGeometry(make_geometry_header(std::move(description), std::move(properties)));
}

// Here the flag is taken from the description as it stands.
SubdividedGeometry start_buffered_geometry(GridDescription description, GeometryProperties properties) {
  return SubdividedGeometry(make_grid_geometry_header(std::move(description), std::move(properties)));
}

SubdividedGeometry start_buffered_geometry(SegyDescription description, GeometryProperties properties) {
  return SubdividedGeometry(make_segy_geometry_header(std::move(description), std::move(properties)));
}

// Only reads the view: name and attributes are copied into the header, while the properties are
// moved in.
SubdividedGeometry start_buffered_geometry(const GocadPartView& part, GeometryProperties properties) {
  return SubdividedGeometry(make_sgrid_geometry_header(part, std::move(properties)));
}

}  // namespace oxa::geometry
