#pragma once
// The attribute ids of a feature class, keyed by attribute key and an
// optional text (the feature import adds the entries with a text).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::api {

using AttributeMappingKey = std::pair<geometry::FeatureAttributeKey, std::optional<std::string>>;

struct AttributeMappingKeyHash {
  std::size_t operator()(const AttributeMappingKey& key) const;
};

using AttributeMapping = std::unordered_map<AttributeMappingKey, std::int64_t, AttributeMappingKeyHash>;

// One entry per record under (key of its name, no text); of records whose
// names give the same key the last one's id stays.
AttributeMapping collect_attribute_mapping(
    std::vector<network::proto::FeatureAttributeDescription> descriptions);

}  // namespace oxa::api
