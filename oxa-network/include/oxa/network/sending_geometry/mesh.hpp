#pragma once
// The sender of one mesh part: segments (multi-lines, SEG-Y 2D lines),
// triangles (TINs) or tetrahedra. Primitives refer to vertices by the index
// their push returned.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "oxa/network/sending_geometry/buffer/buffer.hpp"
#include "oxa/network/sending_geometry/impl_sender/upload/create.hpp"
#include "oxa/network/sending_geometry/property.hpp"

namespace oxa::network::sending_geometry {

template <std::size_t N>
class MeshSender {
 public:
  using Primitive = std::array<std::uint64_t, N>;

  // Draws the part's id, queues its Header and sets up its buffers.
  static helper::Result<MeshSender> new_with_existing_sink(GeometryMetadata metadata, HeaderContext context,
                                                           std::int32_t feature_type,
                                                           std::vector<PropertyDeclaration> declarations,
                                                           UploadHandle sink, std::optional<GeometryId> belongs_to);

  helper::Result<std::uint64_t> push_vertex(const geometry::Point& p) { return vertices_.push(p); }
  // A run of vertices, in the same chunks as one-by-one pushes; the vertex
  // count after the run.
  helper::Result<std::uint64_t> push_vertices(std::span<const geometry::Point> run) { return vertices_.push_many(run); }
  helper::Result<std::uint64_t> push_primitive(const Primitive& p) { return primitives_.push(p); }
  // A run of primitives, in the same chunks as one-by-one pushes; the
  // primitive count after the run.
  helper::Result<std::uint64_t> push_primitives(std::span<const Primitive> run) { return primitives_.push_many(run); }
  helper::Result<std::uint64_t> push_segment(const Primitive& p)
    requires(N == 2)
  {
    return primitives_.push(p);
  }
  helper::Result<std::uint64_t> push_triangle(const Primitive& p)
    requires(N == 3)
  {
    return primitives_.push(p);
  }
  helper::Result<std::uint64_t> push_tetrahedron(const Primitive& p)
    requires(N == 4)
  {
    return primitives_.push(p);
  }

  // Vertices pushed so far, sent or buffered.
  std::uint64_t vertex_count() const { return vertices_.count(); }
  std::vector<PropertyEntry>& properties() { return properties_; }
  UploadProperty& property(std::size_t i) { return properties_.at(i).property; }

  // The last vertex and primitive chunks, the last batch of every property, GeometryEnd.
  helper::Result<void> flush();

  const GeometryId& geometry_id() const { return geometry_id_; }
  const std::optional<GeometryId>& belongs_to() const { return belongs_to_; }

 private:
  MeshSender(VertexBuffer vertices, GeometryBuffer<Primitive> primitives, std::vector<PropertyEntry> properties,
             UploadHandle sink, GeometryId id, std::optional<GeometryId> belongs_to)
      : vertices_(std::move(vertices)), primitives_(std::move(primitives)), properties_(std::move(properties)),
        sink_(std::move(sink)), geometry_id_(id), belongs_to_(belongs_to) {}

  VertexBuffer vertices_;
  GeometryBuffer<Primitive> primitives_;
  std::vector<PropertyEntry> properties_;
  UploadHandle sink_;
  GeometryId geometry_id_;
  std::optional<GeometryId> belongs_to_;
};

using SegmentMeshSender = MeshSender<2>;
using TriangleMeshSender = MeshSender<3>;
using TetrahedronMeshSender = MeshSender<4>;

extern template class MeshSender<2>;
extern template class MeshSender<3>;
extern template class MeshSender<4>;

}  // namespace oxa::network::sending_geometry
