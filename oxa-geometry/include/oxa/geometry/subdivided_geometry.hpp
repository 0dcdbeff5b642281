#pragma once
// The in-memory multi-part geometry that readers fill in their buffered form.
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/geometry/s_grid.hpp"
#include "oxa/geometry/voxet.hpp"

namespace oxa::geometry {

class SubdividedGeometry;

// One part: its kind and a payload that begins with the part's own header.
// Profiles and SEG-Y lines share the payload of multi-lines; elevation grids
// and SEG-Y volumes share that of voxets.
struct GeometryPart {
  using Payload = std::variant<BufferedPointSet, BufferedMesh<Triangle>, BufferedMesh<Segment>,
                               BufferedMesh<Tetrahedron>, BufferedVoxet, BufferedSGrid,
                               std::unique_ptr<SubdividedGeometry>>;
  PartKind kind;
  Payload payload;

  // The payload as T, or nullptr when it holds another type.
  template <class T>
  T* get() { return std::get_if<T>(&payload); }
  template <class T>
  const T* get() const { return std::get_if<T>(&payload); }

  const GeometryHeader& header() const;
};

class SubdividedGeometry final : public GeometryCollection {
 public:
  explicit SubdividedGeometry(GeometryHeader header_) : header(std::move(header_)) {}

  void set_current_name(std::string name) override { header.name = std::move(name); }
  Result<PointSetWriter*> create_pointset(FeatureAttributeList attributes,
                                          std::optional<GeometryProperties> properties) override;
  Result<LineMeshWriter*> create_multi_line(FeatureAttributeList attributes,
                                            std::optional<GeometryProperties> properties) override;
  Result<TinWriter*> create_tin(FeatureAttributeList attributes,
                                std::optional<GeometryProperties> properties) override;
  Result<TetrahedralWriter*> create_tetrahedral(FeatureAttributeList attributes,
                                                std::optional<GeometryProperties> properties) override;
  Result<VoxetWriter*> create_voxet(GridBound bound, GridOrientation orientation,
                                    std::optional<RegionFlags> region_flags,
                                    std::optional<NullableColumn<double>> elevation, FeatureAttributeList attributes,
                                    std::optional<GeometryProperties> properties) override;
  Result<SGridWriter*> create_sgrid(GridBound bound, std::optional<RegionFlags> region_flags, bool node_flags,
                                    std::vector<SplitFaceDeclaration> split_faces, bool point_aligned,
                                    FeatureAttributeList attributes,
                                    std::optional<GeometryProperties> properties) override;
  Result<LineMeshWriter*> create_profile(FeatureAttributeList attributes,
                                         std::optional<GeometryProperties> properties) override;
  Result<LineMeshWriter*> create_segy2d(FeatureAttributeList attributes,
                                        std::optional<GeometryProperties> properties) override;
  Result<VoxetWriter*> create_elevation_grid(GridBound bound, GridOrientation orientation,
                                             std::optional<RegionFlags> region_flags,
                                             std::optional<NullableColumn<double>> elevation,
                                             FeatureAttributeList attributes,
                                             std::optional<GeometryProperties> properties) override;
  Result<VoxetWriter*> create_segy3d(GridBound bound, GridOrientation orientation,
                                     std::optional<RegionFlags> region_flags, FeatureAttributeList attributes,
                                     std::optional<GeometryProperties> properties) override;

  GeometryHeader header;
  std::vector<GeometryPart> parts;

 private:
  // Marks the part just added (of kind `from`) as `to`, payload unchanged.
  void retag_last_part(PartKind from, PartKind to);
  // Name, origin and time axis of the geometry; the given attributes merged
  // with the geometry's; the given properties or copies of the geometry's.
  GeometryHeader part_header(FeatureAttributeList attributes, std::optional<GeometryProperties> properties) const;
  template <class T>
  T* append(PartKind kind, T payload, const char* expectation);
};

// A new geometry with the header built from the reader's description and no parts.
SubdividedGeometry start_buffered_geometry(GeometryDescription description, GeometryProperties properties);
SubdividedGeometry start_buffered_geometry(GridDescription description, GeometryProperties properties);
SubdividedGeometry start_buffered_geometry(SegyDescription description, GeometryProperties properties);
SubdividedGeometry start_buffered_geometry(const GocadPartView& part, GeometryProperties properties);

}  // namespace oxa::geometry
