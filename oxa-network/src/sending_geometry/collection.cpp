/*
 * Uploads one feature made of several parts through a single upload handle. upload_feature gives a
 * sink to the parse callback and expects an UploadCollection back, which the start functions
 * create after queueing the collection's header. The create methods then add part senders that are
 * given the same handle and collection id. At the end send_parts flushes the parts in creation
 * order, sends the end item and completes the stream, and upload_feature waits for the server's
 * reply.
 */
#include "oxa/network/sending_geometry/collection.hpp"

#include <algorithm>
#include <type_traits>

#include "oxa/helper/tracing.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {
namespace {

namespace tracing = helper::tracing;
constexpr std::string_view kTarget = "oxa_network::sending_geometry::collection";

// Takes one id from the context per declaration, in list order, so the order of declarations and
// of create calls decides which property gets which id.
std::vector<PropertyDeclaration> assign_ids(UploadContext& context, PropertyDeclarations declarations) {
  std::vector<PropertyDeclaration> out;
  out.reserve(declarations.size());
  for (PropertyEntry& e : declarations) {
    auto id = context.take_feature_property_id();
    out.push_back(PropertyDeclaration{e.kind, std::move(e.property), id});
  }
  return out;
}

// Common path of the public start functions. The handle is obtained first, so a failure there uses
// up no property ids.
helper::Result<UploadCollection> start_upload(UploadSink& sink, GeometryMetadata metadata, std::int32_t feature_type,
                                              PropertyDeclarations declarations) {
  auto handle = start_feature_creation(sink);
  if (!handle) return std::unexpected(std::move(handle.error()));
  std::vector<PropertyDeclaration> properties = assign_ids(sink.context, std::move(declarations));
  // Copied after the ids were taken, so the collection's context carries on from there when parts
  // declare properties of their own.
  UploadContext context = sink.context;
  HeaderContext header_context = sink.header_context;
  // The lambda is called on the spot; it confines the tracing span to start_part and leaves the
  // queueing outside it.
  helper::Result<PartStart> start = [&] {
    tracing::Span span(tracing::Level::Info, kTarget, "new_with_existing_sink");
    // start_part consumes its metadata, but the collection needs the original later as the base
    // for its parts, hence a copy. The second member is left empty in it.
    GeometryMetadata copy{metadata.name, {}, metadata.attributes, metadata.origin, metadata.temporal_z_axis};
    return start_part(header_context, std::move(copy), feature_type, properties, std::nullopt, std::nullopt);
  }();
  if (!start) return std::unexpected(std::move(start.error()));
  // The header is queued before the collection exists, so no part can put its items ahead of it on
  // this handle.
  if (auto queued = queue_header(*handle, std::move(start->header)); !queued) return std::unexpected(queued.error());
  // Only the header was moved out of start, so its id can still be read. It becomes the collection
  // id that is passed to the part senders and to the end item.
  return UploadCollection(std::move(context), std::move(header_context), std::move(metadata), std::move(properties),
                          std::move(*handle), start->id);
}

std::string debug_attributes(const geometry::FeatureAttributeList& list) {
  std::string out;
  geometry::append_debug(out, list);
  return out;
}

}  // namespace

// The variant holds owning pointers to different sender classes; the generic lambda calls the
// flush of whichever one is stored.
helper::Result<void> UploadPart::flush() {
  return std::visit([](auto& sender) { return sender->flush(); }, sender);
}

// A GridSender counts from the moment it exists, since its bound and orientation are given at
// creation. The other senders, SGridSender included, count once they have at least one vertex.
bool UploadPart::holds_geometry() const {
  return std::visit(
      [](const auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(*s)>, GridSender>) return true;
        else return s->vertex_count() > 0;
      },
      sender);
}

// False for a collection without parts, and also when its parts are non-grid senders that have no
// vertices yet.
bool UploadCollection::holds_geometry() const {
  return std::ranges::any_of(parts_, [](const UploadPart& part) { return part.holds_geometry(); });
}

