#pragma once
// The feature client as the upload side uses it: create_feature2 with the
// upload channel as its request stream, on a thread of its own, and the
// texture upload that may follow a created feature.
#include <cstdint>
#include <string>

#include "oxa/api/common/clients.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/sending_geometry/sink.hpp"

namespace oxa::api {

class FeatureUploadClient final : public network::sending_geometry::FeatureStreamClient {
 public:
  explicit FeatureUploadClient(OxaFeatureApiClient client) : client_(std::move(client)) {}

  // The call takes the channel's items in queue order, written straight
  // into their encoding; an abandoned channel resets the call.
  network::sending_geometry::CallHandle start_create_feature2(
      network::sending_geometry::UploadReceiver items) const override;

 private:
  OxaFeatureApiClient client_;
};

// Streams the texture file at `file_path` for the feature `feature_id`. The
// first failure of the packets or of the call ends it; a failed file read
// resets the call.
helper::Result<void> stream_texture_for_tin2(const OxaFeatureApiClient& client, const std::string& file_path,
                                             std::uint64_t feature_id);

}  // namespace oxa::api
