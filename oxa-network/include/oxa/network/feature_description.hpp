#pragma once
// The application's description of a feature that create_feature2 created,
// and the enumerations it carries, converted from the reply.
#include <cstdint>
#include <optional>
#include <string>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/feature_type.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::network {

struct TextureMetadata {
  std::string original_file_name;
  std::uint64_t stored_file_size = 0;
  friend bool operator==(const TextureMetadata&, const TextureMetadata&) = default;
};

struct AdditionalMetadata {
  std::uint64_t feature_id = 0;
  std::uint64_t vertex_count = 0;
  bool is_up_to_date = false;
  friend bool operator==(const AdditionalMetadata&, const AdditionalMetadata&) = default;
};

struct FeatureDescription {
  std::string name;
  std::optional<TextureMetadata> texture_metadata;
  std::optional<AdditionalMetadata> additional_metadata;
  std::uint64_t id = 0;
  std::uint64_t feature_class_id = 0;
  geometry::BoundingBox box;
  bool feature_is_linked = false;
  FeatureLockState lock_state = FeatureLockState::State0;
  FeatureType feature_type = FeatureType::PointSet;
  friend bool operator==(const FeatureDescription&, const FeatureDescription&) = default;
};

// Converts the description of a created feature. The feature exists on the
// server by now, so a reply without its box (or one of the box's points) is
// an error that keeps the feature's id and name, never a crash.
helper::Result<FeatureDescription> feature_description_from_proto(proto::FeatureDescription description);

}  // namespace oxa::network
