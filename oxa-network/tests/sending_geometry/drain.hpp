#pragma once
// Reading back what a test queued on an upload channel, as the server would decode it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/network/codec.hpp"
#include "oxa/network/sending_geometry/sink.hpp"

namespace oxa::network::sending_geometry::testing {

inline proto::CreateFeatureItem decoded(const UploadItem& item) {
  std::string bytes;
  append_encoded(item, bytes);
  auto message = decode<proto::CreateFeatureItem>(bytes);
  EXPECT_TRUE(message.has_value());
  return message ? *message : proto::CreateFeatureItem();
}

// Every item queued so far, without waiting.
inline std::vector<proto::CreateFeatureItem> drain(UploadReceiver& rx) {
  std::vector<proto::CreateFeatureItem> out;
  for (;;) {
    std::optional<UploadItem> item;
    if (rx.poll(item, nullptr) != UploadChannel::Status::Item) return out;
    out.push_back(decoded(*item));
  }
}

inline GeometryId test_id(std::uint8_t seed) {
  GeometryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

inline std::string id_bytes(const GeometryId& id) { return id_string(id); }

}  // namespace oxa::network::sending_geometry::testing
