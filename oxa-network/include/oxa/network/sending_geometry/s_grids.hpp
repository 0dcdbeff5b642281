#pragma once
// The sender of one structured-grid (SGrid) part: node points, properties,
// node flags, split nodes, split faces and region flags.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/geometry/region_flags.hpp"
#include "oxa/geometry/s_grid_records.hpp"
#include "oxa/network/sending_geometry/buffer/buffer.hpp"
#include "oxa/network/sending_geometry/grids.hpp"
#include "oxa/network/sending_geometry/impl_sender/upload/create.hpp"
#include "oxa/network/sending_geometry/property.hpp"

namespace oxa::network::sending_geometry {

// Bytes of one node-flag record.
inline constexpr std::size_t kNodeFlagRecordSize = 4;

// A split face as the Header declares it.
using geometry::SplitFaceDeclaration;

proto::GridExtras sgrid_extras(const geometry::GridBound& bound,
                               const std::optional<geometry::RegionFlags>& region_flags, bool has_node_flags,
                               const std::vector<SplitFaceDeclaration>& split_faces, bool point_aligned);

class SGridSender {
 public:
  // Checks the property alignment first, so that a refused part queues
  // nothing; then draws the id, queues the Header and sets up the buffers.
  static helper::Result<SGridSender> new_with_existing_sink(
      GeometryMetadata metadata, HeaderContext context, std::vector<PropertyDeclaration> declarations,
      const geometry::GridBound& bound, std::optional<geometry::RegionFlags> region_flags, bool has_node_flags,
      std::vector<SplitFaceDeclaration> split_faces, bool point_aligned, UploadHandle sink,
      std::optional<GeometryId> belongs_to);

  helper::Result<std::uint64_t> push_vertex(const geometry::Point& p) { return vertices_.push(p); }
  // A run of vertices, in the same chunks as one-by-one pushes; the vertex
  // count after the run.
  helper::Result<std::uint64_t> push_vertices(std::span<const geometry::Point> run) { return vertices_.push_many(run); }
  // Nodes pushed so far, sent or buffered.
  std::uint64_t vertex_count() const { return vertices_.count(); }
  // The index of the record's last byte; nothing on a grid without node flags.
  helper::Result<std::optional<std::uint64_t>> push_node_flags(std::span<const std::uint8_t> record);
  // Node-flag records pushed so far; 0 on a grid without node flags.
  std::uint64_t node_flag_count() const { return node_flags_ ? node_flags_->count() / kNodeFlagRecordSize : 0; }
  // (node index, position among the grid's split nodes).
  helper::Result<std::pair<std::uint64_t, std::uint64_t>> push_split_node(const geometry::SplitNode& node);
  helper::Result<std::uint64_t> split_face_index(std::string name) const;
  // The declaration with this name and sidedness; nothing when none has both.
  std::optional<std::uint64_t> declared_split_face(std::string_view name, bool sided) const;
  const std::vector<SplitFaceDeclaration>& split_faces() const { return split_faces_; }
  // See RegionFlagStream::append.
  helper::Result<void> append_region_flags(std::span<const std::uint8_t> chunk) { return region_flags_.append(chunk); }
  // The cell's position within its split face; nothing for an unknown position.
  helper::Result<std::optional<std::uint64_t>> push_split_face_cell(std::uint64_t split_face, SplitFaceCell cell);

  std::vector<PropertyEntry>& properties() { return properties_; }
  UploadProperty& property(std::size_t i) { return properties_.at(i).property; }

  helper::Result<void> flush();

  const GeometryId& geometry_id() const { return geometry_id_; }
  const std::optional<GeometryId>& belongs_to() const { return belongs_to_; }
  const geometry::GridBound& bound() const { return bound_; }
  bool point_aligned() const { return point_aligned_; }

 private:
  SGridSender(VertexBuffer vertices, GeometryBuffer<geometry::SplitNode> split_nodes)
      : vertices_(std::move(vertices)), split_nodes_(std::move(split_nodes)) {}

  VertexBuffer vertices_;
  std::vector<PropertyEntry> properties_;
  GeometryBuffer<geometry::SplitNode> split_nodes_;
  std::vector<GeometryBuffer<SplitFaceCell>> split_face_buffers_;
  std::vector<SplitFaceDeclaration> split_faces_;
  RegionFlagStream region_flags_;
  std::optional<RawByteBuffer> node_flags_;
  UploadHandle sink_;
  GeometryId geometry_id_{};
  geometry::GridBound bound_{};
  std::optional<GeometryId> belongs_to_;
  bool point_aligned_ = true;
};

}  // namespace oxa::network::sending_geometry