UploadCollection::UploadCollection(UploadContext context, HeaderContext header_context, GeometryMetadata metadata,
                                   std::vector<PropertyDeclaration> properties, UploadHandle sink,
                                   GeometryId collection_id)
    : context_(std::move(context)), header_context_(std::move(header_context)), metadata_(std::move(metadata)),
      properties_(std::move(properties)), sink_(std::move(sink)), collection_id_(collection_id) {}

// Combines the collection's metadata with the part's own attributes. The collection's values are
// copied, not moved, because later parts start from the same base.
GeometryMetadata UploadCollection::part_metadata(geometry::FeatureAttributeList attributes) const {
  GeometryMetadata out;
  out.name = metadata_.name;
  out.attributes = geometry::merge_attribute_maps(metadata_.attributes, std::move(attributes));
  out.origin = metadata_.origin;
  out.temporal_z_axis = metadata_.temporal_z_axis;
  return out;
}

// Absent and empty declarations differ. Suppose the collection declares three properties: without
// a list the part gets copies of those three and no new ids are taken, with a list of one it gets
// just that one under a new id, and with an empty list it gets none.
std::vector<PropertyDeclaration> UploadCollection::part_declarations(OptionalDeclarations declarations) {
  if (!declarations) {
    std::vector<PropertyDeclaration> copies;
    copies.reserve(properties_.size());
    for (const auto& d : properties_) copies.push_back(d.declaration_copy());
    return copies;
  }
  return assign_ids(context_, std::move(*declarations));
}

// Accepts the result of building a sender, so the create methods can pass it on unchecked; on
// failure parts_ stays as it was. The returned pointer is borrowed. The sender lives on the heap,
// so the pointer survives growth of parts_ and a move of the collection, but not send_parts, which
// destroys the senders.
template <class S>
helper::Result<S*> UploadCollection::append(UploadPartKind kind, helper::Result<S> sender) {
  if (!sender) return std::unexpected(std::move(sender.error()));
  auto owned = std::make_unique<S>(std::move(*sender));
  S* raw = owned.get();
  parts_.push_back(UploadPart{kind, std::move(owned)});
  return raw;
}

helper::Result<PointSender*> UploadCollection::create_pointset(geometry::FeatureAttributeList attributes,
                                                               OptionalDeclarations declarations) {
  tracing::Span span(tracing::Level::Info, kTarget, "create_pointset");
  auto metadata = part_metadata(std::move(attributes));
  // The declarations are evaluated before the sender is built, so ids drawn for them stay used
  // even if building it fails. This holds for the other create methods too.
  return append(UploadPartKind::PointSet,
                PointSender::new_with_existing_sink(std::move(metadata), header_context_,
                                                    part_declarations(std::move(declarations)), sink_, collection_id_));
}

namespace {
// The numeric type is a parameter because one sender class can serve several feature types:
// SegmentMeshSender is used for both multi-lines and 2D SEG-Y.
template <class S>
helper::Result<S> make_mesh(UploadCollection&, GeometryMetadata metadata, const HeaderContext& hc, std::int32_t type,
                            std::vector<PropertyDeclaration> decls, const UploadHandle& sink, const GeometryId& id) {
  return S::new_with_existing_sink(std::move(metadata), hc, type, std::move(decls), sink, id);
}

// Logs the part's own attributes, before the collection's are merged in. The level is tested first
// because formatting the list is wasted work when debug output is off.
void trace_line_part(const geometry::FeatureAttributeList& attributes) {
  if (tracing::enabled(tracing::Level::Debug, kTarget))
    tracing::emit(tracing::Level::Debug, kTarget, "Sending attributes", {{"attrs", debug_attributes(attributes)}});
}
// Counterpart of trace_line_part for the state after the merge; comparing the two log entries
// shows what the collection contributed.
void trace_line_metadata(const GeometryMetadata& metadata) {
  if (tracing::enabled(tracing::Level::Debug, kTarget))
    tracing::emit(tracing::Level::Debug, kTarget, "Metadata",
                  {{"metadata", "GeometryMetadata { name: \"" + metadata.name + "\", attributes: " +
                                    debug_attributes(metadata.attributes) + " }"}});
}
}  // namespace

