/*
 * Opens an S-grid part on an upload channel, streams its pieces and closes it. The factory checks
 * the declarations, queues the Header, then builds the buffers, which share one sink and one
 * geometry id. The push methods feed those buffers and report positions, and flush drains them in
 * a fixed order before sending the end item. After flush, whether it succeeded or not, the sender
 * has dropped its buffers and its sink.
 */
#include "oxa/network/sending_geometry/s_grids.hpp"

#include "oxa/helper/tracing.hpp"
#include "oxa/network/convert_helper.hpp"
#include "oxa/network/sending_geometry/grids.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {

proto::GridExtras sgrid_extras(const geometry::GridBound& bound,
                               const std::optional<geometry::RegionFlags>& region_flags, bool has_node_flags,
                               const std::vector<SplitFaceDeclaration>& split_faces, bool point_aligned) {
  proto::GridExtras extras;
  *extras.mutable_bounds() = grid_bound_to_proto(bound);
  // The region flags header is set only when the part carries flags, so its absence tells the two
  // cases apart.
  if (region_flags) *extras.mutable_region_flags_header() = region_flags_header(*region_flags);
  extras.set_has_elevation(false);
  extras.set_node_flags_esize(has_node_flags ? kNodeFlagRecordSize : 0);
  // Metadata keeps the order of the declarations. The factory numbers the split face buffers in
  // the same order, so index i means the same face in both.
  for (const SplitFaceDeclaration& f : split_faces) {
    proto::SplitFaceHeader& h = *extras.add_split_faces_metadata();
    h.set_len(f.len);
    h.set_face_name(f.face_name);
    h.set_sided(f.sided);
  }
  // The same flag picks the property kind the factory demands: true announces PointAligned here
  // and requires Vertex declarations there.
  extras.set_sgrid_prop_alignment(point_aligned ? proto::PointAligned : proto::CellAligned);
  return extras;
}

helper::Result<SGridSender> SGridSender::new_with_existing_sink(
    GeometryMetadata metadata, HeaderContext context, std::vector<PropertyDeclaration> declarations,
    const geometry::GridBound& bound, std::optional<geometry::RegionFlags> region_flags, bool has_node_flags,
    std::vector<SplitFaceDeclaration> split_faces, bool point_aligned, UploadHandle sink,
    std::optional<GeometryId> belongs_to) {
  // Checked before anything is queued, so a refused part leaves no Header behind.
  const auto expected = point_aligned ? geometry::FeaturePropertyKind::Vertex : geometry::FeaturePropertyKind::Primitive;
  // One property of the other kind refuses the whole part; an empty list passes.
  for (const PropertyDeclaration& d : declarations) {
    if (d.kind != expected) return std::unexpected(upload_error(UploadError::Kind::SGridAlignmentMismatch));
  }
  // The lambda limits the tracing span to starting the part. Declarations, region flags and split
  // faces are read here, so they may be moved from only further down.
  helper::Result<PartStart> start = [&] {
    helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::s_grids", "new_with_existing_sink");
    return start_part(std::move(context), std::move(metadata), kSGrid, declarations,
                      sgrid_extras(bound, region_flags, has_node_flags, split_faces, point_aligned), belongs_to);
  }();
  if (!start) return std::unexpected(std::move(start.error()));
  // Queued before any buffer exists, so the Header precedes all data of this part on the channel.
  if (auto queued = queue_header(sink, std::move(start->header)); !queued) return std::unexpected(queued.error());
  const GeometryId id = start->id;
  SGridSender sender(VertexBuffer(sink, id), GeometryBuffer<geometry::SplitNode>(sink, id));
  sender.properties_ = initialize_property_buffers(std::move(declarations), sink, id);
  if (has_node_flags) sender.node_flags_.emplace(sink, id, kNodeFlagsTag);
  // The count must be read before split_faces is moved below. Both lists end up equally long, so
  // an index found by name also fits the buffers.
  sender.split_face_buffers_.reserve(split_faces.size());
  for (std::size_t i = 0; i < split_faces.size(); ++i) sender.split_face_buffers_.emplace_back(sink, id, i);
  sender.split_faces_ = std::move(split_faces);
  sender.region_flags_ = RegionFlagStream(std::move(region_flags), sink, id);
  // Moved last, because every buffer above is built from this handle.
  sender.sink_ = std::move(sink);
  sender.geometry_id_ = id;
  sender.bound_ = bound;
  sender.belongs_to_ = belongs_to;
  sender.point_aligned_ = point_aligned;
  return sender;
}

