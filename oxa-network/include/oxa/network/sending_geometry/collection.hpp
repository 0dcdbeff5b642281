#pragma once
// The upload of one file as one feature: the start, the collection of parts
// a reader adds, and `send_parts`, which closes the parts in creation order
// and then the feature itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/network/sending_geometry/grids.hpp"
#include "oxa/network/sending_geometry/impl_sender/upload/create.hpp"
#include "oxa/network/sending_geometry/mesh.hpp"
#include "oxa/network/sending_geometry/points.hpp"
#include "oxa/network/sending_geometry/s_grids.hpp"

namespace oxa::network::sending_geometry {

enum class UploadPartKind { PointSet, Tin, MultiLine, Tetrahedral, Voxet, SGrid, ElevationGrid, Segy2D, Segy3D };

// One part of a collection and its sender.
struct UploadPart {
  UploadPartKind kind;
  std::variant<std::unique_ptr<PointSender>, std::unique_ptr<SegmentMeshSender>, std::unique_ptr<TriangleMeshSender>,
               std::unique_ptr<TetrahedronMeshSender>, std::unique_ptr<GridSender>, std::unique_ptr<SGridSender>>
      sender;

  // Runs the sender's flush.
  helper::Result<void> flush();
  // Whether the part gives the server something to make a feature of: a
  // regular grid by its Header alone, every other kind by its vertices.
  bool holds_geometry() const;
};

// Optional declarations of a part; without them a part takes copies of the
// feature's own declarations.
using OptionalDeclarations = std::optional<PropertyDeclarations>;

class UploadCollection {
 public:
  UploadCollection(UploadContext context, HeaderContext header_context, GeometryMetadata metadata,
                   std::vector<PropertyDeclaration> properties, UploadHandle sink, GeometryId collection_id);
  UploadCollection(UploadCollection&&) noexcept = default;
  UploadCollection& operator=(UploadCollection&&) noexcept = default;

  // Each add queues the part's Header and returns its sender, valid until the collection is sent.
  helper::Result<PointSender*> create_pointset(geometry::FeatureAttributeList attributes,
                                               OptionalDeclarations declarations = std::nullopt);
  helper::Result<SegmentMeshSender*> create_multi_line(geometry::FeatureAttributeList attributes,
                                                       OptionalDeclarations declarations = std::nullopt);
  helper::Result<SegmentMeshSender*> create_segy2d(geometry::FeatureAttributeList attributes,
                                                   OptionalDeclarations declarations = std::nullopt);
  helper::Result<TriangleMeshSender*> create_tin(geometry::FeatureAttributeList attributes,
                                                 OptionalDeclarations declarations = std::nullopt);
  helper::Result<TetrahedronMeshSender*> create_tetrahedral(geometry::FeatureAttributeList attributes,
                                                            OptionalDeclarations declarations = std::nullopt);
  helper::Result<GridSender*> create_voxet(const geometry::GridBound& bound,
                                           const geometry::GridOrientation& orientation,
                                           std::optional<geometry::RegionFlags> region_flags, ElevationState elevation,
                                           geometry::FeatureAttributeList attributes,
                                           OptionalDeclarations declarations = std::nullopt);
  helper::Result<GridSender*> create_elevation_grid(const geometry::GridBound& bound,
                                                    const geometry::GridOrientation& orientation,
                                                    std::optional<geometry::RegionFlags> region_flags,
                                                    ElevationState elevation, geometry::FeatureAttributeList attributes,
                                                    OptionalDeclarations declarations = std::nullopt);
  helper::Result<GridSender*> create_segy3d(const geometry::GridBound& bound,
                                            const geometry::GridOrientation& orientation,
                                            std::optional<geometry::RegionFlags> region_flags,
                                            geometry::FeatureAttributeList attributes,
                                            OptionalDeclarations declarations = std::nullopt);
  helper::Result<SGridSender*> create_sgrid(const geometry::GridBound& bound,
                                            std::optional<geometry::RegionFlags> region_flags, bool has_node_flags,
                                            std::vector<SplitFaceDeclaration> split_faces, bool point_aligned,
                                            geometry::FeatureAttributeList attributes,
                                            OptionalDeclarations declarations = std::nullopt);

  // The name the parts created from now on keep in their metadata. Every
  // part's header on the wire is named after the import.
  void set_current_name(std::string name) { metadata_.name = std::move(name); }

  const GeometryId& collection_id() const { return collection_id_; }
  const std::vector<UploadPart>& parts() const { return parts_; }
  // Whether any part holds geometry (see UploadPart::holds_geometry).
  bool holds_geometry() const;
  const GeometryMetadata& metadata() const { return metadata_; }

  // Closes every part in creation order, then the feature. Consumes the
  // collection; after a failure the remaining parts are dropped unsent and
  // the request stream is aborted, not ended.
  friend helper::Result<void> send_parts(UploadCollection collection);

 private:
  GeometryMetadata part_metadata(geometry::FeatureAttributeList attributes) const;
  std::vector<PropertyDeclaration> part_declarations(OptionalDeclarations declarations);
  template <class S>
  helper::Result<S*> append(UploadPartKind kind, helper::Result<S> sender);

  UploadContext context_;
  HeaderContext header_context_;
  std::vector<UploadPart> parts_;
  GeometryMetadata metadata_;
  std::vector<PropertyDeclaration> properties_;
  UploadHandle sink_;
  GeometryId collection_id_;
};

helper::Result<void> send_parts(UploadCollection collection);

// The starts of an upload, one per kind of description: open the call, queue
// the feature's Header first and return the collection.
helper::Result<UploadCollection> start_geometry_upload(UploadSink& sink, geometry::GeometryDescription description,
                                                       PropertyDeclarations declarations);
helper::Result<UploadCollection> start_profile_geometry_upload(UploadSink& sink,
                                                               geometry::GeometryDescription description,
                                                               PropertyDeclarations declarations);
helper::Result<UploadCollection> start_sgrid_geometry_upload(UploadSink& sink, const geometry::GocadPartView& description,
                                                             PropertyDeclarations declarations);
helper::Result<UploadCollection> start_grid_geometry_upload(UploadSink& sink, geometry::GridDescription description,
                                                            PropertyDeclarations declarations);
helper::Result<UploadCollection> start_segy_geometry_upload(UploadSink& sink, geometry::SegyDescription description,
                                                            PropertyDeclarations declarations);

// The feature import's side of one upload: builds the sink, runs `parse`
// (which starts the geometry and fills it), sends the parts and awaits the
// call. When `parse` or `send_parts` fails the call is reset, so the server
// never completes a truncated feature, and that error is returned.
using ParseIntoSink = std::function<helper::Result<UploadCollection>(UploadSink)>;
helper::Result<proto::FeatureDescription> upload_feature(std::shared_ptr<const FeatureStreamClient> client,
                                                         std::vector<std::optional<std::int64_t>> feature_property_ids,
                                                         HeaderContext header_context, const ParseIntoSink& parse);

}  // namespace oxa::network::sending_geometry
