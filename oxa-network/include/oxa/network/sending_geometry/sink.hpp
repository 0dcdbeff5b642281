#pragma once
// The upload sink: what the feature import hands to a reader, and the
// opening of the streaming feature-creation call.
//
// One started geometry has one upload channel of 200 items; its sender
// handles (`UploadHandle`) are held by every buffer, sender and collection of
// the geometry. The request stream ends when the last handle is released. A
// stream whose collection was never sent whole (a reader or `send_parts`
// failed, or the collection was dropped) is abandoned rather than ended, so
// the call is reset and the server keeps no truncated feature.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/messages.hpp"
#include "oxa/network/sending_geometry/channel.hpp"
#include "oxa/network/sending_geometry/upload_item.hpp"

namespace oxa::network::sending_geometry {

inline constexpr std::size_t kUploadChannelCapacity = 200;

using UploadChannel = BoundedChannel<UploadItem>;
using UploadHandle = UploadChannel::Sender;
using UploadReceiver = UploadChannel::Receiver;

// The server's answer with the reply's metadata (headers and trailers).
struct CreateFeatureReply {
  proto::CreateFeatureResponse response;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// The running create_feature2 call, on a task of its own.
class CallTask {
 public:
  virtual ~CallTask() = default;
  // Waits for the end of the call: its reply, or its status or task failure.
  virtual helper::Result<CreateFeatureReply> wait() = 0;
  // Resets the call: its request stream is aborted, not ended.
  virtual void cancel() = 0;
};
using CallHandle = std::unique_ptr<CallTask>;

using CallHandleChannel = BoundedChannel<CallHandle>;

// The OxaFeatureApi client as the upload uses it.
class FeatureStreamClient {
 public:
  virtual ~FeatureStreamClient() = default;
  // Starts /OxaFeatureApi/create_feature2 with `items` as its request stream;
  // returns at once, the call runs concurrently with the caller.
  virtual CallHandle start_create_feature2(UploadReceiver items) const = 0;
};

// Feature attribute ids of the feature class, by attribute key and subfeature kind.
struct AttributeMappingEntry {
  geometry::FeatureAttributeKey key;
  std::optional<std::string> subfeature_kind;
  std::int64_t feature_attribute_id = 0;
};
using AttributeMapping = std::vector<AttributeMappingEntry>;

// The template of every Header of one feature.
struct HeaderContext {
  std::string name;
  std::vector<proto::FeatureAttribute> feature_attributes;
  std::optional<proto::RequestSrs> srs;
  std::int64_t feature_class_id = 0;
  std::int64_t commit_id = 0;
  std::optional<AttributeMapping> attribute_mapping;
  std::int32_t coordinatesystem = 0;
};

// What the start needs to open the call and to number the property
// declarations. Copies share the counter, the start flag and the
// call-handle channel.
struct UploadContext {
  std::shared_ptr<const FeatureStreamClient> client;
  std::vector<std::optional<std::int64_t>> feature_property_ids;
  std::shared_ptr<std::atomic<std::uint64_t>> next_property_index = std::make_shared<std::atomic<std::uint64_t>>(0);
  CallHandleChannel::Sender call_handles;
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);

  // The next position of `feature_property_ids`, and the id there if any.
  std::optional<std::int64_t> take_feature_property_id();
};

struct UploadSink {
  UploadContext context;
  HeaderContext header_context;
};

// Opens the call: a new upload channel, the call started on it, its handle
// passed to the import. Returns the channel's first handle. A second start
// through the same sink (or a copy of its context) fails at once.
helper::Result<UploadHandle> start_feature_creation(UploadSink& sink);

// Queues one item; false when the receiver is gone.
inline bool send_item(UploadHandle& handle, UploadItem item) { return handle.send(std::move(item)).has_value(); }

}  // namespace oxa::network::sending_geometry