// Without declared node flags the result is empty rather than an error, and the record's size is
// not even looked at.
helper::Result<std::optional<std::uint64_t>> SGridSender::push_node_flags(std::span<const std::uint8_t> record) {
  if (!node_flags_) return std::optional<std::uint64_t>();
  if (record.size() != kNodeFlagRecordSize) return std::unexpected(upload_error(UploadError::Kind::WrongFlagSize));
  std::uint64_t last = 0;
  auto pushed = node_flags_->push_many(record);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  // The position is one below what push_many returns, so a return of 8 is reported as 7.
  last = *pushed - 1;
  return std::optional<std::uint64_t>(last);
}

helper::Result<std::pair<std::uint64_t, std::uint64_t>> SGridSender::push_split_node(const geometry::SplitNode& node) {
  auto position = split_nodes_.push(node);
  if (!position) return std::unexpected(std::move(position.error()));
  return std::pair<std::uint64_t, std::uint64_t>(node.node, *position);
}

// Matches on the name alone and the first hit wins; an unknown name is an error.
helper::Result<std::uint64_t> SGridSender::split_face_index(std::string name) const {
  for (std::size_t i = 0; i < split_faces_.size(); ++i) {
    if (split_faces_[i].face_name == name) return i;
  }
  return std::unexpected(helper::Report::from(UploadError::unknown_split_face(std::move(name))));
}

// Needs name and sidedness to agree. With "a" unsided at 0 and "a" sided at 1, asking for a sided
// "a" gives 1, while split_face_index gives 0.
std::optional<std::uint64_t> SGridSender::declared_split_face(std::string_view name, bool sided) const {
  for (std::size_t i = 0; i < split_faces_.size(); ++i) {
    if (split_faces_[i].face_name == name && split_faces_[i].sided == sided) return i;
  }
  return std::nullopt;
}

helper::Result<std::optional<std::uint64_t>> SGridSender::push_split_face_cell(std::uint64_t split_face,
                                                                             SplitFaceCell cell) {
  // An index past the last buffer yields an empty result, not an error: with two split faces,
  // index 2 is ignored.
  if (split_face >= split_face_buffers_.size()) return std::optional<std::uint64_t>();
  auto position = split_face_buffers_[split_face].push(cell);
  if (!position) return std::unexpected(std::move(position.error()));
  return std::optional<std::uint64_t>(*position);
}

helper::Result<void> SGridSender::flush() {
  const UploadItem end = geometry_end(geometry_id_);
  auto release = [&] {
    vertices_.release();
    properties_.clear();
    split_nodes_.release();
    split_face_buffers_.clear();
    split_faces_.clear();
    region_flags_.release();
    node_flags_.reset();
    sink_.release();
  };
  // Here and below, the first failure ends the flush: the comma runs release, then the failed
  // result is returned. Later buffers are dropped unflushed and no end item is sent.
  if (auto done = vertices_.flush(); !done) return release(), done;
  if (auto done = flush_properties(properties_); !done) return release(), done;
  if (auto done = region_flags_.flush(); !done) return release(), done;
  if (node_flags_) {
    if (auto done = node_flags_->flush(); !done) return release(), done;
    node_flags_.reset();
  }
  if (auto done = split_nodes_.flush(); !done) return release(), done;
  for (auto& buffer : split_face_buffers_) {
    if (auto done = buffer.flush(UploadError::Kind::FailedToSendToBuffer); !done) return release(), done;
  }
  // The end item goes out only after every buffer has flushed, so it follows the part's data.
  const bool sent = send_item(sink_, end);
  release();
  if (!sent) return std::unexpected(upload_error(UploadError::Kind::FailedToSendToChannel));
  return {};
}

}  // namespace oxa::network::sending_geometry
