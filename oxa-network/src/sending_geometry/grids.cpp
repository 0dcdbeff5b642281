// Grid and elevation senders.
#include "oxa/network/sending_geometry/grids.hpp"

#include "oxa/geometry/error.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network/convert_helper.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {

// Reserves room for one full batch up front. The mask needs one bit per item, hence an eighth of
// the item count in bytes.
ElevationBuffer::ElevationBuffer(UploadHandle sink, GeometryId geometry_id)
    : sink_(std::move(sink)), geometry_id_(geometry_id) {
  values_.reserve(kElevationBatchItems);
  missing_.reserve(kElevationBatchItems / 8);
}

// Packs the current items without changing the buffer, so callers must clear it themselves
// afterwards.
UploadItem ElevationBuffer::batch() const {
  proto::CreateFeatureItem item;
  *item.mutable_elevations() =
      elevation_batch_to_message(MissingMask(missing_), values_, GeometryIdView(geometry_id_), items_);
  return item;
}

// Adds one elevation or a gap and returns its zero-based index over the whole grid. count_ runs on
// across batches while items_ restarts at 0 with each one. If sending a full batch fails, the item
// has already been counted and the batch cleared.
helper::Result<std::uint64_t> ElevationBuffer::push(std::optional<double> value) {
  const std::uint64_t index = count_++;
  const std::uint64_t bit = items_ % 8;
  // Every eighth item opens a new mask byte, so that byte must exist before a gap can be marked in
  // it.
  if (bit == 0) missing_.push_back(0);
  ++items_;
  if (value) values_.push_back(*value);
  else missing_.back() = static_cast<std::uint8_t>(missing_.back() | (1u << bit));
  if (items_ < kElevationBatchItems) [[likely]] return index;
  // The message has to be built before the clearing below, since it reads the same vectors.
  UploadItem item = batch();
  values_.clear();
  missing_.clear();
  items_ = 0;
  if (!send_item(sink_, std::move(item))) return std::unexpected(upload_error(UploadError::Kind::ReceiverGone));
  return index;
}

// Sends the last, partly filled batch, if there is one, and gives up the sink. The buffer is
// emptied and the sink released even when the send fails, so this is the final call on it.
helper::Result<void> ElevationBuffer::flush() {
  helper::Result<void> result;
  if (items_ > 0 && !send_item(sink_, batch()))
    result = std::unexpected(upload_error(UploadError::Kind::FailedToSendToChannel));
  values_.clear();
  missing_.clear();
  items_ = 0;
  sink_.release();
  return result;
}

// Collects the grid-only part of the header. Region flags are read by reference here, which is why
// this must run before the caller moves them into their stream.
proto::GridExtras grid_extras(const geometry::GridBound& bound, const geometry::GridOrientation& orientation,
                              const std::optional<geometry::RegionFlags>& region_flags, ElevationState elevation) {
  proto::GridExtras extras;
  *extras.mutable_bounds() = grid_bound_to_proto(bound);
  *extras.mutable_orientation() = grid_orientation_to_proto(orientation);
  if (region_flags) *extras.mutable_region_flags_header() = region_flags_header(*region_flags);
  extras.set_has_elevation(elevation != ElevationState::Absent);
  extras.set_node_flags_esize(0);
  extras.set_sgrid_prop_alignment(proto::PointAligned);
  return extras;
}

// The stream exists exactly when flags were given; without them append fails and flush succeeds
// with nothing to do.
RegionFlagStream::RegionFlagStream(std::optional<geometry::RegionFlags> flags, const UploadHandle& sink,
                                   const GeometryId& id)
    : flags_(std::move(flags)) {
  if (flags_) stream_.emplace(sink, id, kRegionFlagsTag);
}