helper::Result<SegmentMeshSender*> UploadCollection::create_multi_line(geometry::FeatureAttributeList attributes,
                                                                       OptionalDeclarations declarations) {
  tracing::Span span(tracing::Level::Info, kTarget, "create_multi_line");
  // Has to come before the next statement, which moves the attributes away.
  trace_line_part(attributes);
  auto metadata = part_metadata(std::move(attributes));
  trace_line_metadata(metadata);
  return append(UploadPartKind::MultiLine,
                make_mesh<SegmentMeshSender>(*this, std::move(metadata), header_context_, kMultiLine,
                                             part_declarations(std::move(declarations)), sink_, collection_id_));
}

// Builds the same sender as create_multi_line; the part kind and the feature type tell the two
// apart.
helper::Result<SegmentMeshSender*> UploadCollection::create_segy2d(geometry::FeatureAttributeList attributes,
                                                                   OptionalDeclarations declarations) {
  trace_line_part(attributes);
  auto metadata = part_metadata(std::move(attributes));
  trace_line_metadata(metadata);
  return append(UploadPartKind::Segy2D,
                make_mesh<SegmentMeshSender>(*this, std::move(metadata), header_context_, kSegy2d,
                                             part_declarations(std::move(declarations)), sink_, collection_id_));
}

// Follows the same steps as the line parts, without logging the attributes.
helper::Result<TriangleMeshSender*> UploadCollection::create_tin(geometry::FeatureAttributeList attributes,
                                                                 OptionalDeclarations declarations) {
  tracing::Span span(tracing::Level::Info, kTarget, "create_tin");
  auto metadata = part_metadata(std::move(attributes));
  return append(UploadPartKind::Tin,
                make_mesh<TriangleMeshSender>(*this, std::move(metadata), header_context_, kTin,
                                              part_declarations(std::move(declarations)), sink_, collection_id_));
}

helper::Result<TetrahedronMeshSender*> UploadCollection::create_tetrahedral(geometry::FeatureAttributeList attributes,
                                                                            OptionalDeclarations declarations) {
  tracing::Span span(tracing::Level::Info, kTarget, "create_tetrahedral");
  auto metadata = part_metadata(std::move(attributes));
  return append(UploadPartKind::Tetrahedral,
                make_mesh<TetrahedronMeshSender>(*this, std::move(metadata), header_context_, kTetrahedral,
                                                 part_declarations(std::move(declarations)), sink_, collection_id_));
}

// The grid's shape is complete with this call, so the part holds geometry even if no property
// values follow.
helper::Result<GridSender*> UploadCollection::create_voxet(const geometry::GridBound& bound,
                                                           const geometry::GridOrientation& orientation,
                                                           std::optional<geometry::RegionFlags> region_flags,
                                                           ElevationState elevation,
                                                           geometry::FeatureAttributeList attributes,
                                                           OptionalDeclarations declarations) {
  tracing::Span span(tracing::Level::Info, kTarget, "create_voxet");
  auto metadata = part_metadata(std::move(attributes));
  return append(UploadPartKind::Voxet,
                GridSender::new_with_existing_sink(std::move(metadata), header_context_, kVoxet,
                                                   part_declarations(std::move(declarations)), bound, orientation,
                                                   std::move(region_flags), elevation, sink_, collection_id_));
}

// Same sender and arguments as create_voxet; only the part kind and the feature type change.
helper::Result<GridSender*> UploadCollection::create_elevation_grid(const geometry::GridBound& bound,
                                                                    const geometry::GridOrientation& orientation,
                                                                    std::optional<geometry::RegionFlags> region_flags,
                                                                    ElevationState elevation,
                                                                    geometry::FeatureAttributeList attributes,
                                                                    OptionalDeclarations declarations) {
  auto metadata = part_metadata(std::move(attributes));
  return append(UploadPartKind::ElevationGrid,
                GridSender::new_with_existing_sink(std::move(metadata), header_context_, kElevationGrid,
                                                   part_declarations(std::move(declarations)), bound, orientation,
                                                   std::move(region_flags), elevation, sink_, collection_id_));
}

