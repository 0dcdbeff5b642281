// Point and mesh senders.
#include "oxa/helper/tracing.hpp"
#include "oxa/network/sending_geometry/mesh.hpp"
#include "oxa/network/sending_geometry/points.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {

// Starts a point part: the Header is built and queued first, then the buffers are created on the
// same sink and id. No grid extras are passed.
helper::Result<PointSender> PointSender::new_with_existing_sink(GeometryMetadata metadata, HeaderContext context,
                                                                std::vector<PropertyDeclaration> declarations,
                                                                UploadHandle sink,
                                                                std::optional<GeometryId> belongs_to) {
  helper::Result<PartStart> start = [&] {
    helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::points", "new_with_existing_sink");
    return start_part(std::move(context), std::move(metadata), kPointSet, declarations, std::nullopt, belongs_to);
  }();
  // A failure here returns before anything was queued on the sink.
  if (!start) return std::unexpected(std::move(start.error()));
  if (auto queued = queue_header(sink, std::move(start->header)); !queued) return std::unexpected(queued.error());
  // The header has been moved out of start by now, but its id is still intact and ties each buffer
  // to the part. The sink itself is moved only in the return below, once both buffers have been
  // built from it.
  auto properties = initialize_property_buffers(std::move(declarations), sink, start->id);
  VertexBuffer vertices(sink, start->id);
  return PointSender(std::move(vertices), std::move(properties), std::move(sink), start->id, belongs_to);
}

// Drains vertices, then properties, and finally sends the end item. A failing step skips the rest,
// yet each path out runs release, so the sender keeps neither buffers nor sink.
helper::Result<void> PointSender::flush() {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::points", "flush");
  const UploadItem end = geometry_end(geometry_id_);
  auto release = [&] {
    vertices_.release();
    properties_.clear();
    sink_.release();
  };
  if (auto done = vertices_.flush(); !done) return release(), done;
  if (auto done = flush_properties(properties_); !done) return release(), done;
  const bool sent = send_item(sink_, end);
  release();
  if (!sent) return std::unexpected(upload_error(UploadError::Kind::FailedToSendToChannel));
  return {};
}

// Works as the point factory does, except that the caller supplies the feature type and a
// primitive buffer joins the vertices and properties.
template <std::size_t N>
helper::Result<MeshSender<N>> MeshSender<N>::new_with_existing_sink(GeometryMetadata metadata, HeaderContext context,
                                                                    std::int32_t feature_type,
                                                                    std::vector<PropertyDeclaration> declarations,
                                                                    UploadHandle sink,
                                                                    std::optional<GeometryId> belongs_to) {
  helper::Result<PartStart> start = [&] {
    helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::mesh", "new_with_existing_sink");
    return start_part(std::move(context), std::move(metadata), feature_type, declarations, std::nullopt, belongs_to);
  }();
  if (!start) return std::unexpected(std::move(start.error()));
  // Must come before the buffers are built, so that nothing of the part can be queued ahead of its
  // Header.
  if (auto queued = queue_header(sink, std::move(start->header)); !queued) return std::unexpected(queued.error());
  auto properties = initialize_property_buffers(std::move(declarations), sink, start->id);
  VertexBuffer vertices(sink, start->id);
  GeometryBuffer<Primitive> primitives(sink, start->id);
  return MeshSender(std::move(vertices), std::move(primitives), std::move(properties), std::move(sink), start->id,
                    belongs_to);
}

// Primitives are flushed between vertices and properties; otherwise the steps match the point
// sender's flush.
template <std::size_t N>
helper::Result<void> MeshSender<N>::flush() {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::mesh", "flush");
  const UploadItem end = geometry_end(geometry_id_);
  auto release = [&] {
    vertices_.release();
    primitives_.release();
    properties_.clear();
    sink_.release();
  };
  if (auto done = vertices_.flush(); !done) return release(), done;
  if (auto done = primitives_.flush(); !done) return release(), done;
  if (auto done = flush_properties(properties_); !done) return release(), done;
  // Reached only when all three flushes succeeded. The outcome is kept in a local because release
  // gives up the sink before the result is checked.
  const bool sent = send_item(sink_, end);
  release();
  if (!sent) return std::unexpected(upload_error(UploadError::Kind::FailedToSendToChannel));
  return {};
}

// The template members are defined in this source file, so other sources can link only against the
// sizes instantiated here. Using MeshSender with N = 5 elsewhere would need its own line.
template class MeshSender<2>;
template class MeshSender<3>;
template class MeshSender<4>;

}  // namespace oxa::network::sending_geometry