helper::Result<void> RegionFlagStream::append(std::span<const std::uint8_t> chunk) {
  // The same rule as the in-memory RegionFlags::append.
  const bool whole_records =
      flags_ && (flags_->flag_esize == 0 ? chunk.empty() : chunk.size() % flags_->flag_esize == 0);
  if (!whole_records || !stream_) {
    return std::unexpected(geometry::GeometryError(geometry::geometry_error::InvalidRegionFlags{}).into_report());
  }
  // Bytes that came along with the flags go out ahead of the chunk, so the stream keeps them in
  // front of appended data.
  if (!flags_->data.span().empty()) {
    const std::vector<std::uint8_t> given = flags_->take_data();
    if (auto pushed = stream_->push_many(given); !pushed) return std::unexpected(std::move(pushed.error()));
  }
  if (auto pushed = stream_->push_many(chunk); !pushed) return std::unexpected(std::move(pushed.error()));
  return {};
}

helper::Result<void> RegionFlagStream::flush() {
  if (!flags_ || !stream_) return {};
  // Covers the case where append never ran and the initial bytes are still waiting.
  if (!flags_->data.span().empty()) {
    const std::vector<std::uint8_t> given = flags_->take_data();
    if (auto pushed = stream_->push_many(given); !pushed) {
      release();
      return std::unexpected(std::move(pushed.error()));
    }
  }
  auto done = stream_->flush();
  release();
  return done;
}

void RegionFlagStream::release() {
  if (stream_) stream_->release();
  stream_.reset();
  flags_.reset();
}

// Queues the header first and only then builds the property and region flag buffers with the id it
// carries. The sink is handed to each of them before the sender takes it by move. On any error the
// half-built sender is discarded and the error returned.
helper::Result<GridSender> GridSender::new_with_existing_sink(
    GeometryMetadata metadata, HeaderContext context, std::int32_t feature_type,
    std::vector<PropertyDeclaration> declarations, const geometry::GridBound& bound,
    const geometry::GridOrientation& orientation, std::optional<geometry::RegionFlags> region_flags,
    ElevationState elevation, UploadHandle sink, std::optional<GeometryId> belongs_to) {
  GridSender sender;
  helper::Result<PartStart> start = [&]() -> helper::Result<PartStart> {
    helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::grids", "new_with_existing_sink");
    proto::GridExtras extras = grid_extras(bound, orientation, region_flags, elevation);
    auto id = new_uuid_v4();
    if (!id) return std::unexpected(std::move(id.error()));
    // Created ahead of the header, but it sends nothing until values are pushed, so the header
    // still goes first.
    if (elevation != ElevationState::Absent) sender.elevation_.emplace(sink, *id);
    UploadItem header = make_header(std::move(context), std::move(metadata), feature_type, declarations,
                                    std::move(extras), *id, belongs_to);
    return PartStart{std::move(header), *id};
  }();
  if (!start) return std::unexpected(std::move(start.error()));
  if (auto queued = queue_header(sink, std::move(start->header)); !queued) return std::unexpected(queued.error());
  sender.properties_ = initialize_property_buffers(std::move(declarations), sink, start->id);
  sender.region_flags_ = RegionFlagStream(std::move(region_flags), sink, start->id);
  sender.sink_ = std::move(sink);
  sender.geometry_id_ = start->id;
  sender.belongs_to_ = belongs_to;
  return sender;
}

// Closes the grid in a fixed order: properties, region flags, elevation, then the end item. An
// error in any step skips the rest, so the end item is sent only after all data was flushed. Each
// path releases the buffers and the sink, which makes the sender unusable for further data.
helper::Result<void> GridSender::flush() {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::grids", "flush");
  const UploadItem end = geometry_end(geometry_id_);
  auto release = [&] {
    properties_.clear();
    region_flags_.release();
    elevation_.reset();
    sink_.release();
  };
  // The comma operator runs release first and then returns the error held in done.
  if (auto done = flush_properties(properties_); !done) return release(), done;
  if (auto done = region_flags_.flush(); !done) return release(), done;
  if (elevation_) {
    if (auto done = elevation_->flush(); !done) return release(), done;
    elevation_.reset();
  }
  const bool sent = send_item(sink_, end);
  release();
  if (!sent) return std::unexpected(upload_error(UploadError::Kind::FailedToSendToChannel));
  return {};
}

}  // namespace oxa::network::sending_geometry