// Offers no elevation parameter and passes Absent in its place.
helper::Result<GridSender*> UploadCollection::create_segy3d(const geometry::GridBound& bound,
                                                            const geometry::GridOrientation& orientation,
                                                            std::optional<geometry::RegionFlags> region_flags,
                                                            geometry::FeatureAttributeList attributes,
                                                            OptionalDeclarations declarations) {
  auto metadata = part_metadata(std::move(attributes));
  return append(UploadPartKind::Segy3D,
                GridSender::new_with_existing_sink(std::move(metadata), header_context_, kSegy3d,
                                                   part_declarations(std::move(declarations)), bound, orientation,
                                                   std::move(region_flags), ElevationState::Absent, sink_,
                                                   collection_id_));
}

// Takes a bound but no orientation. Unlike the other grids, this part does not count as holding
// geometry until its sender has vertices.
helper::Result<SGridSender*> UploadCollection::create_sgrid(const geometry::GridBound& bound,
                                                            std::optional<geometry::RegionFlags> region_flags,
                                                            bool has_node_flags,
                                                            std::vector<SplitFaceDeclaration> split_faces,
                                                            bool point_aligned,
                                                            geometry::FeatureAttributeList attributes,
                                                            OptionalDeclarations declarations) {
  tracing::Span span(tracing::Level::Info, kTarget, "create_sgrid");
  auto metadata = part_metadata(std::move(attributes));
  return append(UploadPartKind::SGrid,
                SGridSender::new_with_existing_sink(std::move(metadata), header_context_,
                                                    part_declarations(std::move(declarations)), bound,
                                                    std::move(region_flags), has_node_flags, std::move(split_faces),
                                                    point_aligned, sink_, collection_id_));
}

// Consumes the collection: sender pointers handed out by the create methods are dangling once this
// returns, on failure as well as on success.
helper::Result<void> send_parts(UploadCollection collection) {
  const UploadItem end = geometry_end(collection.collection_id_);
  std::vector<UploadPart> parts = std::move(collection.parts_);
  for (UploadPart& part : parts) {
    if (auto done = part.flush(); !done) return done;  // the rest are dropped unsent
  }
  // The senders were built with this collection's handle, so they are destroyed before the end
  // item goes out and before the release below, which has to be the last one.
  parts.clear();
  // As with a failed flush, this return skips complete(), so an unfinished feature is not marked
  // as whole. The error kind is one that call_ended_first recognises.
  if (!send_item(collection.sink_, end)) return std::unexpected(upload_error(UploadError::Kind::FailedToSendToChannel));
  // The feature is whole: the last release ends the stream normally.
  collection.sink_.complete();
  collection.sink_.release();
  return {};
}

// The start functions differ only in how they turn the description into metadata and in the
// feature type they pass to start_upload.
helper::Result<UploadCollection> start_geometry_upload(UploadSink& sink, geometry::GeometryDescription description,
                                                       PropertyDeclarations declarations) {
  return start_upload(sink, geometry::make_geometry_header(std::move(description), {}), kSubdividedGeometry,
                      std::move(declarations));
}

// Builds the same header as start_geometry_upload but marks the feature as a profile.
helper::Result<UploadCollection> start_profile_geometry_upload(UploadSink& sink,
                                                               geometry::GeometryDescription description,
                                                               PropertyDeclarations declarations) {
  return start_upload(sink, geometry::make_geometry_header(std::move(description), {}), kProfile,
                      std::move(declarations));
}

// Reads the description through a const reference and leaves it with the caller, while the other
// start functions consume theirs.
helper::Result<UploadCollection> start_sgrid_geometry_upload(UploadSink& sink, const geometry::GocadPartView& description,
                                                             PropertyDeclarations declarations) {
  return start_upload(sink, geometry::make_sgrid_geometry_header(description, {}), kSubdividedGeometry,
                      std::move(declarations));
}

helper::Result<UploadCollection> start_grid_geometry_upload(UploadSink& sink, geometry::GridDescription description,
                                                            PropertyDeclarations declarations) {
  return start_upload(sink, geometry::make_grid_geometry_header(std::move(description), {}), kSubdividedGeometry,
                      std::move(declarations));
}

