/*
 * Hands out the feature property ids of an upload one at a time and starts its feature-creation
 * call at most once. Starting creates the upload channel, gives the receiving end to the client,
 * passes the call handle on through the context and returns the sending end.
 */
#include "oxa/network/sending_geometry/sink.hpp"

#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {

std::optional<std::int64_t> UploadContext::take_feature_property_id() {
  // The atomic step gives concurrent callers different positions; past the last id the result is
  // nullopt.
  const std::uint64_t i = next_property_index->fetch_add(1);
  if (i < feature_property_ids.size()) return feature_property_ids[i];
  return std::nullopt;
}

helper::Result<UploadHandle> start_feature_creation(UploadSink& sink) {
  // exchange lets one caller through; the flag stays set if a later step fails.
  if (sink.context.started->exchange(true)) return std::unexpected(upload_error(UploadError::Kind::AlreadyStarted));
  auto [sender, receiver] = UploadChannel::create(kUploadChannelCapacity, /*requires_completion=*/true);
  CallHandle call = sink.context.client->start_create_feature2(std::move(receiver));
  if (!sink.context.call_handles.send(std::move(call)))
    return std::unexpected(upload_error(UploadError::Kind::CouldNotPassCallHandle));
  return std::move(sender);
}

}  // namespace oxa::network::sending_geometry
