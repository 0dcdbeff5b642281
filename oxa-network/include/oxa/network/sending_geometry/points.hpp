#pragma once
// The sender of one point-set part: its Header, its points in chunks of
// 4096, its property batches and, at `flush`, the rest and its GeometryEnd.
#include <optional>
#include <span>
#include <vector>

#include "oxa/network/sending_geometry/buffer/buffer.hpp"
#include "oxa/network/sending_geometry/impl_sender/upload/create.hpp"
#include "oxa/network/sending_geometry/property.hpp"

namespace oxa::network::sending_geometry {

class PointSender {
 public:
  // Draws the part's id, queues its Header and sets up its buffers.
  static helper::Result<PointSender> new_with_existing_sink(GeometryMetadata metadata, HeaderContext context,
                                                            std::vector<PropertyDeclaration> declarations,
                                                            UploadHandle sink,
                                                            std::optional<GeometryId> belongs_to);

  helper::Result<std::uint64_t> push_vertex(const geometry::Point& p) { return vertices_.push(p); }
  // A run of vertices, in the same chunks as one-by-one pushes; the vertex
  // count after the run.
  helper::Result<std::uint64_t> push_vertices(std::span<const geometry::Point> run) { return vertices_.push_many(run); }
  // Vertices pushed so far, sent or buffered.
  std::uint64_t vertex_count() const { return vertices_.count(); }
  std::vector<PropertyEntry>& properties() { return properties_; }
  UploadProperty& property(std::size_t i) { return properties_.at(i).property; }

  // The last chunk, the last batch of every property, GeometryEnd.
  helper::Result<void> flush();

  const GeometryId& geometry_id() const { return geometry_id_; }
  const std::optional<GeometryId>& belongs_to() const { return belongs_to_; }

 private:
  PointSender(VertexBuffer vertices, std::vector<PropertyEntry> properties, UploadHandle sink, GeometryId id,
              std::optional<GeometryId> belongs_to)
      : vertices_(std::move(vertices)), properties_(std::move(properties)), sink_(std::move(sink)),
        geometry_id_(id), belongs_to_(belongs_to) {}

  VertexBuffer vertices_;
  std::vector<PropertyEntry> properties_;
  UploadHandle sink_;
  GeometryId geometry_id_;
  std::optional<GeometryId> belongs_to_;
};

}  // namespace oxa::network::sending_geometry