// Only the header builder is specific to SEG-Y; the feature type is the same as for plain
// geometry, and 2D or 3D is decided per part by the create methods.
helper::Result<UploadCollection> start_segy_geometry_upload(UploadSink& sink, geometry::SegyDescription description,
                                                            PropertyDeclarations declarations) {
  return start_upload(sink, geometry::make_segy_geometry_header(std::move(description), {}), kSubdividedGeometry,
                      std::move(declarations));
}

namespace {

// The upload's own words for a call that is no longer there to take items.
bool call_ended_first(const helper::Report& error) {
  const auto* upload = error.cause_as<UploadError>();
  // The failure came from elsewhere, for instance from parsing, and says nothing about the state
  // of the call.
  if (!upload) return false;
  switch (upload->kind()) {
    case UploadError::Kind::ChannelShouldBeOpen:
    case UploadError::Kind::ReceiverGone:
    case UploadError::Kind::FailedToSendToChannel:
    case UploadError::Kind::FailedToSendToBuffer: return true;
    // Other upload errors arise while the call may still be running, so the caller has to cancel
    // it.
    default: return false;
  }
}

}  // namespace

// Runs the whole upload and returns the server's description of the new feature. Failures from
// parse and send_parts go through fail, which decides between the local error and the outcome of
// the call.
helper::Result<proto::FeatureDescription> upload_feature(std::shared_ptr<const FeatureStreamClient> client,
                                                         std::vector<std::optional<std::int64_t>> feature_property_ids,
                                                         HeaderContext header_context, const ParseIntoSink& parse) {
  // The sending end travels inside the sink's context, while the receiving end stays here. That is
  // how this function gets hold of a call that is opened further down.
  auto [handles, call_receiver] = CallHandleChannel::create(1);
  UploadSink sink{UploadContext{std::move(client), std::move(feature_property_ids),
                                std::make_shared<std::atomic<std::uint64_t>>(0), std::move(handles),
                                std::make_shared<std::atomic<bool>>(false)},
                  std::move(header_context)};
  // On failure the call, if one was opened, is reset rather than left to end.
  // When the failure is the upload finding the call gone, the call ended
  // first, and its outcome (the server's status, a broken connection) is
  // what the user needs to read.
  auto fail = [&call_receiver](helper::Report error) -> helper::Result<proto::FeatureDescription> {
    std::optional<CallHandle> call;
    // Polls instead of using recv, because the failure may have come before a call was opened.
    // With no handle to act on, the original error is returned as it is.
    if (call_receiver.poll(call, nullptr) != CallHandleChannel::Status::Item || !*call) return std::unexpected(std::move(error));
    // A parse error while the call is open cancels the call and is returned itself. An error such
    // as ReceiverGone skips the cancel, which would hide the real outcome, and asks the call for
    // its result.
    if (!call_ended_first(error)) {
      (*call)->cancel();
      return std::unexpected(std::move(error));
    }
    auto reply = (*call)->wait();
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The call ended with a reply instead of an error, so it explains nothing and the upload's own
    // error stands.
    return std::unexpected(std::move(error));
  };
  // The sink is given away here; from now on the upload is reached through the returned
  // collection, which send_parts consumes in turn.
  auto collection = parse(std::move(sink));
  if (!collection) return fail(std::move(collection.error()));
  if (auto sent = send_parts(std::move(*collection)); !sent) return fail(std::move(sent.error()));
  std::optional<CallHandle> call;
  // Sending succeeded, yet no usable call handle arrived, so there is no reply to wait for and the
  // upload is reported as canceled.
  if (call_receiver.recv(call) != CallHandleChannel::Status::Item || !*call)
    return std::unexpected(upload_error(UploadError::Kind::UploadCanceled));
  // Waited for only after send_parts has completed the stream, since the server's answer covers
  // the finished feature.
  auto reply = (*call)->wait();
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Without this test a reply lacking the description would pass as an empty one. Whether its box
  // is complete is not checked here; feature_description_from_proto does that.
  if (!reply->response.has_description())
    return std::unexpected(upload_error(UploadError::Kind::FeatureDescriptionMissing));
  return std::move(*reply->response.mutable_description());
}

}  // namespace oxa::network::sending_geometry
